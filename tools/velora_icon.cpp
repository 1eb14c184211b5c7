// velora-icon: writes the window's icon pictures (app/Pictures.cpp) as a Windows icon file, for
// velora.exe's resources. Run by the build.
//   velora-icon OUTPUT.ico
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

#include "app/Pictures.h"

namespace {

void Put16(std::vector<std::uint8_t>& out, unsigned value) {
  out.push_back(std::uint8_t(value & 0xFF));
  out.push_back(std::uint8_t((value >> 8) & 0xFF));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// One picture as an icon image: a bitmap header of twice the height (colour, then mask), the
// rows bottom up in blue, green, red and straight alpha, then an all-clear mask.
std::vector<std::uint8_t> IconImage(const velora::TRgbaImage& picture) {
  const auto width = std::uint32_t(picture.Width);
  const auto height = std::uint32_t(picture.Height);
  const std::uint32_t maskRow = ((width + 31) / 32) * 4;
  std::vector<std::uint8_t> out;
  Put32(out, 40);
  Put32(out, width);
  Put32(out, height * 2);
  Put16(out, 1);   // planes
  Put16(out, 32);  // bits per pixel
  Put32(out, 0);   // no compression
  Put32(out, width * height * 4 + maskRow * height);
  for (int i = 0; i < 4; ++i) Put32(out, 0);
  for (std::uint32_t row = height; row-- > 0;) {
    for (std::uint32_t column = 0; column < width; ++column) {
      const std::uint8_t* pixel = picture.Pixels + 4 * (row * width + column);
      const unsigned alpha = pixel[3];
      // The pictures are premultiplied; icon files are not.
      for (int channel : {2, 1, 0}) {
        const unsigned value = pixel[channel];
        out.push_back(alpha == 0 || alpha == 255
                          ? std::uint8_t(value)
                          : std::uint8_t(std::min(255u, (value * 255u + alpha / 2) / alpha)));
      }
      out.push_back(std::uint8_t(alpha));
    }
  }
  out.insert(out.end(), std::size_t(maskRow) * height, 0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velora-icon OUTPUT.ico\n");
    return 2;
  }
  const std::vector<velora::TRgbaImage> pictures = velora::WindowIcon();
  std::vector<std::vector<std::uint8_t>> images;
  for (const auto& picture : pictures) images.push_back(IconImage(picture));

  std::vector<std::uint8_t> file;
  Put16(file, 0);
  Put16(file, 1);  // an icon
  Put16(file, unsigned(images.size()));
  std::uint32_t offset = std::uint32_t(6 + 16 * images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& picture = pictures[i];
    file.push_back(std::uint8_t(picture.Width >= 256 ? 0 : picture.Width));
    file.push_back(std::uint8_t(picture.Height >= 256 ? 0 : picture.Height));
    file.push_back(0);  // no palette
    file.push_back(0);
    Put16(file, 1);
    Put16(file, 32);
    Put32(file, std::uint32_t(images[i].size()));
    Put32(file, offset);
    offset += std::uint32_t(images[i].size());
  }
  for (const auto& image : images) file.insert(file.end(), image.begin(), image.end());

  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  return out ? 0 : 1;
}
