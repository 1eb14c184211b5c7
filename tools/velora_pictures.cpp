// velora-pictures: draws the program's pictures (the Donate button and the window icon) and
// writes them as pixel data to the file given, app/Pictures.cpp, which every toolkit shows.
//   velora-pictures app/Pictures.cpp
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

const QColor Navy(0x00, 0x00, 0x80);
const QColor Yellow(0xFF, 0xFF, 0x00);

QFont SansSerif(int pixelSize) {
  QFont font;
  font.setFamilies({"MS Sans Serif", "Microsoft Sans Serif", "Arial", "Liberation Sans",
                    "Nimbus Sans", "Helvetica", "DejaVu Sans"});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixelSize);
  return font;
}

QImage Blank(int width, int height) {
  QImage picture(width, height, QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::transparent);
  return picture;
}

QImage DonatePicture() {
  QImage picture = Blank(93, 27);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF body(0.5, 0.5, 92, 26);
  QLinearGradient fill(body.topLeft(), body.bottomLeft());
  fill.setColorAt(0.0, QColor(0xFF, 0xD2, 0x6E));
  fill.setColorAt(0.5, QColor(0xFF, 0xA8, 0x1C));
  fill.setColorAt(1.0, QColor(0xF0, 0x8A, 0x00));
  painter.setPen(QPen(QColor(0xB8, 0x62, 0x00), 1));
  painter.setBrush(fill);
  painter.drawRoundedRect(body, 12, 12);
  QFont font = SansSerif(15);
  font.setBold(true);
  font.setItalic(true);
  painter.setFont(font);
  painter.setPen(QColor(0x1A, 0x2A, 0x6C));
  painter.drawText(picture.rect(), Qt::AlignCenter, QStringLiteral("Donate"));
  return picture;
}

QImage WindowIcon(int size) {
  QImage picture = Blank(size, size);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 32.0, size / 32.0);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Navy);
  painter.drawRoundedRect(QRectF(0, 0, 32, 32), 6, 6);
  painter.setBrush(Qt::white);
  for (int key = 0; key < 3; ++key) painter.drawRect(QRectF(5 + key * 8, 14, 7, 14));
  painter.setBrush(Qt::black);
  painter.drawRect(QRectF(10.5, 14, 4, 8));
  painter.drawRect(QRectF(18.5, 14, 4, 8));
  painter.setBrush(Yellow);
  QPainterPath arrow;
  arrow.moveTo(16, 12);
  arrow.lineTo(9, 4);
  arrow.lineTo(13.5, 4);
  arrow.lineTo(13.5, 1.5);
  arrow.lineTo(18.5, 1.5);
  arrow.lineTo(18.5, 4);
  arrow.lineTo(23, 4);
  arrow.closeSubpath();
  painter.drawPath(arrow);
  return picture;
}

// The pixels as a C++ array named `name`, red, green, blue, alpha (premultiplied).
std::string PixelArray(const std::string& name, const QImage& image) {
  const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
  std::string text = "constexpr std::uint8_t " + name + "[" +
                     std::to_string(rgba.width() * rgba.height() * 4) + "] = {";
  int column = 0;
  for (int y = 0; y < rgba.height(); ++y) {
    const uchar* line = rgba.constScanLine(y);
    for (int x = 0; x < rgba.width() * 4; ++x) {
      if (column % 16 == 0) text += "\n   ";
      text += " " + std::to_string(line[x]) + ",";
      ++column;
    }
  }
  return text + "\n};\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velora-pictures OUTPUT.cpp\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  const int iconSizes[] = {16, 32, 48};
  std::string text =
      "// Made by tools/velora-pictures; do not edit, change the drawing there and run it again.\n"
      "#include \"app/Pictures.h\"\n\n#include <cstdint>\n\nnamespace velora {\n\nnamespace {\n\n"
      "// clang-format off\n";
  text += PixelArray("Donate", DonatePicture());
  for (int size : iconSizes) text += PixelArray("Icon" + std::to_string(size), WindowIcon(size));
  text += "// clang-format on\n\n}  // namespace\n\n";
  text += "TRgbaImage DonatePicture() {\n  return {93, 27, Donate};\n}\n\n";
  text += "std::vector<TRgbaImage> WindowIcon() {\n  return {";
  for (int size : iconSizes) {
    if (size != iconSizes[0]) text += ", ";
    text += "{" + std::to_string(size) + ", " + std::to_string(size) + ", Icon" +
            std::to_string(size) + "}";
  }
  text += "};\n}\n\n}  // namespace velora\n";
  std::ofstream out(argv[1], std::ios::binary);
  out << text;
  return out ? 0 : 1;
}
