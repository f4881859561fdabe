# The manifest of a vendor's firmware set: "manifest.txt" in the image folder, a plain text
# file with the set's version and one line per image (its name, its length in bytes and its
# SHA-256 in hexadecimal); blank lines and lines that start with "#" are ignored:
#
#   version V2.0
#   usb_firmware.uf2 112640 3f1c...e0
#   voice_update_firmware.bin 41952 ...
#   voice_firmware.bin 722893 ...
#   ui_program_segment.bin 801876 ...
#   ui_data_segment.bin 372662 ...
#
# vantrel_check_firmware_manifest(DIR VERSION) stops the configure step unless the manifest
# lists exactly the five images, each file in DIR has the listed length and SHA-256, and the
# set is the version the program is built to carry. Every fault is named with its file.
#
# The same check without configuring:  cmake -DDIR=folder -DVERSION=V2.0 -P firmware/manifest.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

set(VANTREL_FIRMWARE_IMAGE_NAMES usb_firmware.uf2 voice_update_firmware.bin voice_firmware.bin
    ui_program_segment.bin ui_data_segment.bin)

function(vantrel_check_firmware_manifest dir version)
  set(manifest "${dir}/manifest.txt")
  if(NOT EXISTS "${manifest}")
    message(FATAL_ERROR "Firmware folder ${dir} has no manifest.txt: it lists the set's version and each "
                        "image's name, length and SHA-256 (README, \"Building a release\").")
  endif()

  set(faults "")
  set(listed "")
  set(manifest_version "")
  file(STRINGS "${manifest}" lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(line MATCHES "^version[ \t]+([^ \t]+)$")
      if(NOT manifest_version STREQUAL "")
        list(APPEND faults "manifest.txt line ${number}: a second version line")
      endif()
      set(manifest_version "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^([^ \t]+)[ \t]+([0-9]+)[ \t]+([0-9A-Fa-f]+)$")
      set(name "${CMAKE_MATCH_1}")
      set(length "${CMAKE_MATCH_2}")
      string(TOLOWER "${CMAKE_MATCH_3}" sha256)
      if(NOT name IN_LIST VANTREL_FIRMWARE_IMAGE_NAMES)
        list(APPEND faults "manifest.txt line ${number}: ${name} is not one of the set's images")
      elseif(name IN_LIST listed)
        list(APPEND faults "manifest.txt line ${number}: ${name} is listed a second time")
      else()
        list(APPEND listed "${name}")
        set(length_${name} "${length}")
        set(sha256_${name} "${sha256}")
      endif()
    else()
      list(APPEND faults "manifest.txt line ${number}: neither \"version VERSION\" nor \"NAME LENGTH SHA256\"")
    endif()
  endforeach()

  if(manifest_version STREQUAL "")
    list(APPEND faults "manifest.txt: no version line")
  elseif(NOT manifest_version STREQUAL version)
    list(APPEND faults "manifest.txt: the images are version ${manifest_version}, but the program carries ${version}")
  endif()

  foreach(name IN LISTS VANTREL_FIRMWARE_IMAGE_NAMES)
    if(NOT name IN_LIST listed)
      list(APPEND faults "manifest.txt does not list ${name}")
      continue()
    endif()
    set(file "${dir}/${name}")
    if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
      list(APPEND faults "${name}: missing from the folder")
      continue()
    endif()
    file(SIZE "${file}" size)
    if(NOT size EQUAL length_${name})
      list(APPEND faults "${name}: length ${size}, the manifest says ${length_${name}}")
    endif()
    file(SHA256 "${file}" sha256)
    if(NOT sha256 STREQUAL sha256_${name})
      list(APPEND faults "${name}: SHA-256 ${sha256}, the manifest says ${sha256_${name}}")
    endif()
  endforeach()

  if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "The firmware images in ${dir} do not match their manifest:\n  ${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED DIR OR NOT DEFINED VERSION)
    message(FATAL_ERROR "usage: cmake -DDIR=folder -DVERSION=V2.0 -P manifest.cmake")
  endif()
  vantrel_check_firmware_manifest("${DIR}" "${VERSION}")
endif()
