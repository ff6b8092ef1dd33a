#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "state/vpn_state.h"

namespace kiv {

// The root router: which screen the state object calls for.
class AppRouter : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString route READ route NOTIFY routeChanged)
  // A failed start's error text, for the spinner route; empty while starting or before a state exists.
  Q_PROPERTY(QString startError READ startError NOTIFY startErrorChanged)
 public:
  // Without a state object (before it is created) the route is "spinner".
  explicit AppRouter(VpnState* state, QObject* parent = nullptr);
  void setState(VpnState* state);
  // "spinner" until initialised, then "home", "privacy" or "activation".
  static QString routeFor(bool initialized, bool activated, bool privacyAccepted);
  QString route() const;
  QString startError() const;
  // The spinner's "Try again": starts the state object again after a failed start.
  Q_INVOKABLE void retryStart();
 signals:
  void routeChanged();
  void startErrorChanged();

 private:
  QPointer<VpnState> state_;
  QString last_;
  QString lastStartError_;
};

}  // namespace kiv
