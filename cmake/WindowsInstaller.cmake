# The Windows installer and the programs' signatures (cross build only; included by
# src/CMakeLists.txt after the two programs).
#
#   cmake --build <build> --target msi
#     <build>/installer/vrx-upgrade-<version>-<model>-<firmware>.msi
#
# The installer (wixl, then msibuild for the PATH entry; packaging/windows/) installs
# vrx-upgrade.exe, vrx-upgrade.com and the README per machine into Program Files\vrx-upgrade,
# with a Start-menu shortcut to the wizard and the folder on the system's PATH. As for the
# Debian package, a stand-in build makes one only with VRX_PACKAGE_STANDIN (CI), named
# vrx-upgrade-standin.
#
# With VRX_SIGN_CERT and VRX_SIGN_KEY (PEM files) osslsigncode signs both programs after each
# link, and the installer.

option(VRX_PACKAGE_STANDIN
       "Let the msi target package a stand-in build, as vrx-upgrade-standin (CI only)" OFF)
set(VRX_SIGN_CERT "" CACHE FILEPATH "Certificate (PEM) that signs the programs and the installer")
set(VRX_SIGN_KEY "" CACHE FILEPATH "Private key (PEM) of VRX_SIGN_CERT")

if(VRX_SIGN_CERT OR VRX_SIGN_KEY)
  if(NOT VRX_SIGN_CERT OR NOT VRX_SIGN_KEY)
    message(FATAL_ERROR "Signing needs both VRX_SIGN_CERT and VRX_SIGN_KEY")
  endif()
  find_program(VRX_OSSLSIGNCODE osslsigncode REQUIRED)
  foreach(target vrx-upgrade vrx-upgrade-com)
    add_custom_command(
      TARGET ${target} POST_BUILD
      COMMAND ${VRX_OSSLSIGNCODE} sign -certs ${VRX_SIGN_CERT} -key ${VRX_SIGN_KEY}
              -n vrx-upgrade -in $<TARGET_FILE:${target}> -out $<TARGET_FILE:${target}>.signed
      COMMAND ${CMAKE_COMMAND} -E rename $<TARGET_FILE:${target}>.signed $<TARGET_FILE:${target}>
      COMMENT "Signing $<TARGET_FILE_NAME:${target}>"
      VERBATIM)
  endforeach()
endif()

find_program(VRX_WIXL wixl)
find_program(VRX_MSIBUILD msibuild)

# The model's name comes from the program's own model table, compiled for the build machine.
set(vrx_model_tool ${CMAKE_BINARY_DIR}/installer/image_model)
set(vrx_werror "")
if(VRX_WERROR)
  set(vrx_werror -Werror)
endif()
add_custom_command(
  OUTPUT ${vrx_model_tool}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/installer
  COMMAND ${VRX_HOST_CXX} -std=c++20 -O2 -Wall -Wextra ${vrx_werror} -I${PROJECT_SOURCE_DIR}/src
          -o ${vrx_model_tool} ${PROJECT_SOURCE_DIR}/packaging/windows/image_model.cpp
          ${PROJECT_SOURCE_DIR}/src/app/model_table.cpp
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/image_model.cpp
          ${PROJECT_SOURCE_DIR}/src/app/model_table.cpp
  COMMENT "Building the host tool ${vrx_model_tool}"
  VERBATIM)

add_custom_target(
  msi
  COMMAND ${CMAKE_COMMAND} -DWIXL=${VRX_WIXL} -DMSIBUILD=${VRX_MSIBUILD}
          -DMODEL_TOOL=${vrx_model_tool} -DIMAGE=${vrx_image}
          -DEXE=$<TARGET_FILE:vrx-upgrade> -DCOM=$<TARGET_FILE:vrx-upgrade-com>
          -DREADME=${PROJECT_SOURCE_DIR}/README.md
          -DWXS_IN=${PROJECT_SOURCE_DIR}/packaging/windows/vrx-upgrade.wxs.in
          -DVERSION=${PROJECT_VERSION} -DSTAND_IN=${vrx_stand_in}
          -DPACKAGE_STANDIN=${VRX_PACKAGE_STANDIN} -DOUT_DIR=${CMAKE_BINARY_DIR}/installer
          -DOSSLSIGNCODE=${VRX_OSSLSIGNCODE} -DSIGN_CERT=${VRX_SIGN_CERT}
          -DSIGN_KEY=${VRX_SIGN_KEY} -P ${PROJECT_SOURCE_DIR}/packaging/windows/MakeMsi.cmake
  DEPENDS vrx-upgrade vrx-upgrade-com ${vrx_model_tool}
          ${PROJECT_SOURCE_DIR}/packaging/windows/vrx-upgrade.wxs.in
          ${PROJECT_SOURCE_DIR}/packaging/windows/MakeMsi.cmake
  COMMENT "Making the Windows installer"
  VERBATIM)
