# Resources of the Windows program: the firmware image as resource 112 of type "VRX_FIRMWARE"
# (and a two-phase build's transition image as 113),
# the icons 106 and 286 of the address dialogs, the program icon and its version record.
#
# The image is the one the Linux build embeds: VRX_FIRMWARE_IMAGE when it is set, otherwise the
# stand-in image from tools/make-standin-image. That tool and the icon generator run on the
# build machine, so they are compiled here with the host's own C++ compiler.
#
# Defines vrx_add_windows_resources(<target>), which compiles the generated .rc file
# (VRX_WINDOWS_RESOURCES) into an executable, and the library vrx_firmware_facts (the image's
# SHA-256 and stand-in flag, for --version).

set(VRX_FIRMWARE_IMAGE "" CACHE FILEPATH
    "Firmware image to embed in the executable; empty for the generated stand-in image")
find_program(VRX_HOST_CXX NAMES c++ g++ clang++ REQUIRED
             DOC "C++ compiler of the build machine, for the tools that run during the build")

set(vrx_resource_dir ${CMAKE_BINARY_DIR}/resources)
file(MAKE_DIRECTORY ${vrx_resource_dir})

# vrx_host_tool(<output executable> <source>): compiles a one-file tool for the build machine.
function(vrx_host_tool output source)
  set(werror "")
  if(VRX_WERROR)
    set(werror -Werror)
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${VRX_HOST_CXX} -std=c++20 -O2 -Wall -Wextra ${werror} -o ${output} ${source}
    DEPENDS ${source}
    COMMENT "Building the host tool ${output}"
    VERBATIM)
endfunction()

set(vrx_icon_tool ${vrx_resource_dir}/make_icons)
vrx_host_tool(${vrx_icon_tool} ${PROJECT_SOURCE_DIR}/resources/make_icons.cpp)
set(VRX_ICON_DIR ${vrx_resource_dir})
set(vrx_icons ${VRX_ICON_DIR}/app.ico ${VRX_ICON_DIR}/adapter.ico ${VRX_ICON_DIR}/phone.ico)
add_custom_command(
  OUTPUT ${vrx_icons}
  COMMAND ${vrx_icon_tool} ${VRX_ICON_DIR}
  DEPENDS ${vrx_icon_tool}
  COMMENT "Drawing the icons"
  VERBATIM)

if(VRX_FIRMWARE_IMAGE)
  get_filename_component(vrx_image "${VRX_FIRMWARE_IMAGE}" ABSOLUTE BASE_DIR ${CMAKE_BINARY_DIR})
else()
  set(vrx_standin_tool ${vrx_resource_dir}/make-standin-image)
  vrx_host_tool(${vrx_standin_tool} ${PROJECT_SOURCE_DIR}/tools/make-standin-image/main.cpp)
  set(vrx_image ${vrx_resource_dir}/vrx-standin.bin)
  add_custom_command(
    OUTPUT ${vrx_image}
    COMMAND ${vrx_standin_tool} ${vrx_image}
    DEPENDS ${vrx_standin_tool}
    COMMENT "Generating the stand-in firmware image"
    VERBATIM)
endif()

# The image is checked by the same rules as in the Linux build before it goes in; its SHA-256
# and whether it is the stand-in are written as code for --version (vrx_firmware_facts).
set(vrx_image_checked ${vrx_resource_dir}/firmware-checked.stamp)
set(vrx_firmware_facts ${vrx_resource_dir}/firmware_facts.cpp)
if(VRX_FIRMWARE_IMAGE)
  set(vrx_stand_in OFF)
else()
  set(vrx_stand_in ON)
endif()
add_custom_command(
  OUTPUT ${vrx_image_checked} ${vrx_firmware_facts}
  COMMAND ${CMAKE_COMMAND} -DVRX_IMAGE=${vrx_image} -DVRX_FACTS_OUT=${vrx_firmware_facts}
          -DVRX_STAND_IN=${vrx_stand_in} -P ${PROJECT_SOURCE_DIR}/cmake/FirmwareImage.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${vrx_image_checked}
  DEPENDS ${vrx_image} ${PROJECT_SOURCE_DIR}/cmake/FirmwareImage.cmake
  COMMENT "Checking the firmware image"
  VERBATIM)
add_library(vrx_firmware_facts STATIC ${vrx_firmware_facts})
target_include_directories(vrx_firmware_facts PRIVATE ${PROJECT_SOURCE_DIR}/src)
vrx_warnings(vrx_firmware_facts)

set(VRX_RC_IMAGE_PATH ${vrx_image})
# A two-phase build also carries the transition image, as resource 113.
set(VRX_RC_TRANSITION_IMAGE "")
set(vrx_transition_image "")
if(VRX_TRANSITION_IMAGE)
  get_filename_component(vrx_transition_image "${VRX_TRANSITION_IMAGE}" ABSOLUTE
                         BASE_DIR ${CMAKE_BINARY_DIR})
  set(VRX_RC_TRANSITION_IMAGE "113 VRX_FIRMWARE \"${vrx_transition_image}\"\n")
endif()
set(VRX_WINDOWS_RESOURCES ${vrx_resource_dir}/vrx-upgrade.rc)
configure_file(${PROJECT_SOURCE_DIR}/resources/vrx-upgrade.rc.in ${VRX_WINDOWS_RESOURCES} @ONLY)
# Everything the resource script names, made before any target compiles it.
add_custom_target(vrx_windows_resource_inputs
                  DEPENDS ${vrx_icons} ${vrx_image} ${vrx_image_checked} ${vrx_transition_image})

# vrx_add_windows_resources(<target>): compiles the resources into the target. windres does not
# report the files it reads as dependencies, so they are named here.
function(vrx_add_windows_resources target)
  target_sources(${target} PRIVATE ${VRX_WINDOWS_RESOURCES})
  add_dependencies(${target} vrx_windows_resource_inputs)
  set_source_files_properties(${VRX_WINDOWS_RESOURCES} TARGET_DIRECTORY ${target} PROPERTIES
                              OBJECT_DEPENDS "${vrx_icons};${vrx_image};${vrx_transition_image}")
endfunction()

# Where the embedded image lies, for the tests that compare what a device received with it.
file(GENERATE OUTPUT ${vrx_resource_dir}/embedded-image-path.txt CONTENT "${vrx_image}\n")
