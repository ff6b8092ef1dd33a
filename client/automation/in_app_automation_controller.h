#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>

#include "core/async.h"
#include "automation/automation_harness.h"
#include "state/vpn_state.h"

class QQuickItem;
class QQuickWindow;

namespace kiv {

// The pixels around `item` (its bounds and 4 logical pixels beyond) whose colour changed by at
// least 3:1 contrast between two pictures of its window: what the focus mark adds.
int focusMarkPixels(const QImage& before, const QImage& after, QQuickItem* item);

// Runs queued scenarios one after another against the state object and the window.
class InAppAutomationController : public QObject {
  Q_OBJECT
 public:
  InAppAutomationController(VpnState* state, std::function<QQuickWindow*()> window, QObject* parent = nullptr);
  ~InAppAutomationController() override;

  void start();
  QCoro::Task<void> dispose();

  // Runs one scenario step; throws the step's failure. Scenarios go through start(); tests call it directly.
  QCoro::Task<void> runStep(const Json& step) { return _runStep(step); }
  // The folder that screenshot and clipboard paths must lie in (set per scenario by _run).
  void setOutputDir(const QString& dir) { outputDir_ = dir; }

 private:
  void _enqueue(AutomationScenarioRequest request);
  QCoro::Task<void> _run(AutomationScenarioRequest request);
  QCoro::Task<void> _runStep(const Json& step);
  QObject* _findItem(const QString& objectName) const;
  // Why a user could not press or type into `item` now; empty when they could.
  QString _unreachableReason(QQuickItem* item) const;
  QCoro::Task<QQuickItem*> _reachableItem(const QString& objectName, std::chrono::milliseconds timeout);
  QVariant _readProperty(QObject* target, const QString& name) const;
  std::optional<QCoro::Task<void>> _userOperation(const QString& name, const Json& args);
  void _fail(const QString& scenario, const QString& message);

  QPointer<VpnState> state_;
  std::function<QQuickWindow*()> window_;
  QMetaObject::Connection subscription_;
  SerialChain queue_;
  QSet<QString> seenScenarioIds_;
  bool listening_ = false;
  QString outputDir_;
};

}  // namespace kiv
