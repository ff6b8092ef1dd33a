#include "tinted_icon.h"

#include <QHash>
#include <QMutex>
#include <QPainter>
#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <QSGTexture>
#include <algorithm>
#include <cmath>
#include <memory>

#include "controls/bundled_images.h"

namespace kiv {

QImage tintGlyph(const QImage& white, const QColor& color) {
  if (white.isNull()) return {};
  QImage out = white.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter p(&out);
  // Keeps the glyph's coverage (alpha) and replaces its colour; the colour's own alpha multiplies in.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(out.rect(), color);
  return out;
}

QImage tintedIconImage(const QString& name, const QColor& color, int pixels) {
  const bool validName = !name.isEmpty() && name.size() <= 40 &&
                         std::all_of(name.begin(), name.end(), [](QChar c) { return (c >= u'a' && c <= u'z') || c == u'_'; });
  if (!validName || !color.isValid() || pixels < 0 || pixels > 1024) return {};
  // Few names, theme colours and sizes: the cache stays small. The scene graph may ask from its
  // render thread.
  static QMutex mutex;
  static QHash<QString, QImage> glyphs;
  static QHash<QString, QImage> tinted;
  const QString key = name + QLatin1Char('/') + color.name(QColor::HexArgb) + QLatin1Char('/') + QString::number(pixels);
  QMutexLocker lock(&mutex);
  auto found = tinted.constFind(key);
  if (found != tinted.constEnd()) return *found;
  auto glyph = glyphs.constFind(name);
  if (glyph == glyphs.constEnd())
    glyph = glyphs.insert(name, loadBundledPng(QStringLiteral(":/kiv/images/icons/") + name + QStringLiteral(".png")));
  QImage source = *glyph;
  if (!source.isNull() && pixels > 0 && source.width() != pixels)
    source = source.scaled(pixels, pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  const QImage image = tintGlyph(source, color);
  tinted.insert(key, image);
  return image;
}

namespace {
// A texture node that owns its texture and remembers what it shows.
struct IconNode : QSGSimpleTextureNode {
  std::unique_ptr<QSGTexture> texture;
  QString key;
};
}  // namespace

TintedIcon::TintedIcon(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents);
  setImplicitSize(24, 24);
}

void TintedIcon::setName(const QString& name) {
  if (name == name_) return;
  name_ = name;
  update();
  emit nameChanged();
}

void TintedIcon::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
  emit colorChanged();
}

void TintedIcon::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  if (newGeometry.size() != oldGeometry.size()) update();
}

QSGNode* TintedIcon::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* node = static_cast<IconNode*>(old);
  // Square glyphs, centred, rendered at the screen's pixel size so nothing is scaled on the GPU.
  const qreal side = std::min(width(), height());
  const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  const int pixels = static_cast<int>(std::lround(side * ratio));
  const QImage image = pixels > 0 ? tintedIconImage(name_, color_, pixels) : QImage();
  if (image.isNull() || !window()) {
    delete node;
    return nullptr;
  }
  if (!node) {
    node = new IconNode;
    node->setFiltering(QSGTexture::Linear);
  }
  const QString key = name_ + QLatin1Char('/') + color_.name(QColor::HexArgb) + QLatin1Char('/') + QString::number(pixels);
  if (node->key != key) {
    QSGTexture* texture = window()->createTextureFromImage(image);
    node->setTexture(texture);
    node->texture.reset(texture);  // the previous one goes once the node no longer refers to it
    node->key = key;
  }
  node->setRect(QRectF((width() - side) / 2, (height() - side) / 2, side, side));
  return node;
}

}  // namespace kiv
