/*
 * Draws the round connect button picture in one of three styles. The provider decodes the icon
 * once and keeps it; each request then scales it into a new square image, clips it to a circle
 * and, unless the style is color, rewrites the pixels.
 */
#include "controls/face_images.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "controls/bundled_images.h"

namespace kiv {

QImage connectButtonFace(const QImage& icon, int size, FaceStyle style) {
  size = std::clamp(size, 1, 2048);
  QImage out(size, size, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  {
    // The block ends the painter before the loop below writes to the same image directly.
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, size, size));
    p.setClipPath(circle);
    p.drawImage(QRect(0, 0, size, size), icon);
  }
  if (style == FaceStyle::color) return out;
  for (int y = 0; y < size; ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < size; ++x) {
      const QRgb px = line[x];
      const int r = qRed(px), g = qGreen(px), b = qBlue(px), a = qAlpha(px);
      if (style == FaceStyle::dimmed) {
        line[x] = qRgba(r / 2, g / 2, b / 2, a);
      } else {
        // The weights sum to 1, so white stays 255 and pure opaque red becomes 54.
        const int l = static_cast<int>(std::lround(0.2126 * r + 0.7152 * g + 0.0722 * b));
        const int v = std::min(l, a);  // premultiplied: a channel never exceeds alpha
        line[x] = qRgba(v, v, v, a);
      }
    }
  }
  return out;
}

FaceImageProvider::FaceImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage FaceImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  // An unknown id falls through to grey.
  const FaceStyle style = id == QLatin1String("color")    ? FaceStyle::color
                          : id == QLatin1String("dimmed") ? FaceStyle::dimmed
                                                          : FaceStyle::grey;
  // Decoded at the first request: only the home route shows it, and not in the first frame.
  std::call_once(iconLoaded_, [this] { icon_ = loadBundledPng(QStringLiteral(":/kiv/assets/icon.png")); });
  // The longer side wins: 120x80 gives a 120 square. A valid 0x0 gives 0, which connectButtonFace
  // raises to 1.
  const int side = requestedSize.isValid() ? std::max(requestedSize.width(), requestedSize.height()) : 180;
  QImage image = connectButtonFace(icon_, side, style);
  if (size) *size = image.size();
  return image;
}

}  // namespace kiv
