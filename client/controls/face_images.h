#pragma once

#include <QImage>
#include <QQuickImageProvider>
#include <QString>
#include <mutex>

namespace kiv {

// The connect button's face: the application icon, round, in one of three renderings.
enum class FaceStyle { color, dimmed, grey };

// Scales the icon to size x size, clears everything outside the inscribed circle and applies the
// style: colour unchanged; dimmed with red, green and blue halved (the button adds opacity 0.6);
// greyscale with luminance weights 0.2126, 0.7152, 0.0722 (the button adds opacity 0.4).
QImage connectButtonFace(const QImage& icon, int size, FaceStyle style);

// "image://kivface/color", "/dimmed", "/grey" from the bundled icon.png.
class FaceImageProvider : public QQuickImageProvider {
 public:
  FaceImageProvider();
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

 private:
  std::once_flag iconLoaded_;  // requests may come from the image reader thread
  QImage icon_;
};

}  // namespace kiv
