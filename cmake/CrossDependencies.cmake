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

# The image tool runs at build time, so it is built for the host.
find_program(VANTREL_HOST_CXX NAMES c++ g++ REQUIRED)

# The test programs run under Wine, whose environment (WINEPATH, the prefix) the test preset
# sets: list their tests when CTest runs, not during the build.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
