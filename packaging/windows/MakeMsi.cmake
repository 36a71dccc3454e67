# Build-time script of the msi target (cmake/WindowsInstaller.cmake): the Windows installer of
# the cross build.
#   cmake -DWIXL=… -DMSIBUILD=… -DMODEL_TOOL=… -DIMAGE=… -DEXE=… -DCOM=… -DREADME=…
#         -DWXS_IN=…
#         -DVERSION=… -DSTAND_IN=ON|OFF -DPACKAGE_STANDIN=ON|OFF -DOUT_DIR=…
#         [-DOSSLSIGNCODE=… -DSIGN_CERT=… -DSIGN_KEY=…] -P MakeMsi.cmake
# Writes OUT_DIR/<name>.msi and OUT_DIR/msi-path.txt (its path, for the tests).

cmake_minimum_required(VERSION 3.25)

if(STAND_IN AND NOT PACKAGE_STANDIN)
  message(FATAL_ERROR
    "Refusing to make an installer of a stand-in build: its embedded image is test filler, not "
    "firmware. Configure with -DVRX_FIRMWARE_IMAGE=/path/to/firmware.bin "
    "(CI alone makes the stand-in installer, with -DVRX_PACKAGE_STANDIN=ON).")
endif()
foreach(tool WIXL MSIBUILD)
  if(NOT ${tool} OR NOT EXISTS "${${tool}}")
    message(FATAL_ERROR "The installer needs wixl and msibuild: apt-get install wixl msitools")
  endif()
endforeach()

# The model as the program's model table names it, and the firmware version, from the image.
execute_process(COMMAND ${MODEL_TOOL} ${IMAGE} OUTPUT_VARIABLE facts RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${MODEL_TOOL} ${IMAGE} failed (${result})")
endif()
string(REPLACE "\n" ";" facts "${facts}")
list(GET facts 0 model)
list(GET facts 1 firmware)

if(STAND_IN)
  set(package vrx-upgrade-standin)
  # The stand-in installer is a product of its own: it never replaces a real one.
  set(VRX_MSI_UPGRADE_CODE "B83BB59C-3471-4666-B6A2-492923B14D2A")
  set(VRX_MSI_COMMENTS "Test build: the embedded image is a stand-in, not firmware")
else()
  set(package vrx-upgrade)
  set(VRX_MSI_UPGRADE_CODE "DBC79E17-68CE-4E41-8126-F45C9149B89D")
  set(VRX_MSI_COMMENTS "Upgrades VRX VoIP phone adapters to firmware ${firmware}")
endif()
set(VRX_MSI_PRODUCT_NAME "${package} ${VERSION} for ${model} firmware ${firmware}")
set(VRX_MSI_VERSION "${VERSION}")
set(VRX_MSI_PROGRAMS_GUID "29826DF7-CDDC-40BD-8F82-1816156E6902")
set(VRX_MSI_SHORTCUT_GUID "5649527F-ACBB-4005-A48D-B6141A617C19")
# wixl takes the files by paths relative to the folder it runs in.
set(VRX_MSI_EXE files/vrx-upgrade.exe)
set(VRX_MSI_COM files/vrx-upgrade.com)
set(VRX_MSI_README files/README.md)
# Model names such as VRX-0700/0710 become part of a file name.
string(REGEX REPLACE "[^A-Za-z0-9.+-]+" "-" model_part "${model}")
string(REGEX REPLACE "[^A-Za-z0-9.+-]+" "-" firmware_part "${firmware}")
set(msi "${OUT_DIR}/${package}-${VERSION}-${model_part}-${firmware_part}.msi")

file(MAKE_DIRECTORY "${OUT_DIR}")
file(GLOB old "${OUT_DIR}/*.msi")
if(old)
  file(REMOVE ${old})
endif()
configure_file("${WXS_IN}" "${OUT_DIR}/vrx-upgrade.wxs" @ONLY)
file(REMOVE_RECURSE "${OUT_DIR}/files")
file(COPY "${EXE}" "${COM}" "${README}" DESTINATION "${OUT_DIR}/files")

execute_process(COMMAND ${WIXL} -a x64 -o "${msi}" vrx-upgrade.wxs WORKING_DIRECTORY "${OUT_DIR}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "wixl failed (${result})")
endif()

# The installation folder on the machine's PATH, appended at install and taken out again at
# removal ("=-*": set at install, removed at uninstall, the system's variable; "[~];" keeps the
# value there and appends), with the two standard actions that write and remove it.
execute_process(
  COMMAND ${MSIBUILD} "${msi}" -q
          "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)"
          -q "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('PathEntry', '=-*PATH', '[~];[INSTALLDIR]', 'Programs')"
          -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)"
          -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "msibuild failed to add the PATH entry (${result})")
endif()

if(SIGN_CERT)
  execute_process(COMMAND ${OSSLSIGNCODE} sign -certs "${SIGN_CERT}" -key "${SIGN_KEY}"
                          -n "${VRX_MSI_PRODUCT_NAME}" -in "${msi}" -out "${msi}.signed"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "osslsigncode failed to sign ${msi} (${result})")
  endif()
  file(RENAME "${msi}.signed" "${msi}")
endif()

file(WRITE "${OUT_DIR}/msi-path.txt" "${msi}\n")
message(STATUS "Installer: ${msi} (${VRX_MSI_PRODUCT_NAME})")
