#pragma once

#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace kiv {

// The glyph `white` (white on transparent) in `color`: each pixel keeps its coverage and takes the
// colour. A null image stays null.
QImage tintGlyph(const QImage& white, const QColor& color);

// The bundled glyph ":/kiv/images/icons/<name>.png" in `color` at `pixels` x `pixels` (0: the
// glyph's own size), decoded, scaled and tinted once per name, colour and size for the whole
// process. A name outside [a-z_] or without a glyph gives a null image.
QImage tintedIconImage(const QString& name, const QColor& color, int pixels = 0);

// A monochrome icon of the bundled set drawn in one of the client's colours (the image sets ship
// white glyphs, and Qt 6.4's base modules have no colour-overlay effect). It draws one texture,
// made from a cached image when its name, colour or size change.
class TintedIcon : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  // Whether the name has a glyph (a missing one draws nothing).
  Q_PROPERTY(bool valid READ valid NOTIFY nameChanged)

 public:
  explicit TintedIcon(QQuickItem* parent = nullptr);

  QString name() const { return name_; }
  void setName(const QString& name);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  bool valid() const { return !tintedIconImage(name_, Qt::white).isNull(); }

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 signals:
  void nameChanged();
  void colorChanged();

 private:
  QString name_;
  QColor color_ = Qt::white;
};

}  // namespace kiv
