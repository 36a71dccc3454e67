# Installing the terminal program, and its Debian package.
#
#   cmake --install <build> [--prefix <dir>]   bin/vrx-upgrade, share/man/man1/vrx-upgrade.1.gz,
#                                              share/doc/<package>/README and copyright
#                                              (<package>: vrx-upgrade, or vrx-upgrade-standin)
#   cmake --build <build> --target package     vrx-upgrade_<version>_<arch>.deb (CPack)
#
# cmake --install sets no capability: binding TFTP's port 69 then needs root, or a setcap by
# hand. The package's postinst gives the installed binary cap_net_bind_service and makes
# /var/lib/vrx-upgrade, which its postrm deletes on purge only.
#
# A package must carry firmware: the package target refuses a build with the generated
# stand-in image unless VRX_PACKAGE_STANDIN is on, which CI uses to test the package itself;
# that package is named vrx-upgrade-standin. The package version carries the image's model
# and firmware version, read from the built program's --version.
include(GNUInstallDirs)

option(VRX_PACKAGE_STANDIN
       "Let the package target package a stand-in build, as vrx-upgrade-standin (CI only)" OFF)
set(VRX_PACKAGE_MAINTAINER "vrx-upgrade developers <vrx-upgrade@example.org>" CACHE STRING
    "Maintainer field of the Debian package")

if(VRX_FIRMWARE_IMAGE)
  set(vrx_stand_in OFF)
  set(CPACK_PACKAGE_NAME vrx-upgrade)
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS vrx-upgrade-standin)
else()
  set(vrx_stand_in ON)
  set(CPACK_PACKAGE_NAME vrx-upgrade-standin)
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS vrx-upgrade)
endif()

# Debian's layout, which lintian checks: the man page compressed (gzip -n, so the same page
# gives the same bytes), the documents in a folder named after the package, with the copyright
# file and, in the package, a changelog (packaging/CPackProjectConfig.cmake writes it, with the
# package version known only then).
set(vrx_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
set(vrx_man_page ${PROJECT_BINARY_DIR}/packaging/vrx-upgrade.1.gz)
add_custom_command(
  OUTPUT ${vrx_man_page}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/docs/vrx-upgrade.1
          ${vrx_man_page}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/vrx-upgrade.1
  COMMENT "Compressing the man page"
  VERBATIM)
add_custom_target(vrx-man-page ALL DEPENDS ${vrx_man_page})

# The shell completions, written from the option table by the program's own code.
set(vrx_completions_dir ${PROJECT_BINARY_DIR}/completions)
set(vrx_completions ${vrx_completions_dir}/vrx-upgrade ${vrx_completions_dir}/_vrx-upgrade
                    ${vrx_completions_dir}/vrx-upgrade.fish)
add_custom_command(
  OUTPUT ${vrx_completions}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${vrx_completions_dir}
  COMMAND vrx-completions ${vrx_completions_dir}
  DEPENDS vrx-completions
  COMMENT "Writing the shell completions"
  VERBATIM)
add_custom_target(vrx-completion-scripts ALL DEPENDS ${vrx_completions})

install(TARGETS vrx-upgrade RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${vrx_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${vrx_completions_dir}/vrx-upgrade
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${vrx_completions_dir}/_vrx-upgrade
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${vrx_completions_dir}/vrx-upgrade.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${vrx_doc_dir} RENAME README)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${vrx_doc_dir})
# Present only once cpack has written it.
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${vrx_doc_dir} OPTIONAL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VENDOR "vrx-upgrade developers")
set(CPACK_PACKAGE_CONTACT "${VRX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VRX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware-upgrade wizard for VRX VoIP phone adapters")
# The long description, in lines of Debian's usual width.
set(CPACK_PACKAGE_DESCRIPTION "\
vrx-upgrade carries one firmware image and upgrades a VRX VoIP phone adapter
on the same LAN to it: it reads the adapter's status page over HTTP (with
HTTP Digest), serves the image from its own TFTP server and checks the
version the adapter reports after its restart, through a short sequence of
dialogs drawn in the terminal.")
if(vrx_stand_in)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "
.
This is a test build: its image is generated filler, not firmware.")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# setcap, for the postinst.
set(CPACK_DEBIAN_PACKAGE_DEPENDS libcap2-bin)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(VRX_INSTALLED_PROGRAM ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vrx-upgrade)
# Root's run journal, history.db, lives here (the program's default for effective uid 0). The
# maintainer scripts own the folder: the postinst makes it, a removal keeps it with the runs in
# it, a purge deletes it. `cmake --install` leaves /var alone; the program makes the folder
# when it first writes there.
set(VRX_HISTORY_DIR /var/lib/vrx-upgrade)
configure_file(${PROJECT_SOURCE_DIR}/packaging/postinst.in ${PROJECT_BINARY_DIR}/packaging/postinst
               @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/postrm.in ${PROJECT_BINARY_DIR}/packaging/postrm
               @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/postinst
                                       ${PROJECT_BINARY_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# Read by cpack, after the build: the checks and the version that need the built program.
set(CPACK_VRX_PROGRAM ${PROJECT_BINARY_DIR}/src/vrx-upgrade)
set(CPACK_VRX_STAND_IN ${vrx_stand_in})
set(CPACK_VRX_PACKAGE_STANDIN ${VRX_PACKAGE_STANDIN})
# The tools the package's Depends comes from (scripts/install-deps --for package).
find_program(VRX_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(VRX_FILE file)
set(CPACK_VRX_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
set(CPACK_VRX_DPKG_SHLIBDEPS "${VRX_DPKG_SHLIBDEPS}")
set(CPACK_VRX_FILE "${VRX_FILE}")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/CPackProjectConfig.cmake)

include(CPack)

# The package target refuses to run without dpkg-shlibdeps (as on a machine with only the run
# packages) and names the packages that bring it; the check stops cpack before it packs.
if(VRX_BUILD_TESTS)
  add_test(NAME package_refuses_without_dpkg_shlibdeps
           COMMAND ${CMAKE_COMMAND}
                   "-DCOMMAND=${CMAKE_CPACK_COMMAND};-G;DEB;--config;${PROJECT_BINARY_DIR}/CPackConfig.cmake;-D;CPACK_VRX_DPKG_SHLIBDEPS=${PROJECT_BINARY_DIR}/no-such-dir/dpkg-shlibdeps;-D;CPACK_VRX_PACKAGE_STANDIN=ON;-B;${PROJECT_BINARY_DIR}/package-refusal"
                   "-DEXPECTED=Refusing to build the package without dpkg-shlibdeps and file: its Depends would lack the libraries the program needs. Install the package tools: scripts/install-deps --for package"
                   -P ${PROJECT_SOURCE_DIR}/cmake/CheckRefusal.cmake)
  # The Windows installer's script (the msi target of a cross build) refuses a stand-in image
  # unless asked for the labelled stand-in installer.
  add_test(NAME msi_refuses_stand_in
           COMMAND ${CMAKE_COMMAND}
                   "-DCOMMAND=${CMAKE_COMMAND};-DSTAND_IN=ON;-DPACKAGE_STANDIN=OFF;-P;${PROJECT_SOURCE_DIR}/packaging/windows/MakeMsi.cmake"
                   "-DEXPECTED=Refusing to make an installer of a stand-in build: its embedded image is test filler, not firmware."
                   -P ${PROJECT_SOURCE_DIR}/cmake/CheckRefusal.cmake)
endif()
