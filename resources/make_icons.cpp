// Draws the program's icons and writes them as 32 x 32, 16-colour .ico files:
//   adapter.ico  (106)  a grey adapter box with a green light
//   phone.ico    (286)  a black desk telephone with a green display and a keypad
//   app.ico            the program's own icon: the adapter with an upward arrow
//
// Usage: make_icons <output-directory>
//
// A host tool of the Windows build: the pictures are drawn with a few shapes here instead of
// being kept as binary files, so that a change to them shows in a diff.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 32;
constexpr int kTransparent = -1;

// The 16 colours of the classic VGA palette, as 0xRRGGBB.
constexpr std::array<uint32_t, 16> kPalette{
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
    0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
enum Colour {
  kBlack = 0,
  kDarkGreen = 2,
  kLightGrey = 7,
  kDarkGrey = 8,
  kGreen = 10,
  kYellow = 11,
  kWhite = 15,
};

class Picture {
 public:
  Picture() { pixels_.fill(kTransparent); }

  void Set(int x, int y, int colour) {
    if (x >= 0 && x < kSize && y >= 0 && y < kSize)
      pixels_[y * kSize + x] = colour;
  }
  int At(int x, int y) const { return pixels_[y * kSize + x]; }

  // Inclusive corners.
  void Fill(int x0, int y0, int x1, int y1, int colour) {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x)
        Set(x, y, colour);
  }
  void Frame(int x0, int y0, int x1, int y1, int colour) {
    for (int x = x0; x <= x1; ++x)
      Set(x, y0, colour), Set(x, y1, colour);
    for (int y = y0; y <= y1; ++y)
      Set(x0, y, colour), Set(x1, y, colour);
  }

 private:
  std::array<int, kSize * kSize> pixels_;
};

Picture Adapter() {
  Picture p;
  // Two cables leaving the back of the box.
  p.Fill(9, 4, 10, 10, kDarkGrey);
  p.Fill(20, 6, 21, 10, kBlack);
  // The box: light grey top, darker front, black outline with clipped corners.
  p.Fill(3, 11, 28, 17, kLightGrey);
  p.Fill(3, 18, 28, 24, kDarkGrey);
  p.Fill(4, 12, 27, 12, kWhite);
  p.Frame(2, 10, 29, 25, kBlack);
  p.Set(2, 10, kTransparent), p.Set(29, 10, kTransparent);
  p.Set(2, 25, kTransparent), p.Set(29, 25, kTransparent);
  // Feet.
  p.Fill(5, 26, 7, 27, kBlack);
  p.Fill(24, 26, 26, 27, kBlack);
  // The green light and two dark ones on the front.
  p.Fill(6, 20, 8, 22, kGreen);
  p.Frame(5, 19, 9, 23, kDarkGreen);
  p.Fill(13, 21, 14, 22, kBlack);
  p.Fill(18, 21, 19, 22, kBlack);
  return p;
}

Picture Phone() {
  Picture p;
  // The handset lying on top, its two ends hanging down to the cradle.
  p.Fill(5, 3, 26, 6, kBlack);
  p.Fill(3, 5, 9, 9, kBlack);
  p.Fill(22, 5, 28, 9, kBlack);
  p.Fill(7, 4, 24, 4, kDarkGrey);  // a highlight along the handset
  // The body widens towards the desk.
  for (int y = 10; y <= 29; ++y) {
    int grow = (y - 10) / 4;
    p.Fill(6 - grow, y, 25 + grow, y, kBlack);
  }
  // The green display.
  p.Fill(10, 12, 21, 16, kGreen);
  p.Frame(9, 11, 22, 17, kDarkGreen);
  // A keypad of 3 x 4 keys.
  for (int row = 0; row < 4; ++row)
    for (int column = 0; column < 3; ++column) {
      int x = 10 + column * 4;
      int y = 19 + row * 3;
      p.Fill(x, y, x + 2, y + 1, kLightGrey);
    }
  return p;
}

Picture Application() {
  Picture p = Adapter();
  // A yellow arrow pointing up out of the box: the upgrade.
  for (int y = 1; y <= 7; ++y) {
    int half = y - 1;
    p.Fill(16 - half, y, 15 + half, y, kYellow);
  }
  p.Fill(13, 8, 18, 16, kYellow);
  for (int y = 1; y <= 16; ++y) {
    // Outline the arrow in black so that it stands out from the box.
    for (int x = 0; x < kSize; ++x) {
      if (p.At(x, y) != kYellow)
        continue;
      for (int dx = -1; dx <= 1; ++dx) {
        int nx = x + dx;
        if (nx >= 0 && nx < kSize && p.At(nx, y) != kYellow && y < 10)
          p.Set(nx, y, kBlack);
      }
    }
  }
  return p;
}

void PutLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// One image per file: ICONDIR, one ICONDIRENTRY, then the DIB: BITMAPINFOHEADER (twice the
// height, for the colour bits and the mask), the palette, 4-bit colour rows and the 1-bit
// transparency mask, both bottom-up.
std::vector<uint8_t> EncodeIcon(const Picture& picture) {
  constexpr uint32_t kHeaderSize = 40;
  constexpr uint32_t kPaletteSize = 16 * 4;
  constexpr uint32_t kColourRowBytes = kSize / 2;  // 4 bits a pixel; already a multiple of 4
  constexpr uint32_t kMaskRowBytes = kSize / 8;    // 1 bit a pixel; already a multiple of 4
  constexpr uint32_t kImageSize =
      kHeaderSize + kPaletteSize + (kColourRowBytes + kMaskRowBytes) * kSize;
  constexpr uint32_t kImageOffset = 6 + 16;

  std::vector<uint8_t> out;
  PutLe(out, 0, 2);  // reserved
  PutLe(out, 1, 2);  // an icon
  PutLe(out, 1, 2);  // one image
  out.push_back(kSize);
  out.push_back(kSize);
  out.push_back(16);  // colours
  out.push_back(0);
  PutLe(out, 1, 2);  // planes
  PutLe(out, 4, 2);  // bits a pixel
  PutLe(out, kImageSize, 4);
  PutLe(out, kImageOffset, 4);

  PutLe(out, kHeaderSize, 4);
  PutLe(out, kSize, 4);
  PutLe(out, kSize * 2, 4);
  PutLe(out, 1, 2);
  PutLe(out, 4, 2);
  PutLe(out, 0, 4);  // uncompressed
  PutLe(out, (kColourRowBytes + kMaskRowBytes) * kSize, 4);
  PutLe(out, 0, 4);
  PutLe(out, 0, 4);
  PutLe(out, 16, 4);
  PutLe(out, 0, 4);
  for (uint32_t rgb : kPalette) {
    out.push_back(static_cast<uint8_t>(rgb));        // blue
    out.push_back(static_cast<uint8_t>(rgb >> 8));   // green
    out.push_back(static_cast<uint8_t>(rgb >> 16));  // red
    out.push_back(0);
  }
  for (int y = kSize - 1; y >= 0; --y) {
    for (int x = 0; x < kSize; x += 2) {
      auto index = [&](int px) {
        int c = picture.At(px, y);
        return static_cast<uint8_t>(c == kTransparent ? 0 : c);
      };
      out.push_back(static_cast<uint8_t>(index(x) << 4 | index(x + 1)));
    }
  }
  for (int y = kSize - 1; y >= 0; --y) {
    for (int x = 0; x < kSize; x += 8) {
      uint8_t bits = 0;
      for (int bit = 0; bit < 8; ++bit)
        if (picture.At(x + bit, y) == kTransparent)
          bits |= static_cast<uint8_t>(0x80 >> bit);
      out.push_back(bits);
    }
  }
  return out;
}

bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  ok = std::fclose(file) == 0 && ok;
  if (!ok)
    std::fprintf(stderr, "%s: write failed\n", path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output-directory>\n", argc > 0 ? argv[0] : "make_icons");
    return 2;
  }
  std::string dir = argv[1];
  bool ok = Write(dir + "/adapter.ico", EncodeIcon(Adapter()));
  ok = Write(dir + "/phone.ico", EncodeIcon(Phone())) && ok;
  ok = Write(dir + "/app.ico", EncodeIcon(Application())) && ok;
  return ok ? 0 : 1;
}
