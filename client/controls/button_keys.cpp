#include "controls/button_keys.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>

namespace kiv {

namespace {
bool isReturn(const QKeyEvent* key) {
  return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
         (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}
}  // namespace

ButtonKeys::ButtonKeys(QQuickWindow* window) : QObject(window), window_(window) {}

void ButtonKeys::install(QQuickWindow* window) {
  if (!window || window->findChild<ButtonKeys*>(QString(), Qt::FindDirectChildrenOnly)) return;
  window->installEventFilter(new ButtonKeys(window));
}

bool ButtonKeys::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_ || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease))
    return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  if (!isReturn(key)) return false;
  QQuickItem* item = window_->activeFocusItem();
  if (!item || !item->inherits("QQuickAbstractButton") || !item->isEnabled() || !item->isVisible()) return false;
  // The whole press at the key's press, as the button's own Space gives it (checkable ones toggle);
  // a held key does not repeat it, and its release has nothing left to do.
  if (event->type() == QEvent::KeyPress && !key->isAutoRepeat()) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(window_, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(window_, &release);
  }
  return true;
}

}  // namespace kiv
