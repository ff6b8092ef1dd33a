#include "automation/layout_check.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <limits>

namespace kiv {

namespace {

constexpr qreal kSlack = 1.0;  // sub-pixel rounding of layouts

bool isControl(const QQuickItem* item) {
  return item->inherits("QQuickAbstractButton") || item->inherits("QQuickTextInput") ||
         item->inherits("QQuickTextEdit") || item->inherits("QQuickComboBox") || item->inherits("QQuickSlider");
}

bool isText(const QQuickItem* item) { return item->inherits("QQuickText"); }

// A short name for a failure: the objectName, else the type and the text, with the nearest named ancestor.
QString describe(const QQuickItem* item) {
  QString own = item->objectName();
  if (own.isEmpty()) {
    own = QString::fromLatin1(item->metaObject()->className()).section(QLatin1Char('_'), 0, 0);
    const QString text = item->property("text").toString();
    if (!text.isEmpty()) own += QStringLiteral(" \"") + (text.size() > 40 ? text.left(40) + QStringLiteral("...") : text) + QLatin1Char('"');
  }
  for (const QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
    if (!p->objectName().isEmpty()) return own + QStringLiteral(" in ") + p->objectName();
  }
  return own;
}

struct Visible {
  QQuickItem* item;
  QRectF scene;    // the item's own box
  QRectF allowed;  // where it can be seen: the window, narrowed by clipping containers
};

// The region where `item` can be seen. Inside a list or other scrollable view the vertical bounds
// of the view and above it do not apply: scrolling brings the item in.
QRectF allowedRegion(QQuickWindow* w, const QQuickItem* item) {
  constexpr qreal far = std::numeric_limits<qreal>::max() / 4;
  QRectF allowed(0, 0, w->width(), w->height());
  bool scrolled = false;
  for (const QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
    const bool flickable = p->inherits("QQuickFlickable");
    if (p->clip()) {
      QRectF box = p->mapRectToScene(QRectF(0, 0, p->width(), p->height()));
      if (scrolled || flickable) box = QRectF(box.left(), -far, box.width(), 2 * far);
      allowed &= box;
    }
    if (flickable) scrolled = true;
  }
  if (scrolled) {
    allowed.setTop(-far);
    allowed.setBottom(far);
  }
  return allowed;
}

// A floating layer (a message bar raised above the page) covers what is under it on purpose.
bool floating(const QQuickItem* item) {
  for (const QQuickItem* p = item; p; p = p->parentItem())
    if (p->z() > 0) return true;
  return false;
}

bool within(const QRectF& inner, const QRectF& outer) {
  return inner.left() >= outer.left() - kSlack && inner.top() >= outer.top() - kSlack &&
         inner.right() <= outer.right() + kSlack && inner.bottom() <= outer.bottom() + kSlack;
}

void collect(QQuickWindow* w, QQuickItem* item, qreal opacity, QList<Visible>& texts, QList<Visible>& controls) {
  if (!item->isVisible()) return;
  opacity *= item->opacity();
  if (opacity <= 0.01) return;
  // A stack shows only its top page.
  QQuickItem* top = item->inherits("QQuickStackView")
                        ? qobject_cast<QQuickItem*>(item->property("currentItem").value<QObject*>())
                        : nullptr;
  if (isText(item) && !item->property("text").toString().isEmpty())
    texts << Visible{item, item->mapRectToScene(QRectF(0, 0, item->width(), item->height())), allowedRegion(w, item)};
  if (isControl(item) && item->isEnabled())
    controls << Visible{item, item->mapRectToScene(QRectF(0, 0, item->width(), item->height())), allowedRegion(w, item)};
  for (QQuickItem* child : item->childItems()) {
    if (top && child != top && !child->isAncestorOf(top)) continue;
    collect(w, child, opacity, texts, controls);
  }
}

}  // namespace

QStringList layoutProblems(QQuickWindow* w) {
  QStringList problems;
  if (!w || !w->contentItem()) return {QStringLiteral("no window")};
  QList<Visible> texts;
  QList<Visible> controls;
  collect(w, w->contentItem(), 1.0, texts, controls);

  for (const Visible& t : texts) {
    const bool elided = t.item->property("elide").toInt() != Qt::ElideNone;
    QRectF drawn = t.scene;
    if (!elided) {
      // Without an ellipsis the text draws past its box when it does not fit; with a line cap,
      // the lines past the cap are simply dropped.
      const qreal contentWidth = t.item->property("contentWidth").toReal();
      if (contentWidth > t.item->width() + kSlack) {
        problems << describe(t.item) + QStringLiteral(" is wider than its box and has no elide");
        continue;
      }
      if (t.item->property("truncated").toBool()) {
        problems << describe(t.item) + QStringLiteral(" is truncated without an elide");
        continue;
      }
    }
    if (!within(drawn, t.allowed)) {
      problems << describe(t.item) + QStringLiteral(" is cut off at the edge of its view");
      continue;
    }
    // A text that outgrows the control it labels runs under its neighbours.
    for (const QQuickItem* p = t.item->parentItem(); p; p = p->parentItem()) {
      if (p->inherits("QQuickFlickable") || p->inherits("QQuickScrollView")) break;  // scrolls into view
      if (!p->inherits("QQuickControl") || p->inherits("QQuickPage") || p->inherits("QQuickPane")) continue;
      if (!within(drawn, p->mapRectToScene(QRectF(0, 0, p->width(), p->height()))))
        problems << describe(t.item) + QStringLiteral(" runs out of its control");
      break;
    }
  }
  // Two texts drawn over each other.
  for (int i = 0; i < texts.size(); ++i) {
    for (int j = i + 1; j < texts.size(); ++j) {
      const QRectF overlap = (texts[i].scene & texts[i].allowed) & (texts[j].scene & texts[j].allowed);
      if (overlap.width() > 2 * kSlack && overlap.height() > 2 * kSlack && !texts[i].item->isAncestorOf(texts[j].item) &&
          !texts[j].item->isAncestorOf(texts[i].item) && floating(texts[i].item) == floating(texts[j].item))
        problems << describe(texts[i].item) + QStringLiteral(" and ") + describe(texts[j].item) +
                        QStringLiteral(" overlap");
    }
  }

  for (const Visible& c : controls) {
    if (!within(c.scene, c.allowed)) problems << describe(c.item) + QStringLiteral(" lies partly outside the window");
  }
  for (int i = 0; i < controls.size(); ++i) {
    for (int j = i + 1; j < controls.size(); ++j) {
      const Visible& a = controls[i];
      const Visible& b = controls[j];
      if (a.item->isAncestorOf(b.item) || b.item->isAncestorOf(a.item)) continue;
      // Only what can be seen of each can be pressed.
      const QRectF overlap = (a.scene & a.allowed) & (b.scene & b.allowed);
      if (overlap.width() > kSlack && overlap.height() > kSlack)
        problems << describe(a.item) + QStringLiteral(" and ") + describe(b.item) + QStringLiteral(" overlap");
    }
  }
  return problems;
}

}  // namespace kiv
