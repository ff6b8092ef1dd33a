#include "automation/automation_harness.h"

#include "state/vpn_state.h"

namespace kiv {

AutomationHarness& AutomationHarness::instance() {
  static AutomationHarness* harness = new AutomationHarness;  // lives for the process
  return *harness;
}

void AutomationHarness::attach(VpnState* state) {
  if (attached_) return;
  attached_ = true;
  state_ = state;
  attachedSignal_->complete();
}

QCoro::Task<VpnState*> AutomationHarness::attachedStateAsync() {
  co_await waitFor(attachedSignal_);
  co_return state_.data();
}

void AutomationHarness::submit(AutomationScenarioRequest request) {
  if (listeners_ > 0) {
    emit scenarioRequests(request);
  } else {
    pending_ << std::move(request);
  }
}

QList<AutomationScenarioRequest> AutomationHarness::takePendingScenarioRequests() {
  QList<AutomationScenarioRequest> out;
  out.swap(pending_);
  return out;
}

}  // namespace kiv
