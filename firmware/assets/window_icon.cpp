// vantrel-window-icon OUT.jpg: draws the updater's window icon and writes it as the carried
// JPEG: 1920 × 1920 pixels, baseline (SOF0), three colour components, exactly 74573 bytes.
// The artwork is shapes and gradients only (no text, so no font enters it), encoded by Qt's
// JPEG writer at the highest quality that fits; the rest up to the exact size is filled with
// JPEG comment (COM) segments after the JFIF header. window_icon.jpg in this folder was made
// with Qt 6.4.2 and libjpeg-turbo 2.1.5; other versions may pick other bytes of the same form.
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRadialGradient>
#include <QtMath>

#include <cstdio>
#include <optional>

namespace {

constexpr int side = 1920;
constexpr qsizetype target_size = 74573;
// A COM segment: marker FF FE, a two-byte length that counts itself, then the payload.
constexpr qsizetype com_overhead = 4;
constexpr qsizetype com_max_payload = 65533;

QImage draw_artwork() {
  QImage image(side, side, QImage::Format_RGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);

  QRadialGradient sky(side * 0.5, side * 0.38, side * 0.75);
  sky.setColorAt(0.0, QColor(0x24, 0x3B, 0x5E));
  sky.setColorAt(1.0, QColor(0x0B, 0x12, 0x1E));
  p.fillRect(image.rect(), sky);

  // A ring, the synth's big encoder knob.
  const QPointF centre(side * 0.5, side * 0.5);
  QPen ring(QColor(0xE8, 0xEC, 0xF2), side * 0.035);
  p.setPen(ring);
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(centre, side * 0.38, side * 0.38);

  // A waveform through the knob: two periods of a sine.
  QPainterPath wave;
  const double left = side * 0.18;
  const double width = side * 0.64;
  const double amplitude = side * 0.13;
  constexpr int steps = 960;
  for (int i = 0; i <= steps; ++i) {
    const double u = static_cast<double>(i) / steps;
    const QPointF point(left + u * width, centre.y() - amplitude * qSin(u * 2.0 * M_PI * 2.0));
    if (i == 0) {
      wave.moveTo(point);
    } else {
      wave.lineTo(point);
    }
  }
  QLinearGradient stroke(left, 0, left + width, 0);
  stroke.setColorAt(0.0, QColor(0xFF, 0xB3, 0x47));
  stroke.setColorAt(1.0, QColor(0xF0, 0x4E, 0x8C));
  QPen wave_pen(QBrush(stroke), side * 0.045, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(wave_pen);
  p.drawPath(wave);

  // The knob's pointer dot.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xFF, 0xB3, 0x47));
  p.drawEllipse(QPointF(centre.x(), centre.y() - side * 0.30), side * 0.03, side * 0.03);
  p.end();
  return image;
}

std::optional<QByteArray> encode(const QImage& image, int quality) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(quality);
  writer.setOptimizedWrite(false);   // standard Huffman tables
  writer.setProgressiveScanWrite(false);  // baseline
  if (!writer.write(image)) return std::nullopt;
  return bytes;
}

// Inserts COM segments after the JFIF APP0 segment until the file is `target_size` long.
QByteArray pad_to_target(QByteArray jpeg) {
  const auto u8 = [&](qsizetype i) { return static_cast<unsigned char>(jpeg[i]); };
  qsizetype at = 2;  // after SOI
  if (u8(2) == 0xFF && u8(3) == 0xE0) at = 4 + ((u8(4) << 8) | u8(5));
  qsizetype missing = target_size - jpeg.size();
  QByteArray segments;
  static constexpr char note[] = "Vantrel Firmware Update window icon. ";
  while (missing > 0) {
    // Never leave less than a whole empty segment for the next round.
    qsizetype payload = qMin(missing - com_overhead, com_max_payload);
    if (missing - com_overhead - payload > 0 && missing - com_overhead - payload < com_overhead) {
      payload -= com_overhead;
    }
    const qsizetype length = payload + 2;
    segments.append(char(0xFF)).append(char(0xFE));
    segments.append(static_cast<char>(length >> 8)).append(static_cast<char>(length & 0xFF));
    for (qsizetype i = 0; i < payload; ++i) segments.append(note[i % static_cast<qsizetype>(sizeof note - 1)]);
    missing -= payload + com_overhead;
  }
  jpeg.insert(at, segments);
  return jpeg;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vantrel-window-icon OUT.jpg\n", stderr);
    return 2;
  }
  const QImage image = draw_artwork();
  for (int quality = 100; quality > 0; --quality) {
    auto jpeg = encode(image, quality);
    if (!jpeg) {
      std::fputs("vantrel-window-icon: Qt has no JPEG writer\n", stderr);
      return 1;
    }
    if (jpeg->size() != target_size && jpeg->size() > target_size - com_overhead) continue;
    const QByteArray icon = pad_to_target(*jpeg);
    QFile out(QString::fromLocal8Bit(argv[1]));
    if (!out.open(QIODevice::WriteOnly) || out.write(icon) != icon.size()) {
      std::fprintf(stderr, "vantrel-window-icon: cannot write %s\n", argv[1]);
      return 1;
    }
    std::printf("quality %d: %lld bytes of image data, %lld bytes in all\n", quality,
                static_cast<long long>(jpeg->size()), static_cast<long long>(icon.size()));
    return 0;
  }
  std::fputs("vantrel-window-icon: no quality fits\n", stderr);
  return 1;
}
