// The enrollment: an activation's course, the service's pages and its answer to a code.
#include "state/enrollment.h"

#include <QCoreApplication>
#include <QUrl>

#include "core/errors.h"

namespace kiv {

namespace {
QString asText(const Json& value) {
  if (value.is_string()) return fromStd(value.get<std::string>());
  if (value.is_null()) return {};
  return fromStd(value.dump());
}

QString trimmedBase(QString base) {
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base;
}
}  // namespace

bool Enrollment::beginActivation() {
  if (isActivating_) return false;
  isActivating_ = true;
  activationError_.reset();
  emit changed();
  return true;
}

void Enrollment::finishActivation(const std::optional<QString>& error) {
  isActivating_ = false;
  activationError_ = error;
  emit changed();
}

void Enrollment::refuseEmptyCode() {
  if (isActivating_) return;
  setActivationError(QCoreApplication::translate("Kiv", "Type the enrollment code your administrator gave you, then press Activate."));
}

QString Enrollment::enrollmentUrlFor(const QString& code) const {
  // toPercentEncoding leaves only RFC 3986 unreserved characters: "/" and "?" stay inside the segment.
  return trimmedBase(serviceBaseUrl_) + QStringLiteral("/activate/") + QString::fromLatin1(QUrl::toPercentEncoding(code));
}

QString Enrollment::privacyPolicyUrl() const { return trimmedBase(serviceBaseUrl_) + QStringLiteral("/privacy"); }

bool Enrollment::isAcceptableSubscriptionUrl(const QString& url) {
  if (url.isEmpty()) return true;
  const QUrl u(url, QUrl::StrictMode);
  if (!u.isValid()) return false;
  const QString scheme = u.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
  return !u.host().isEmpty();
}

Enrollment::Reply Enrollment::readReply(const Json& reply) {
  Reply out;
  if (reply.is_object()) {
    const auto urlMember = reply.find("subscription_url");
    if (urlMember != reply.end() && urlMember->is_string()) out.subscriptionUrl = asText(*urlMember);
    const auto nameMember = reply.find("name");
    if (nameMember != reply.end()) out.name = asText(*nameMember);
  }
  // A URL that would be refused when stored is no subscription URL: stopping later would end
  // the activation without an error and without an enrollment.
  if (out.subscriptionUrl.isEmpty() || !isAcceptableSubscriptionUrl(out.subscriptionUrl))
    throw KivError::plain(QStringLiteral("Invalid activation response: missing subscription_url"));  // technical cause
  return out;
}

}  // namespace kiv
