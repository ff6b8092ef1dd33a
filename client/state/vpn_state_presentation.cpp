// Presentation rules of the home screen: the connect button's flags and labels, the column width;
// and how the state object's parts reach the screens.
#include "state/vpn_state.h"

namespace kiv {

QVariantMap ConnectButtonView::toVariant() const {
  return {{QStringLiteral("connected"), connected},         {QStringLiteral("busy"), busy},
          {QStringLiteral("disconnecting"), disconnecting}, {QStringLiteral("enabled"), enabled()},
          {QStringLiteral("labelOverride"), labelOverride}, {QStringLiteral("label"), label}};
}

QString VpnStateRules::connectButtonLabel(bool connected, bool busy, bool disconnecting) {
  if (busy) return QStringLiteral("Connecting...");
  if (disconnecting) return QStringLiteral("Disconnecting...");
  if (connected) return QStringLiteral("Connected");
  return QStringLiteral("Connect");
}

ConnectButtonView VpnStateRules::connectButtonView(int statusCode, bool isReasserting, bool autoReconnectPending,
                                              bool isSwitching, bool killSwitch, VpnProtectionPhase phase) {
  // With the kill switch on, a guard that does not answer leaves its block in force (it fails
  // closed): a running engine then carries no traffic, so it is not shown as connected.
  const bool blocked = phase == VpnProtectionPhase::blocked || (killSwitch && phase == VpnProtectionPhase::unconfirmed);
  ConnectButtonView v;
  v.connected = statusCode == 2 && !isReasserting && !blocked;
  // An armed reconnect waits (up to minutes): the button stays pressable, to cancel it.
  v.busy = statusCode == 1 || isReasserting || isSwitching;
  v.disconnecting = statusCode == 3;
  // The first matching row wins.
  if (isSwitching) v.labelOverride = QStringLiteral("Switching...");
  else if (autoReconnectPending && statusCode == 0 && !isReasserting) v.labelOverride = QStringLiteral("Cancel reconnect");
  else if (statusCode == 2 && !isReasserting && blocked) v.labelOverride = QStringLiteral("Reconnecting");
  else if (!killSwitch || statusCode == 1 || isReasserting || autoReconnectPending) v.labelOverride.clear();
  else if (statusCode == 2) v.labelOverride.clear();
  else v.labelOverride = QStringLiteral("Connect VPN");
  v.label = v.labelOverride.isEmpty() ? connectButtonLabel(v.connected, v.busy, v.disconnecting) : v.labelOverride;
  return v;
}

ConnectButtonView VpnState::connectButtonView() const {
  return connectButtonView(statusCode_, isReasserting(), machine_.reconnectArmed(), isSwitching(), killSwitch(),
                           protection_.phase);
}

QList<QMetaObject::Connection> VpnState::_linkParts() {
  // Each part's notice goes out as the group signals whose values changed (none when nothing
  // the screens read did).
  const auto announce = [this] { notifyListeners(); };
  return {QObject::connect(&catalog_, &ServerCatalog::changed, this, announce),
          QObject::connect(&settings_, &UserSettings::changed, this, announce),
          QObject::connect(&enrollment_, &Enrollment::changed, this, announce)};
}

int VpnState::homeContentWidth(int windowWidth) { return windowWidth > 820 ? 760 : windowWidth - 32; }

}  // namespace kiv
