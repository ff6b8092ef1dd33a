#pragma once

#include <QImage>
#include <QQuickImageProvider>
#include <QSize>
#include <QString>

namespace kiv {

// Decodes one of the client's own PNG resources, scaled down to fit `fit` when it is valid (aspect
// kept). The format is named and not guessed: a guess makes Qt load every installed image-format
// plugin (SVG, JPEG, GIF, ICO) to probe the file, about a megabyte for formats the client never
// shows. A null image when the file is missing or not a PNG.
QImage loadBundledPng(const QString& path, QSize fit = {});

// "image://kiv/<path>.png": a PNG under the client's ":/kiv/" resources, through loadBundledPng,
// at the size the item asks for. Other names give a null image.
class BundledImageProvider : public QQuickImageProvider {
 public:
  BundledImageProvider();
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace kiv
