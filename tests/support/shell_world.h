// The application shell (KivVpnAppState) over a StateWorld: the shell makes the state object from
// the world's fakes and starts it; a start that fails or hangs fails the test with its error.
#pragma once

#include <QDeadlineTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "app.h"
#include "support/state_world.h"

namespace kiv::test {

class ShellWorld : public StateWorld {
 public:
  using BasicStateWorld::BasicStateWorld;
  ~ShellWorld() {
    if (root) root->dispose();
  }

  // The shell made and its state object initialised (within five seconds).
  KivVpnAppState& startShell() {
    root = std::make_unique<KivVpnAppState>(factory());
    root->initState();
    QDeadlineTimer deadline(5000);
    while (!root->state()->initialized() && !deadline.hasExpired()) waitBlocking(sleep(std::chrono::milliseconds(5)));
    if (!root->state()->initialized())
      throw std::runtime_error("the state object did not initialise: " + root->state()->errorMessageText().toStdString());
    return *root;
  }

  // The item with this objectName in the window, waiting up to a second for it to appear: where
  // the automation controller looks, the window's children, then its content item's.
  QObject* find(const QString& name) {
    for (int i = 0; i < 200; ++i) {
      if (QQuickWindow* w = root ? root->window() : nullptr) {
        if (QObject* o = w->findChild<QObject*>(name)) return o;
        if (QObject* o = w->contentItem()->findChild<QObject*>(name)) return o;
      }
      waitBlocking(sleep(std::chrono::milliseconds(5)));
    }
    return nullptr;
  }

  std::unique_ptr<KivVpnAppState> root;
};

}  // namespace kiv::test
