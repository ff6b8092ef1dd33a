#include "controls/bundled_images.h"

#include <QFile>
#include <QImageReader>

namespace kiv {

namespace {
// Letters, digits, "_", "-" and "/" between names, ending in ".png": nothing outside ":/kiv/".
bool validName(const QString& id) {
  if (id.isEmpty() || id.size() > 200 || !id.endsWith(QLatin1String(".png")) || id.startsWith(QLatin1Char('/')))
    return false;
  for (const QString& part : id.chopped(4).split(QLatin1Char('/'))) {
    if (part.isEmpty()) return false;
    for (const QChar c : part)
      if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('_') && c != QLatin1Char('-')) return false;
  }
  return true;
}
}  // namespace

QImage loadBundledPng(const QString& path, QSize fit) {
  if (!QFile::exists(path)) return {};
  QImageReader reader(path, "png");
  reader.setAutoDetectImageFormat(false);
  if (fit.isValid() && !fit.isEmpty()) {
    const QSize full = reader.size();
    const QSize scaled = full.scaled(fit, Qt::KeepAspectRatio);
    // Only down: a larger picture would hold no more detail, only more memory.
    if (full.isValid() && !scaled.isEmpty() && scaled.width() < full.width()) reader.setScaledSize(scaled);
  }
  return reader.read();
}

BundledImageProvider::BundledImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage BundledImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  QImage image;
  if (validName(id)) {
    // One side given (the other 0) keeps the aspect: the missing side is taken as unbounded.
    QSize fit = requestedSize;
    if (fit.width() > 0 && fit.height() <= 0) fit.setHeight(1 << 20);
    if (fit.height() > 0 && fit.width() <= 0) fit.setWidth(1 << 20);
    image = loadBundledPng(QStringLiteral(":/kiv/") + id, fit);
  }
  if (size) *size = image.size();
  return image;
}

}  // namespace kiv
