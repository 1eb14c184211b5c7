// Colours, fonts and pictures of the form layer, in terms that every toolkit can draw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velora {

// 0x00BBGGRR for a colour of its own; 0xFF0000nn for the system's colour number nn, which the
// toolkit looks up in its own palette.
using TColor = std::uint32_t;

constexpr TColor clBlack = 0x000000;
constexpr TColor clNavy = 0x800000;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clWindow = 0xFF000005;
constexpr TColor clWindowText = 0xFF000008;
constexpr TColor clBtnFace = 0xFF00000F;

constexpr bool IsSystemColor(TColor color) {
  return (color & 0xFF000000u) == 0xFF000000u;
}
constexpr std::uint8_t RedOf(TColor color) {
  return static_cast<std::uint8_t>(color & 0xFF);
}
constexpr std::uint8_t GreenOf(TColor color) {
  return static_cast<std::uint8_t>((color >> 8) & 0xFF);
}
constexpr std::uint8_t BlueOf(TColor color) {
  return static_cast<std::uint8_t>((color >> 16) & 0xFF);
}

// Families are tried in order; the first the system has wins, else its sans-serif face.
struct TFont {
  std::vector<std::string> Families;
  int PixelSize = 11;  // character height
  TColor Color = clWindowText;
  bool Bold = false;
  bool Italic = false;

  bool operator==(const TFont&) const = default;
};

// A picture as Width x Height pixels, row by row from the top, four bytes each: red, green,
// blue and alpha, the colours premultiplied by alpha (as the toolkits blend them, so no
// rounding creeps in on the way). The pixels are not owned; they outlive every control that
// shows them (the program's pictures are constant data).
struct TRgbaImage {
  int Width = 0;
  int Height = 0;
  const std::uint8_t* Pixels = nullptr;

  bool Empty() const { return Width <= 0 || Height <= 0 || Pixels == nullptr; }
};

}  // namespace velora
