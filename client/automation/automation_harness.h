#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include "core/async.h"
#include "core/json.h"
#include "state/vpn_state.h"

namespace kiv {

// One scripted scenario: an id and its steps (see the README's scenario format).
struct AutomationScenarioRequest {
  QString id;
  Json steps = Json::array();
  // Where the scenario's screenshots and clipboard files may go (the scenario file's folder unless set).
  QString outputDir;
};

// The process-wide meeting point of an outside driver and the in-app controller.
class AutomationHarness : public QObject {
  Q_OBJECT
 public:
  static AutomationHarness& instance();

  // Completes the attached-state future once; later calls do nothing.
  void attach(VpnState* state);
  VpnState* attachedState() const { return state_; }
  QCoro::Task<VpnState*> attachedStateAsync();

  // A driver submits a scenario; it is pending until a controller listens.
  void submit(AutomationScenarioRequest request);
  QList<AutomationScenarioRequest> takePendingScenarioRequests();
  bool hasListener() const { return listeners_ > 0; }
  void addListener() { ++listeners_; }
  void removeListener() { --listeners_; }

 signals:
  void scenarioRequests(const kiv::AutomationScenarioRequest& request);

 private:
  QPointer<VpnState> state_;
  bool attached_ = false;
  CompletionPtr attachedSignal_ = makeCompletion();
  QList<AutomationScenarioRequest> pending_;
  int listeners_ = 0;
};

}  // namespace kiv

Q_DECLARE_METATYPE(kiv::AutomationScenarioRequest)
