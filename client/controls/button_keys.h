#pragma once

#include <QObject>

class QQuickWindow;

namespace kiv {

// Return and Enter press the focused button as Space does: Qt Quick's buttons, switches and
// delegates answer Space only, and a keyboard user expects both. Fields and other items keep the
// keys (a code field's Return still submits it). One per window, owned by it.
class ButtonKeys : public QObject {
  Q_OBJECT
 public:
  static void install(QQuickWindow* window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit ButtonKeys(QQuickWindow* window);
  QQuickWindow* window_;
};

}  // namespace kiv
