#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/json.h"

namespace kiv {

// The account the client is enrolled with: its subscription URL and user name, a running
// activation and its error, the privacy notice, whether start-up finished, and the extra domains
// the service sends with the subscription. Says `changed` only when one of its values changed.
class Enrollment : public QObject {
  Q_OBJECT

 public:
  explicit Enrollment(QString serviceBaseUrl, QObject* parent = nullptr)
      : QObject(parent), serviceBaseUrl_(std::move(serviceBaseUrl)) {}

  const QString& subscriptionUrl() const { return subscriptionUrl_; }
  const QString& userName() const { return userName_; }
  bool isActivating() const { return isActivating_; }
  const std::optional<QString>& activationError() const { return activationError_; }
  bool privacyAccepted() const { return privacyAccepted_; }
  bool initialized() const { return initialized_; }
  const QStringList& remoteAiBypassDomains() const { return remoteAiBypassDomains_; }

  void setSubscriptionUrl(const QString& url) { assign(subscriptionUrl_, url); }
  void setUserName(const QString& name) { assign(userName_, name); }
  void setPrivacyAccepted(bool accepted) { assign(privacyAccepted_, accepted); }
  void setInitialized(bool done) { assign(initialized_, done); }
  void setRemoteAiBypassDomains(const QStringList& domains) { assign(remoteAiBypassDomains_, domains); }
  void setActivationError(const std::optional<QString>& error) { assign(activationError_, error); }

  // An activation starts (false while one runs) and ends, with the error it met if any.
  bool beginActivation();
  void finishActivation(const std::optional<QString>& error);
  // An empty code: nothing is sent; unless an activation runs, the screen says what to do.
  void refuseEmptyCode();

  // The service's pages: base URL + "/activate/" + the code as one encoded segment, and the
  // privacy policy.
  QString enrollmentUrlFor(const QString& code) const;
  QString privacyPolicyUrl() const;
  // Empty, or http(s) with a host.
  static bool isAcceptableSubscriptionUrl(const QString& url);
  struct Reply {
    QString subscriptionUrl;
    QString name;
  };
  // The service's answer to a code; throws when it carries no usable subscription URL.
  static Reply readReply(const Json& reply);

 signals:
  void changed();

 private:
  template <typename T>
  void assign(T& member, const T& value) {
    if (member == value) return;
    member = value;
    emit changed();
  }

  QString serviceBaseUrl_;
  QString subscriptionUrl_;
  QString userName_;
  bool isActivating_ = false;
  std::optional<QString> activationError_;
  bool privacyAccepted_ = false;
  bool initialized_ = false;
  QStringList remoteAiBypassDomains_;
};

}  // namespace kiv
