# Dependencies of the Windows cross build. The host's /usr/include never goes on its include
# path: spdlog and fmt come header-only from a staging folder that holds just those two, and
# GoogleTest is built from Debian's source package with the cross compiler.
set(staging "${CMAKE_BINARY_DIR}/cross-include")
file(MAKE_DIRECTORY "${staging}")
foreach(lib spdlog fmt)
  if(NOT EXISTS "${staging}/${lib}")
    file(CREATE_LINK "/usr/include/${lib}" "${staging}/${lib}" SYMBOLIC)
  endif()
endforeach()

add_library(cross_fmt INTERFACE)
target_include_directories(cross_fmt SYSTEM INTERFACE "${staging}")
target_compile_definitions(cross_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS cross_fmt)

add_library(cross_spdlog INTERFACE)
target_link_libraries(cross_spdlog INTERFACE cross_fmt)
target_compile_definitions(cross_spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
add_library(spdlog::spdlog ALIAS cross_spdlog)

if(VANTREL_BUILD_TESTS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
endif()

# Qt and RtMidi for MinGW, when given: VANTREL_MINGW_QT and VANTREL_MINGW_RTMIDI (CMake variables,
# or environment variables of the same names) each name an archive (.tar.xz, unpacked into this
# build tree) or an unpacked prefix. With Qt the window, the demo and the Qt serial adapter
# build; with RtMidi too, the updater. Debian has neither, so by default the cross build has no
# Qt parts. The host's Qt tools (moc, rcc, qmlcachegen, qmlimportscanner; the prefix names
# /usr as their home) serve the cross build.
set(VANTREL_MINGW_QT "$ENV{VANTREL_MINGW_QT}" CACHE STRING
    "Qt for x86_64-w64-mingw32: an archive (.tar.xz) or its unpacked prefix; empty builds no window for Windows")
set(VANTREL_MINGW_RTMIDI "$ENV{VANTREL_MINGW_RTMIDI}" CACHE STRING
    "RtMidi for x86_64-w64-mingw32: an archive (.tar.xz) or its unpacked prefix; empty builds no updater for Windows")

# vantrel_mingw_prefix(OUT NAME GIVEN MARKER): the prefix of GIVEN (a folder holding MARKER, or an
# archive whose folder "prefix" does once unpacked under mingw-NAME in the build tree). A given
# archive that cannot be unpacked, or a prefix without MARKER, stops the configure.
function(vantrel_mingw_prefix out name given marker)
  get_filename_component(given "${given}" ABSOLUTE)
  if(IS_DIRECTORY "${given}")
    set(prefix "${given}")
  elseif(EXISTS "${given}")
    set(unpacked "${CMAKE_BINARY_DIR}/mingw-${name}")
    set(prefix "${unpacked}/prefix")
    file(SIZE "${given}" size)
    file(TIMESTAMP "${given}" stamp_time "%s" UTC)
    set(stamp "${given} ${size} ${stamp_time}")
    set(old_stamp "")
    if(EXISTS "${unpacked}/.unpacked")
      file(READ "${unpacked}/.unpacked" old_stamp)
    endif()
    if(NOT old_stamp STREQUAL stamp)
      message(STATUS "Unpacking ${given}")
      file(REMOVE_RECURSE "${unpacked}")
      file(MAKE_DIRECTORY "${unpacked}")
      file(ARCHIVE_EXTRACT INPUT "${given}" DESTINATION "${unpacked}")
      if(NOT EXISTS "${prefix}/${marker}")
        file(REMOVE_RECURSE "${unpacked}")
        message(FATAL_ERROR "${given} unpacked without prefix/${marker}: not a ${name} for MinGW")
      endif()
      file(WRITE "${unpacked}/.unpacked" "${stamp}")
    endif()
  else()
    message(FATAL_ERROR "VANTREL_MINGW_${name}: ${given} is neither an archive nor a folder")
  endif()
  if(NOT EXISTS "${prefix}/${marker}")
    message(FATAL_ERROR "VANTREL_MINGW_${name}: ${prefix} has no ${marker}")
  endif()
  set(${out} "${prefix}" PARENT_SCOPE)
endfunction()

set(VANTREL_BUILD_GUI OFF)
set(VANTREL_BUILD_RTMIDI OFF)
if(VANTREL_MINGW_QT STREQUAL "")
  message(NOTICE "The Windows window is not built: no Qt for MinGW given "
                 "(-DVANTREL_MINGW_QT=<archive or prefix>, README \"Windows\")")
else()
  vantrel_mingw_prefix(VANTREL_MINGW_QT_PREFIX QT "${VANTREL_MINGW_QT}" lib/cmake/Qt6/qt.toolchain.cmake)
  # As the prefix's own qt.toolchain.cmake does: the prefix is a root of the cross build's
  # search, and its lib/cmake a package prefix under it (CMake joins a prefix path that equals
  # a root path to itself).
  list(PREPEND CMAKE_FIND_ROOT_PATH "${VANTREL_MINGW_QT_PREFIX}")
  list(PREPEND CMAKE_PREFIX_PATH "${VANTREL_MINGW_QT_PREFIX}/lib/cmake")
  set(VANTREL_BUILD_GUI ON)
  if(VANTREL_MINGW_RTMIDI STREQUAL "")
    message(NOTICE "vantrel-firmware-update.exe is not built: no RtMidi for MinGW given "
                   "(-DVANTREL_MINGW_RTMIDI=<archive or prefix>); the demo is")
    set(VANTREL_BUILD_PROGRAM OFF)
  else()
    vantrel_mingw_prefix(VANTREL_MINGW_RTMIDI_PREFIX RTMIDI "${VANTREL_MINGW_RTMIDI}"
                         share/rtmidi/RtMidi-config.cmake)
    list(PREPEND CMAKE_FIND_ROOT_PATH "${VANTREL_MINGW_RTMIDI_PREFIX}")
    # Its CMake package gives the import library by its full path: the bare -lrtmidi of its
    # pkg-config file finds nothing in the cross linker's folders.
    find_package(RtMidi CONFIG REQUIRED CONFIGS RtMidi-config.cmake
      PATHS "${VANTREL_MINGW_RTMIDI_PREFIX}/share/rtmidi" NO_DEFAULT_PATH)
    # The target names no include folder; the sources include <RtMidi.h> as Debian's does.
    set_property(TARGET RtMidi::rtmidi APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES
      "${VANTREL_MINGW_RTMIDI_PREFIX}/include/rtmidi")
    set(VANTREL_BUILD_RTMIDI ON)
  endif()
endif()

# The image tool runs at build time, so it is built for the host.
find_program(VANTREL_HOST_CXX NAMES c++ g++ REQUIRED)

# The programs run under Wine through wine-run, which sets the prefix (wine-prefix in this
# build tree) and WINEPATH: the folders of the MinGW runtime DLLs, asked of the compiler.
set(VANTREL_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
set(runtime_folders "")
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${dll}
    OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT IS_ABSOLUTE "${dll_path}" OR NOT EXISTS "${dll_path}")
    message(FATAL_ERROR "The MinGW runtime has no ${dll}")
  endif()
  get_filename_component(folder "${dll_path}" DIRECTORY)
  get_filename_component(folder "${folder}" REALPATH)
  list(APPEND runtime_folders "${folder}")
endforeach()
list(REMOVE_DUPLICATES runtime_folders)
list(JOIN runtime_folders ";" VANTREL_WINE_PATH)
configure_file("${CMAKE_CURRENT_LIST_DIR}/wine_run.sh.in" "${CMAKE_BINARY_DIR}/wine-run" @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(VANTREL_WINE_RUN "${CMAKE_BINARY_DIR}/wine-run")
set(CMAKE_CROSSCOMPILING_EMULATOR "${VANTREL_WINE_RUN}")

# List the test programs' tests when CTest runs them under Wine, not during the build.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# The tests in the build tree's prefix meet one Wine server that is up before the first of them
# and ends after the last (wine_session.sh): a server that starts or shuts down under a test
# leaves it without a mount manager, or without a server. Tests with a prefix of their own name
# their own fixture instead.
set(VANTREL_WINE_SESSION "${CMAKE_CURRENT_LIST_DIR}/wine_session.sh")
if(VANTREL_BUILD_TESTS)
  # The prefix is made by the build (wine_prefix.sh), whole and with its server ended, before
  # CTest lists the first test program in it: no test listing, fixture or test meets its first
  # start. vantrel_wine_prefix(TARGET PREFIX [FROM]): TARGET (built by default) makes PREFIX,
  # or copies it from FROM, a prefix made the same way; with the TMPDIR of the tests (the build
  # tree's tmp folder, as scripts/test-windows.sh sets it).
  set(VANTREL_WINE_PREFIX_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/wine_prefix.sh")
  function(vantrel_wine_prefix target prefix)
    set(depends "${VANTREL_WINE_PREFIX_SCRIPT}" "${VANTREL_WINE_RUN}")
    if(ARGC GREATER 2)
      list(APPEND depends "${ARGV2}/.whole")
    endif()
    add_custom_command(OUTPUT "${prefix}/.whole"
      COMMAND "${CMAKE_COMMAND}" -E env "TMPDIR=${CMAKE_BINARY_DIR}/tmp"
              sh "${VANTREL_WINE_PREFIX_SCRIPT}" "${VANTREL_WINE_RUN}" "${prefix}" ${ARGN}
      DEPENDS ${depends}
      COMMENT "Making the Wine prefix ${prefix}"
      VERBATIM)
    add_custom_target(${target} ALL DEPENDS "${prefix}/.whole")
  endfunction()
  vantrel_wine_prefix(wine_prefix "${VANTREL_WINE_PREFIX}")

  set(VANTREL_TEST_FIXTURE wine_session)
  add_test(NAME wine_session_start COMMAND sh "${VANTREL_WINE_SESSION}" "${VANTREL_WINE_RUN}" "${VANTREL_WINE_PREFIX}" up)
  add_test(NAME wine_session_end COMMAND sh "${VANTREL_WINE_SESSION}" "${VANTREL_WINE_RUN}" "${VANTREL_WINE_PREFIX}" down)
  set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine_session)
  set_tests_properties(wine_session_end PROPERTIES FIXTURES_CLEANUP wine_session)
endif()
