# vantrel_add_test(name SOURCES source... [LIBRARIES library...] [DEFINITIONS definition...]
#                  [RUNS target...] [PROPERTIES property value...])
# One GoogleTest program of the suite: built from SOURCES with the project's warnings, linked
# with LIBRARIES (which name the GoogleTest main they use), compiled with DEFINITIONS, built
# after the programs it RUNS as child processes, and its tests handed to CTest one by one, each
# with the test PROPERTIES (in set_tests_properties' form: TIMEOUT, RESOURCE_LOCK, ENVIRONMENT...).
# Further sources, include folders or target properties are added to the target after the call.
# Tests that name no FIXTURES_REQUIRED require VANTREL_TEST_FIXTURE when the build sets one (the
# Wine server of the cross build's tests). Every test runs through run_to_the_end.sh (before the
# emulator, when the build has one): a test program that ends before its test has finished
# fails, whatever its exit status.
set(VANTREL_RUN_TO_THE_END "${CMAKE_CURRENT_LIST_DIR}/run_to_the_end.sh")
function(vantrel_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES;DEFINITIONS;RUNS;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vantrel_add_test(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "vantrel_add_test(${name}): no SOURCES")
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  if(arg_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(arg_RUNS)
    add_dependencies(${name} ${arg_RUNS})
  endif()
  vantrel_warnings(${name})
  set(guard sh "${VANTREL_RUN_TO_THE_END}")
  if(WIN32)
    list(APPEND guard --windows)
  endif()
  get_target_property(emulator ${name} CROSSCOMPILING_EMULATOR)
  if(emulator)
    list(APPEND guard ${emulator})
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${guard}")
  if(VANTREL_TEST_FIXTURE AND NOT "FIXTURES_REQUIRED" IN_LIST arg_PROPERTIES)
    list(APPEND arg_PROPERTIES FIXTURES_REQUIRED ${VANTREL_TEST_FIXTURE})
  endif()
  if(arg_PROPERTIES)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${arg_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
