# The firmware image carried by the executable.
#
# The image is fixed at build time by the cache option VRX_FIRMWARE_IMAGE (a path to an image
# file). Left empty, the build generates a stand-in image with tools/make-standin-image.
# The bytes are embedded read-only with an assembler .incbin, so a large image costs no compile
# time and the program reads no file at run time.
#
# Defines:
#   vrx_firmware_blob           static library implementing vrx::platform::EmbeddedFirmware()
#                               for ELF targets (target property VRX_EMBEDDED_IMAGE_PATH)
#   global property VRX_EMBEDDED_IMAGE_PATH   the image embedded
#   vrx_firmware_image_path     interface library giving its users the compile definition
#                               VRX_EMBEDDED_IMAGE_PATH="<path of the image embedded>"
#
# The same file also runs as a script at build time
#   cmake -DVRX_IMAGE=<image> -DVRX_ASM_OUT=<file.S> -P FirmwareImage.cmake
# which checks the image and writes the assembler source that embeds it. Without VRX_ASM_OUT
# it only checks the image. With -DVRX_FACTS_OUT=<file.cpp> [-DVRX_STAND_IN=ON] it also writes
# the image's SHA-256 and stand-in flag as code (the Windows build, whose image is a resource).

# Header layout as far as the wizard reads it: a version text at offset 92 that must end with
# a NUL inside the 128-byte header, or every reader of the version would run past the header.
set(VRX_FIRMWARE_HEADER_SIZE 128)
set(VRX_FIRMWARE_VERSION_OFFSET 92)

# Sets <out_error> to a description of what is wrong with the image, or to "" when it is fine.
function(vrx_check_firmware_image path out_error)
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    set(${out_error} "firmware image '${path}' does not exist or is not a file" PARENT_SCOPE)
    return()
  endif()
  file(SIZE "${path}" size)
  if(size LESS VRX_FIRMWARE_HEADER_SIZE)
    set(${out_error}
        "firmware image '${path}' is ${size} bytes long; it needs at least its ${VRX_FIRMWARE_HEADER_SIZE}-byte header"
        PARENT_SCOPE)
    return()
  endif()
  math(EXPR tail_length "${VRX_FIRMWARE_HEADER_SIZE} - ${VRX_FIRMWARE_VERSION_OFFSET}")
  file(READ "${path}" tail OFFSET ${VRX_FIRMWARE_VERSION_OFFSET} LIMIT ${tail_length} HEX)
  string(REGEX MATCHALL ".." tail_bytes "${tail}")
  list(FIND tail_bytes "00" nul_index)
  if(nul_index EQUAL -1)
    set(${out_error}
        "firmware image '${path}' has no NUL ending its version text between offset ${VRX_FIRMWARE_VERSION_OFFSET} and the end of its ${VRX_FIRMWARE_HEADER_SIZE}-byte header"
        PARENT_SCOPE)
    return()
  endif()
  set(${out_error} "" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT DEFINED VRX_IMAGE)
    message(FATAL_ERROR "usage: cmake -DVRX_IMAGE=<image> [-DVRX_ASM_OUT=<file.S>] -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  vrx_check_firmware_image("${VRX_IMAGE}" error)
  if(error)
    message(FATAL_ERROR "Bad firmware image: ${error}")
  endif()
  # Windows carries the bytes as a resource; what --version tells of them is compiled in.
  if(DEFINED VRX_FACTS_OUT)
    file(SHA256 "${VRX_IMAGE}" image_sha256)
    if(VRX_STAND_IN)
      set(stand_in true)
    else()
      set(stand_in false)
    endif()
    file(WRITE "${VRX_FACTS_OUT}.new" "// Generated from ${VRX_IMAGE}; do not edit.
#include \"platform/firmware_blob.h\"

namespace vrx::platform {

std::string_view EmbeddedFirmwareSha256() {
  return \"${image_sha256}\";
}

bool EmbeddedFirmwareIsStandIn() {
  return ${stand_in};
}

}  // namespace vrx::platform
")
    file(COPY_FILE "${VRX_FACTS_OUT}.new" "${VRX_FACTS_OUT}" ONLY_IF_DIFFERENT)
    file(REMOVE "${VRX_FACTS_OUT}.new")
  endif()
  if(DEFINED VRX_ASM_OUT)
    if(NOT DEFINED VRX_ASM_SYMBOL)
      set(VRX_ASM_SYMBOL vrx_firmware_image)
    endif()
    # The image's SHA-256, taken from the very file the .incbin embeds, for --version.
    file(SHA256 "${VRX_IMAGE}" image_sha256)
    string(REPLACE "\\" "\\\\" incbin_path "${VRX_IMAGE}")
    string(REPLACE "\"" "\\\"" incbin_path "${incbin_path}")
    file(WRITE "${VRX_ASM_OUT}" "/* Generated from ${VRX_IMAGE}; do not edit. */
  .section .rodata.${VRX_ASM_SYMBOL},\"a\",@progbits
  .balign 16
  .globl ${VRX_ASM_SYMBOL}_begin
  .hidden ${VRX_ASM_SYMBOL}_begin
  .type ${VRX_ASM_SYMBOL}_begin, @object
${VRX_ASM_SYMBOL}_begin:
  .incbin \"${incbin_path}\"
${VRX_ASM_SYMBOL}_end:
  .size ${VRX_ASM_SYMBOL}_begin, ${VRX_ASM_SYMBOL}_end - ${VRX_ASM_SYMBOL}_begin

  .balign 8
  .globl ${VRX_ASM_SYMBOL}_size
  .hidden ${VRX_ASM_SYMBOL}_size
  .type ${VRX_ASM_SYMBOL}_size, @object
${VRX_ASM_SYMBOL}_size:
  .quad ${VRX_ASM_SYMBOL}_end - ${VRX_ASM_SYMBOL}_begin
  .size ${VRX_ASM_SYMBOL}_size, 8

  .globl ${VRX_ASM_SYMBOL}_sha256
  .hidden ${VRX_ASM_SYMBOL}_sha256
  .type ${VRX_ASM_SYMBOL}_sha256, @object
${VRX_ASM_SYMBOL}_sha256:
  .asciz \"${image_sha256}\"
  .size ${VRX_ASM_SYMBOL}_sha256, 65

  .section .note.GNU-stack,\"\",@progbits
")
  endif()
  return()
endif()

# --- Configure time --------------------------------------------------------------------------

set(VRX_FIRMWARE_IMAGE "" CACHE FILEPATH
    "Firmware image to embed in the executable; empty for the generated stand-in image")

set(vrx_firmware_dir ${CMAKE_BINARY_DIR}/firmware)
file(MAKE_DIRECTORY ${vrx_firmware_dir})

if(VRX_FIRMWARE_IMAGE)
  get_filename_component(vrx_firmware_path "${VRX_FIRMWARE_IMAGE}" ABSOLUTE
                         BASE_DIR ${CMAKE_BINARY_DIR})
  # Checked here for a quick, clear answer, and again at build time in case the file changes.
  vrx_check_firmware_image("${vrx_firmware_path}" vrx_firmware_error)
  if(vrx_firmware_error)
    message(FATAL_ERROR "Bad firmware image (VRX_FIRMWARE_IMAGE): ${vrx_firmware_error}")
  endif()
  set_property(GLOBAL PROPERTY VRX_EMBEDDED_IMAGE_PATH ${vrx_firmware_path})
endif()
if(VRX_TRANSITION_IMAGE)
  get_filename_component(vrx_transition_path "${VRX_TRANSITION_IMAGE}" ABSOLUTE
                         BASE_DIR ${CMAKE_BINARY_DIR})
  vrx_check_firmware_image("${vrx_transition_path}" vrx_transition_error)
  if(vrx_transition_error)
    message(FATAL_ERROR "Bad transition image (VRX_TRANSITION_IMAGE): ${vrx_transition_error}")
  endif()
endif()

# Other executable formats carry the image their own way (Windows: a resource of the program).
if(NOT CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
  message(STATUS "Firmware image: no .incbin embedding for this executable format")
  return()
endif()

if(NOT VRX_FIRMWARE_IMAGE)
  set(vrx_firmware_path ${vrx_firmware_dir}/vrx-standin.bin)
  add_custom_command(
    OUTPUT ${vrx_firmware_path}
    COMMAND vrx-make-standin-image ${vrx_firmware_path}
    DEPENDS vrx-make-standin-image
    COMMENT "Generating the stand-in firmware image"
    VERBATIM)
endif()

add_custom_command(
  OUTPUT ${vrx_firmware_dir}/firmware_blob.S
  COMMAND ${CMAKE_COMMAND} -DVRX_IMAGE=${vrx_firmware_path}
          -DVRX_ASM_OUT=${vrx_firmware_dir}/firmware_blob.S -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${vrx_firmware_path} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Checking and embedding the firmware image"
  VERBATIM)
# The assembler does not report .incbin files as dependencies.
set_source_files_properties(${vrx_firmware_dir}/firmware_blob.S PROPERTIES
                            OBJECT_DEPENDS ${vrx_firmware_path})

set(vrx_blob_sources ${vrx_firmware_dir}/firmware_blob.S ${vrx_firmware_dir}/firmware_blob.cpp)
if(VRX_TRANSITION_IMAGE)
  add_custom_command(
    OUTPUT ${vrx_firmware_dir}/transition_blob.S
    COMMAND ${CMAKE_COMMAND} -DVRX_IMAGE=${vrx_transition_path} -DVRX_ASM_SYMBOL=vrx_transition_image
            -DVRX_ASM_OUT=${vrx_firmware_dir}/transition_blob.S -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${vrx_transition_path} ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Checking and embedding the transition image"
    VERBATIM)
  set_source_files_properties(${vrx_firmware_dir}/transition_blob.S PROPERTIES
                              OBJECT_DEPENDS ${vrx_transition_path})
  list(APPEND vrx_blob_sources ${vrx_firmware_dir}/transition_blob.S)
  set(vrx_transition_declaration "extern const uint8_t vrx_transition_image_begin[];
extern const uint64_t vrx_transition_image_size;")
  set(vrx_transition_body "return {vrx_transition_image_begin, static_cast<std::size_t>(vrx_transition_image_size)};")
else()
  set(vrx_transition_declaration "")
  set(vrx_transition_body "return {};  // a direct upgrade: no transition image")
endif()

if(VRX_FIRMWARE_IMAGE)
  set(vrx_firmware_is_stand_in false)
else()
  set(vrx_firmware_is_stand_in true)
endif()

file(CONFIGURE OUTPUT ${vrx_firmware_dir}/firmware_blob.cpp CONTENT [=[
// Generated by cmake/FirmwareImage.cmake; do not edit.
#include <cstddef>
#include <cstdint>

#include "platform/firmware_blob.h"

extern "C" {
extern const uint8_t vrx_firmware_image_begin[];
extern const uint64_t vrx_firmware_image_size;
extern const char vrx_firmware_image_sha256[];
${vrx_transition_declaration}
}

namespace vrx::platform {

std::span<const uint8_t> EmbeddedFirmware() {
  return {vrx_firmware_image_begin, static_cast<std::size_t>(vrx_firmware_image_size)};
}

std::span<const uint8_t> EmbeddedTransitionImage() {
  ${vrx_transition_body}
}

std::string_view EmbeddedFirmwareSha256() {
  return vrx_firmware_image_sha256;
}

bool EmbeddedFirmwareIsStandIn() {
  return ${vrx_firmware_is_stand_in};
}

}  // namespace vrx::platform
]=])

add_library(vrx_firmware_blob STATIC ${vrx_blob_sources})
target_include_directories(vrx_firmware_blob PRIVATE ${PROJECT_SOURCE_DIR}/src)
set_target_properties(vrx_firmware_blob PROPERTIES VRX_EMBEDDED_IMAGE_PATH ${vrx_firmware_path})
set_property(GLOBAL PROPERTY VRX_EMBEDDED_IMAGE_PATH ${vrx_firmware_path})
vrx_warnings(vrx_firmware_blob)

add_library(vrx_firmware_image_path INTERFACE)
target_compile_definitions(vrx_firmware_image_path INTERFACE
                           "VRX_EMBEDDED_IMAGE_PATH=\"${vrx_firmware_path}\"")
