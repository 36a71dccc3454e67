// Build-machine tool of the msi target: prints the model an image is for, as the program's
// model table names it, and the image's firmware version, one a line.
//   image_model <image>
#include <cstdio>
#include <cstring>
#include <span>

#include "app/model_table.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: image_model <image>\n");
    return 2;
  }
  std::FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "image_model: cannot open %s\n", argv[1]);
    return 1;
  }
  uint8_t header[vrx::kFirmwareHeaderSize] = {};
  const std::size_t read = std::fread(header, 1, sizeof header, file);
  std::fclose(file);
  // The version text ends inside the header: the build checked that before embedding it.
  constexpr std::size_t kVersionOffset = 92;
  if (read != sizeof header ||
      std::memchr(header + kVersionOffset, 0, sizeof header - kVersionOffset) == nullptr) {
    std::fprintf(stderr, "image_model: %s has no whole header\n", argv[1]);
    return 1;
  }
  const vrx::app::ModelIdentity model =
      vrx::app::IdentifyModel(std::span<const uint8_t, vrx::kFirmwareHeaderSize>(header));
  std::printf("%s\n%s\n", model.displayName,
              reinterpret_cast<const char*>(header + kVersionOffset));
  return 0;
}
