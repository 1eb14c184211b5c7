// velora-pictures: draws the program's pictures (the Donate button and the window icon) and
// writes them as pixel data into the folder given, app/pictures, from which the build makes
// the source that every toolkit shows them from.
//   QT_QPA_PLATFORM=offscreen velora-pictures app/pictures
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

// The window icon's background and arrow colours.
const QColor Navy(0x00, 0x00, 0x80);
const QColor Yellow(0xFF, 0xFF, 0x00);

QFont SansSerif(int pixelSize) {
  QFont font;
  // Families are tried in order, and the style hint picks some sans-serif face if none of them is
  // installed; the size is in pixels, so the text covers the same pixels on any screen.
  font.setFamilies({"MS Sans Serif", "Microsoft Sans Serif", "Arial", "Liberation Sans",
                    "Nimbus Sans", "Helvetica", "DejaVu Sans"});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixelSize);
  return font;
}

QImage Blank(int width, int height) {
  // Premultiplied and cleared to transparent, so whatever the shapes leave uncovered, such as the
  // rounded corners, is written as clear pixels.
  QImage picture(width, height, QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::transparent);
  return picture;
}

QImage DonatePicture() {
  QImage picture = Blank(93, 27);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset puts the one-pixel border on pixel centres: 0.5 to 92.5 across and 0.5 to
  // 26.5 down, inside the 93 by 27 picture.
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
  // Drawn on a 32-unit grid: at size 16 a unit is half a pixel, at 48 one and a half.
  painter.scale(size / 32.0, size / 32.0);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Navy);
  painter.drawRoundedRect(QRectF(0, 0, 32, 32), 6, 6);
  painter.setBrush(Qt::white);
  // White keys start at 5, 13 and 21, seven wide with one-unit gaps; the black keys, 4 wide from
  // 10.5 and 18.5, are centred on the gaps at 12.5 and 20.5.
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

// The pixels, row by row, red, green, blue and alpha (premultiplied), into `dir`/`name`.
bool WritePixels(const std::string& dir, const std::string& name, const QImage& image) {
  const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
  std::ofstream out(dir + "/" + name, std::ios::binary);
  // Only width times four bytes of each scan line are written, leaving out any padding at its end.
  for (int y = 0; y < rgba.height(); ++y)
    out.write(reinterpret_cast<const char*>(rgba.constScanLine(y)), rgba.width() * 4);
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velora-pictures FOLDER\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  // `written` gathers the results: each later write comes before `&& written`, so one failed file
  // does not stop the others from being written.
  bool written = WritePixels(argv[1], "donate-93x27.rgba", DonatePicture());
  for (int size : {16, 32, 48}) {
    const std::string side = std::to_string(size);
    written =
        WritePixels(argv[1], "icon-" + side + "x" + side + ".rgba", WindowIcon(size)) && written;
  }
  return written ? 0 : 1;
}
