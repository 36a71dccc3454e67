# Read by cpack before it builds the package (CPACK_PROJECT_CONFIG_FILE): refuses a stand-in
# build unless asked for one, and makes the package version from the program's own --version,
# so that the model name comes from the program's model table and nowhere else.

if(CPACK_VRX_STAND_IN AND NOT CPACK_VRX_PACKAGE_STANDIN)
  message(FATAL_ERROR
    "Refusing to package a stand-in build: its embedded image is test filler, not firmware. "
    "Configure with -DVRX_FIRMWARE_IMAGE=/path/to/firmware.bin "
    "(CI alone packages the stand-in, with -DVRX_PACKAGE_STANDIN=ON).")
endif()

# Without dpkg-shlibdeps CPack would quietly leave the libraries out of Depends, and without
# file(1) it cannot tell which files to look at. The paths were found at configure time; the
# tools must still be there now.
foreach(vrx_tool IN ITEMS "${CPACK_VRX_DPKG_SHLIBDEPS}" "${CPACK_VRX_FILE}")
  if(NOT vrx_tool OR NOT EXISTS "${vrx_tool}")
    message(FATAL_ERROR
      "Refusing to build the package without dpkg-shlibdeps and file: its Depends would lack the "
      "libraries the program needs. Install the package tools: scripts/install-deps --for package")
  endif()
endforeach()

execute_process(COMMAND ${CPACK_VRX_PROGRAM} --version
                OUTPUT_VARIABLE vrx_version_text RESULT_VARIABLE vrx_version_result)
if(NOT vrx_version_result EQUAL 0)
  message(FATAL_ERROR "${CPACK_VRX_PROGRAM} --version failed (${vrx_version_result})")
endif()
string(REGEX MATCH "Model: ([^\n]*)" _ "${vrx_version_text}")
set(vrx_model "${CMAKE_MATCH_1}")
string(REGEX MATCH "Firmware version: ([^\n]*)" _ "${vrx_version_text}")
set(vrx_firmware "${CMAKE_MATCH_1}")
if(vrx_model STREQUAL "" OR vrx_firmware STREQUAL "")
  message(FATAL_ERROR "${CPACK_VRX_PROGRAM} --version names no model or firmware version")
endif()

# Debian allows letters, digits and . + ~ here; VRX-0712 becomes vrx0712.
function(vrx_version_part text out)
  string(TOLOWER "${text}" text)
  string(REPLACE "-" "" text "${text}")
  string(REGEX REPLACE "[^a-z0-9.+~]+" "." text "${text}")
  string(REGEX REPLACE "^[.]+|[.]+$" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
vrx_version_part("${vrx_model}" vrx_model_part)
vrx_version_part("${vrx_firmware}" vrx_firmware_part)
# 0.1.0+vrx0712.fw3.1.5: the program's version, then what it installs on the device.
set(CPACK_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}+${vrx_model_part}.fw${vrx_firmware_part}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}")

# The changelog Debian asks of a native package: one entry, for this version.
string(TIMESTAMP vrx_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
get_filename_component(vrx_changelog_dir "${CPACK_VRX_CHANGELOG}" DIRECTORY)
file(WRITE "${vrx_changelog_dir}/changelog" "\
${CPACK_PACKAGE_NAME} (${CPACK_DEBIAN_PACKAGE_VERSION}) unstable; urgency=medium

  * Built by CPack from the vrx-upgrade sources.

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${vrx_changelog_date}
")
execute_process(COMMAND gzip -9 -n -f "${vrx_changelog_dir}/changelog" RESULT_VARIABLE vrx_gzip)
if(NOT vrx_gzip EQUAL 0)
  message(FATAL_ERROR "gzip of ${vrx_changelog_dir}/changelog failed (${vrx_gzip})")
endif()
