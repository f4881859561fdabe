# The simulated synth judges what the updater sends by rules of its own: it may take the
# platform seams' clock from the core and the carried images, and nothing else of ours. This
# script lists the symbols the simulator library takes from elsewhere and fails on any from the
# updater's code (util, the application core, the core library beyond its clock).
#   cmake -DNM=<nm> -DLIBRARY=<libvantrel_sim.a> -P independence_check.cmake
if(NOT NM OR NOT LIBRARY)
  message(FATAL_ERROR "usage: cmake -DNM=<nm> -DLIBRARY=<static library> -P independence_check.cmake")
endif()

execute_process(
  COMMAND "${NM}" -C --undefined-only "${LIBRARY}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()

# What the simulator may take: the clock seam and the durations it counts in, util's generic
# helpers (logging, fatal errors, temporary folders), and the carried images.
set(ours "^(pemrin_core|util|firmware_updater|firmware)::")
set(allowed
    "^pemrin_core::(Clock|VirtualClock|SystemClock|system_clock|Duration)[:(]"
    "^util::(log::|fatal_error\\(|TempDir[:(]|ScopedEnv[:(])"
    "^firmware::(usb_firmware|voice_update_firmware|voice_firmware|ui_program_segment|ui_data_segment)\\(")

string(REPLACE "\n" ";" lines "${listing}")
set(taken 0)
set(forbidden "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^ +U (.*)$")
    continue()
  endif()
  set(symbol "${CMAKE_MATCH_1}")
  math(EXPR taken "${taken} + 1")
  # Whose it is: the leading name, past "vtable for " and the like; the types among a
  # function's parameters or a template's arguments do not count.
  string(REGEX REPLACE "^((vtable|VTT|typeinfo|typeinfo name|guard variable) for |non-virtual thunk to )" "" name "${symbol}")
  if(NOT name MATCHES "${ours}")
    continue()
  endif()
  set(ok FALSE)
  foreach(pattern IN LISTS allowed)
    if(name MATCHES "${pattern}")
      set(ok TRUE)
    endif()
  endforeach()
  if(NOT ok)
    list(APPEND forbidden "${symbol}")
  endif()
endforeach()

if(taken EQUAL 0)
  message(FATAL_ERROR "${NM} listed no undefined symbol of ${LIBRARY}: not a static library it can read")
endif()
if(forbidden)
  list(JOIN forbidden "\n  " shown)
  message(FATAL_ERROR "the simulator takes updater code:\n  ${shown}")
endif()
message(STATUS "${LIBRARY}: ${taken} undefined symbols, none from the updater's code")
