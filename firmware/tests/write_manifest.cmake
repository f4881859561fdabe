# Writes DIR/manifest.txt for the images in DIR as they are now, under the version V2.0: the
# tests' stand-in for the manifest a vendor delivers with a set.
#   cmake -DDIR=folder -P write_manifest.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../manifest.cmake")

function(vantrel_write_test_manifest dir)
  set(text "# The set in this folder, for a test\nversion V2.0\n")
  foreach(name IN LISTS VANTREL_FIRMWARE_IMAGE_NAMES)
    file(SIZE "${dir}/${name}" size)
    file(SHA256 "${dir}/${name}" sha256)
    string(APPEND text "${name} ${size} ${sha256}\n")
  endforeach()
  file(WRITE "${dir}/manifest.txt" "${text}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  vantrel_write_test_manifest("${DIR}")
endif()
