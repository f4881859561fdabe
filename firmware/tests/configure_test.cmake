# Configure tests: CMake run on this source tree in a fresh build folder, as a user would.
#   cmake -DCASE=... -DSOURCE_DIR=... -DWORK_DIR=... -DIMAGES_TOOL=... -DGENERATOR=...
#         -DMAKE_PROGRAM=... -DC_COMPILER=... -DCXX_COMPILER=... -DPREFIX_PATH=... [-DJOBS=...]
#         -P configure_test.cmake
# CASE:
#   no-program           neither real images nor the option, the tests on as by default:
#                        configure succeeds with one line on how to get the updater, and offers
#                        neither it, nor a package, nor a test that starts it
#   plain-build          a fresh clone configured and built with no preset and no option, as a
#                        new contributor does (cmake -S . -B build && cmake --build build): the
#                        list of its tests generates, every test program built, and the tests
#                        compiled otherwise without the updater (the demo's) pass
#                        (JOBS: the build's and the tests' jobs where the caller's environment
#                        sets none)
#   development-program  the option: the updater and its package, and no such line
#   manifest             real images checked against their manifest: every kind of mismatch
#                        names the file and what differs; a matching set gives the updater
cmake_minimum_required(VERSION 3.25)

set(failures 0)
macro(expect condition_text)
  if(NOT (${ARGN}))
    message(SEND_ERROR "expected ${condition_text}")
    math(EXPR failures "${failures} + 1")
  endif()
endmacro()

set(notice_line "vantrel-firmware-update is not built, nor the tests that start it: give -DVANTREL_FIRMWARE_DIR=")

# Configures SOURCE_DIR in WORK_DIR/<name> with the given cache entries; sets <name>_status,
# <name>_output (stdout and stderr) and <name>_targets (the names of all targets, from the
# file API).
function(configure name)
  set(build "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${build}")
  file(WRITE "${build}/.cmake/api/v1/query/codemodel-v2" "")
  set(args -S "${SOURCE_DIR}" -B "${build}" -G "${GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}"
           "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
  if(PREFIX_PATH)
    list(APPEND args "-DCMAKE_PREFIX_PATH=${PREFIX_PATH}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" ${args} ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(targets "")
  file(GLOB index "${build}/.cmake/api/v1/reply/codemodel-v2-*.json")
  if(index)
    file(READ "${index}" model)
    string(JSON count LENGTH "${model}" configurations 0 targets)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON target GET "${model}" configurations 0 targets ${i} name)
      list(APPEND targets "${target}")
    endforeach()
  endif()
  set(${name}_status "${status}" PARENT_SCOPE)
  set(${name}_output "${out}${err}" PARENT_SCOPE)
  set(${name}_targets "${targets}" PARENT_SCOPE)
  set(${name}_dir "${build}" PARENT_SCOPE)
endfunction()

function(count_of text part out)
  set(n 0)
  string(FIND "${text}" "${part}" at)
  while(at GREATER -1)
    math(EXPR n "${n} + 1")
    string(LENGTH "${part}" skip)
    math(EXPR at "${at} + ${skip}")
    string(SUBSTRING "${text}" ${at} -1 text)
    string(FIND "${text}" "${part}" at)
  endwhile()
  set(${out} ${n} PARENT_SCOPE)
endfunction()

# The development set in WORK_DIR/<dir>, and its manifest as the files are now.
function(generate_images dir)
  file(REMOVE_RECURSE "${WORK_DIR}/${dir}")
  execute_process(COMMAND "${IMAGES_TOOL}" generate "${WORK_DIR}/${dir}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "vantrel-images generate failed: ${status}")
  endif()
endfunction()
include("${CMAKE_CURRENT_LIST_DIR}/write_manifest.cmake")
function(write_manifest dir)
  vantrel_write_test_manifest("${WORK_DIR}/${dir}")
endfunction()

if(CASE STREQUAL "no-program")
  configure(plain)
  expect("configure to succeed: ${plain_output}" plain_status EQUAL 0)
  count_of("${plain_output}" "${notice_line}" notices)
  expect("the line on how to get the updater once: ${plain_output}" notices EQUAL 1)
  expect("no vantrel-firmware-update target" NOT "vantrel-firmware-update" IN_LIST plain_targets)
  expect("no package" NOT EXISTS "${plain_dir}/CPackConfig.cmake")
  foreach(kept vantrel-firmware-update-demo vantrel-sim vantrel-images firmware_updater_demo_tests)
    expect("the target ${kept}" "${kept}" IN_LIST plain_targets)
  endforeach()
  foreach(dropped vantrel_system_tests)
    expect("no target ${dropped}" NOT "${dropped}" IN_LIST plain_targets)
  endforeach()

elseif(CASE STREQUAL "plain-build")
  configure(fresh)
  expect("configure to succeed: ${fresh_output}" fresh_status EQUAL 0)
  if(fresh_status EQUAL 0)
    # The caller's CMAKE_BUILD_PARALLEL_LEVEL where it gives one, else JOBS.
    set(jobs "")
    if("$ENV{CMAKE_BUILD_PARALLEL_LEVEL}" STREQUAL "" AND JOBS)
      set(jobs --parallel ${JOBS})
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" --build "${fresh_dir}" ${jobs}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    # The build's output is long; its end holds the failure.
    string(LENGTH "${out}${err}" length)
    math(EXPR from "${length} - 8000")
    if(from LESS 0)
      set(from 0)
    endif()
    string(SUBSTRING "${out}${err}" ${from} -1 tail)
    expect("the build to succeed: ${tail}" status EQUAL 0)
  endif()
  if(fresh_status EQUAL 0 AND status EQUAL 0)
    # Every test program built lists its tests ...
    execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${fresh_dir}" -N
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    expect("the list of tests: ${out}${err}" status EQUAL 0)
    expect("the demo's tests in the list: ${out}" out MATCHES " DemoTest\\.")
    expect("no test program left unbuilt: ${out}" NOT out MATCHES "_NOT_BUILT")
    # ... and those compiled otherwise without the updater (the demo's tests, which start it
    # where it is built) pass; every other test is the same code as in the preset builds.
    # The caller's CTEST_PARALLEL_LEVEL where it gives one, else JOBS.
    set(jobs "")
    if("$ENV{CTEST_PARALLEL_LEVEL}" STREQUAL "" AND JOBS)
      set(jobs -j ${JOBS})
    endif()
    execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${fresh_dir}" -R "^DemoTest\\." ${jobs} --output-on-failure
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    expect("the demo's tests to pass: ${out}${err}" status EQUAL 0)
    expect("some tests to run: ${out}" out MATCHES "tests passed")
  endif()

elseif(CASE STREQUAL "development-program")
  configure(allowed -DVANTREL_ALLOW_DEVELOPMENT_IMAGES=ON -DVANTREL_BUILD_TESTS=OFF)
  expect("configure to succeed: ${allowed_output}" allowed_status EQUAL 0)
  expect("no line on how to get the updater: ${allowed_output}" NOT allowed_output MATCHES "${notice_line}")
  expect("the vantrel-firmware-update target" "vantrel-firmware-update" IN_LIST allowed_targets)
  expect("a package" EXISTS "${allowed_dir}/CPackConfig.cmake")

elseif(CASE STREQUAL "manifest")
  generate_images(images)
  write_manifest(images)
  file(READ "${WORK_DIR}/images/manifest.txt" good)
  file(SHA256 "${WORK_DIR}/images/voice_firmware.bin" voice_sha256)

  # Each case: a manifest made from the matching one by one replacement (regular expression,
  # replacement), or a file of the set changed, and the line the check must print.
  set(cases
    "voice_firmware.bin 722893|voice_firmware.bin 722894|voice_firmware.bin: length 722893, the manifest says 722894"
    "${voice_sha256}|0${voice_sha256}|voice_firmware.bin: SHA-256 ${voice_sha256}, the manifest says 0${voice_sha256}"
    "version V2.0|version V2.1|manifest.txt: the images are version V2.1, but the program carries V2.0"
    "version V2.0\n|\n|manifest.txt: no version line"
    "ui_data_segment.bin [^\n]*\n||manifest.txt does not list ui_data_segment.bin"
    "usb_firmware.uf2|usb_firmware.bin|manifest.txt line 3: usb_firmware.bin is not one of the set's images"
    "version V2.0\n|version V2.0\nui_data_segment\n|manifest.txt line 3: neither \"version VERSION\" nor \"NAME LENGTH SHA256\""
    "(ui_data_segment.bin [^\n]*\n)|\\1\\1|manifest.txt line 8: ui_data_segment.bin is listed a second time"
    "file:ui_program_segment.bin|ui_program_segment.bin: SHA-256 "
    "missing:voice_update_firmware.bin|voice_update_firmware.bin: missing from the folder"
    "missing:manifest.txt|has no manifest.txt")
  foreach(case IN LISTS cases)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts -1 wanted)
    generate_images(case)
    file(WRITE "${WORK_DIR}/case/manifest.txt" "${good}")
    list(GET parts 0 first)
    if(first MATCHES "^file:(.*)")
      file(APPEND "${WORK_DIR}/case/${CMAKE_MATCH_1}" "x")
    elseif(first MATCHES "^missing:(.*)")
      file(REMOVE "${WORK_DIR}/case/${CMAKE_MATCH_1}")
    else()
      list(GET parts 1 replacement)
      string(REGEX REPLACE "${first}" "${replacement}" changed "${good}")
      expect("the case to change the manifest: ${case}" NOT changed STREQUAL good)
      file(WRITE "${WORK_DIR}/case/manifest.txt" "${changed}")
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" "-DDIR=${WORK_DIR}/case" -DVERSION=V2.0
                            -P "${SOURCE_DIR}/firmware/manifest.cmake"
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    # CMake wraps a message's plain paragraphs to its terminal width.
    string(REGEX REPLACE "[ \t\n]+" " " flat "${out}${err}")
    string(FIND "${flat}" "${wanted}" at)
    expect("the check to fail (${case})" NOT status EQUAL 0)
    expect("\"${wanted}\" in: ${out}${err}" at GREATER -1)
  endforeach()

  # The same check stops a configure; the matching set passes it and gives the updater.
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DDIR=${WORK_DIR}/images" -DVERSION=V2.0
                          -P "${SOURCE_DIR}/firmware/manifest.cmake" RESULT_VARIABLE status)
  expect("the matching set to pass the check" status EQUAL 0)
  configure(release "-DVANTREL_FIRMWARE_DIR=${WORK_DIR}/images" -DVANTREL_BUILD_TESTS=OFF)
  expect("configure with the matching set to succeed: ${release_output}" release_status EQUAL 0)
  expect("the vantrel-firmware-update target with real images" "vantrel-firmware-update" IN_LIST release_targets)
  expect("no line on how to get the updater: ${release_output}" NOT release_output MATCHES "${notice_line}")
  file(APPEND "${WORK_DIR}/images/voice_firmware.bin" "x")
  configure(mismatch "-DVANTREL_FIRMWARE_DIR=${WORK_DIR}/images" -DVANTREL_BUILD_GUI=OFF -DVANTREL_BUILD_TESTS=OFF)
  expect("configure with a mismatching set to stop" NOT mismatch_status EQUAL 0)
  string(FIND "${mismatch_output}" "voice_firmware.bin: length 722894, the manifest says 722893" at)
  expect("the mismatch named in: ${mismatch_output}" at GREATER -1)

else()
  message(FATAL_ERROR "unknown CASE ${CASE}")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} expectation(s) failed")
endif()
