// Writes the stand-in firmware image that the build embeds when no real image is configured:
// a header that names the VRX-0712 model and version 3.1.5, then deterministic filler, so that
// every build of the same source carries the same bytes.
//
// Usage: make-standin-image <output-file>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kImageSize = 710623;
constexpr std::size_t kHeaderSize = 128;
constexpr std::size_t kVersionOffset = 92;
constexpr char kModelTag[] = "vrx0712";
constexpr char kVersion[] = "3.1.5";

std::vector<uint8_t> MakeImage() {
  std::vector<uint8_t> image(kImageSize, 0);
  std::memcpy(image.data(), kModelTag, sizeof kModelTag - 1);
  std::memcpy(image.data() + kVersionOffset, kVersion, sizeof kVersion - 1);
  // xorshift32 with a fixed seed: cheap, deterministic, and no long runs of equal bytes, so a
  // transfer that drops or repeats a block shows up when the bytes are compared.
  uint32_t state = 0x56525830u;
  for (std::size_t i = kHeaderSize; i < image.size(); ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    image[i] = static_cast<uint8_t>(state >> 24);
  }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output-file>\n", argc > 0 ? argv[0] : "make-standin-image");
    return 2;
  }
  std::vector<uint8_t> image = MakeImage();
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  bool ok = std::fwrite(image.data(), 1, image.size(), out) == image.size();
  ok = std::fclose(out) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "%s: write failed\n", argv[1]);
    std::remove(argv[1]);
    return 1;
  }
  return 0;
}
