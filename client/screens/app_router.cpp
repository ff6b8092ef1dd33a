#include "screens/app_router.h"

namespace kiv {

AppRouter::AppRouter(VpnState* state, QObject* parent) : QObject(parent) {
  last_ = route();
  setState(state);
}

void AppRouter::setState(VpnState* state) {
  if (state_) disconnect(state_, nullptr, this, nullptr);
  state_ = state;
  const auto update = [this] {
    const QString now = route();
    if (now != last_) {
      last_ = now;
      emit routeChanged();
    }
    const QString error = startError();
    if (error != lastStartError_) {
      lastStartError_ = error;
      emit startErrorChanged();
    }
  };
  // The route reads initialized, activation and privacy; the start error reads the error message.
  if (state) {
    connect(state, &VpnState::connectionChanged, this, update);
    connect(state, &VpnState::settingsChanged, this, update);
  }
  update();
}

QString AppRouter::startError() const {
  if (!state_ || state_->initialized()) return {};
  return state_->errorMessageText();
}

void AppRouter::retryStart() {
  if (state_) state_->requestInit();
}

QString AppRouter::routeFor(bool initialized, bool activated, bool privacyAccepted) {
  if (!initialized) return QStringLiteral("spinner");
  if (activated && privacyAccepted) return QStringLiteral("home");
  if (activated) return QStringLiteral("privacy");
  return QStringLiteral("activation");
}

QString AppRouter::route() const {
  if (!state_) return QStringLiteral("spinner");
  return routeFor(state_->initialized(), state_->isActivated(), state_->privacyAccepted());
}

}  // namespace kiv
