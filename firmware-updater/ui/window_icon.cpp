/*
 * Makes the window's icon from one embedded JPEG. On xcb the picture is read once at the largest
 * listed size and the smaller ones are scaled from it, while other platforms get the icon by path.
 */
#include "window_icon.hpp"

#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QString>

#include <algorithm>

namespace firmware_updater {
namespace {

const QString artwork(QStringLiteral(":/vantrel/window_icon.jpg"));

}  // namespace

QList<QSize> copied_window_icon_sizes() {
  return {QSize(16, 16), QSize(24, 24), QSize(32, 32), QSize(48, 48), QSize(64, 64), QSize(128, 128),
          QSize(256, 256)};
}

QIcon window_icon_for(QStringView platform) {
  if (platform != u"xcb") return QIcon(artwork);
  const QList<QSize> sizes = copied_window_icon_sizes();
  // Width alone decides because every listed size is square; here 256 × 256 wins.
  const QSize largest = *std::ranges::max_element(sizes, {}, &QSize::width);
  // The JPEG decoder scales while it decodes, so the full-size image never exists.
  QImageReader reader(artwork);
  reader.setScaledSize(largest);
  const QImage decoded = reader.read();
  // An unreadable picture falls back to the icon by path.
  if (decoded.isNull()) return QIcon(artwork);
  QIcon icon;
  for (const QSize& size : sizes) {
    icon.addPixmap(QPixmap::fromImage(
        size == largest ? decoded : decoded.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
  }
  return icon;
}

}  // namespace firmware_updater
