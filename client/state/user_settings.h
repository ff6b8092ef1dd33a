#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/json.h"
#include "core/managed_policy.h"

namespace kiv {

class Preferences;

// The user's settings with the organisation's managed policy applied to them: the kill switch
// choice, the routing switches, the bypass domains, the connection method and the methods the
// subscription offers. Also keeps the bookkeeping of their upload to the service. Says `changed`
// only when one of its values changed.
class UserSettings : public QObject {
  Q_OBJECT

 public:
  explicit UserSettings(QObject* parent = nullptr) : QObject(parent) {}

  bool killSwitch() const { return killSwitch_; }
  bool ruBypass() const { return ruBypass_; }
  bool aiBypass() const { return aiBypass_; }
  bool adBlock() const { return adBlock_; }
  bool debugLogging() const { return debugLogging_; }
  const QStringList& bypassDomains() const { return bypassDomains_; }
  const QString& bypassMethod() const { return bypassMethod_; }
  // The subscription's own list; availableMethods() is what the policy leaves of it.
  const QStringList& offeredMethods() const { return offeredMethods_; }

  void setKillSwitch(bool on) { assign(killSwitch_, on); }
  void setRuBypass(bool on) { assign(ruBypass_, on); }
  void setAiBypass(bool on) { assign(aiBypass_, on); }
  void setAdBlock(bool on) { assign(adBlock_, on); }
  void setDebugLogging(bool on) { assign(debugLogging_, on); }
  void setBypassDomains(const QStringList& domains) { assign(bypassDomains_, domains); }
  void setBypassMethod(const QString& method) { assign(bypassMethod_, method); }
  void setOfferedMethods(const QStringList& methods) { assign(offeredMethods_, methods); }

  // ---- the managed policy ----
  const ManagedPolicy& policy() const { return policy_; }
  // The policy as last read, before the problems applying it found.
  const ManagedPolicy& readPolicy() const { return readPolicy_; }
  // A policy just read: kept as read and as applied (applyPolicy then adds its problems).
  void setPolicy(const ManagedPolicy& policy);
  void addPolicyProblem(const QString& english);
  bool isLocked(const QString& setting) const { return policy_.isLocked(setting); }
  // Whether the policy refuses turning this switch to `wanted`: it is locked to another value.
  bool refuses(const QString& setting, bool wanted) const;
  // The policy's bypass domains, normalised: listed, never removable.
  const QStringList& policyDomains() const { return policyDomains_; }
  bool canRemoveBypassDomain(const QString& domain) const;
  // The offered methods within those the policy allows (all offered ones when it allows none).
  QStringList availableMethods() const;
  // The method to use when the chosen one is not available.
  QString fallbackMethod() const;
  bool hideReset() const { return policy_.hideReset.value_or(false); }
  // "Organisation policy: " and the problems, or empty.
  QString policyProblemsText() const;
  // Applies the policy as read: locked values always, the others where the user has no stored
  // choice yet (stored as theirs from then on), and records the problems it finds. One notice
  // when anything changed; true when a routing setting changed.
  bool applyPolicy(Preferences& store);
  // The same for a policy just read.
  bool applyPolicy(const ManagedPolicy& read, Preferences& store);
  // Adds the policy's domains missing from the list; true when it added any.
  bool mergePolicyDomains();
  // The kill switch value the policy asks for now: locked, or preset while the user has no
  // stored choice; nothing when it asks for none or the value already holds.
  std::optional<bool> policyKillSwitch(const Preferences& store) const;

  // The known methods of a list, in their order ("direct", "xhttp"); an empty result is the
  // legacy default when allowed, else an error.
  static QStringList normalizeMethods(const QStringList& list, bool allowLegacyDefault = true);
  // Anything but a known method becomes "direct".
  static QString normalizeMethod(const QString& method);
  // A document's "available_methods", normalised; nothing when it has none. Throws when it is
  // not a list or names no known method.
  static std::optional<QStringList> offeredMethodsIn(const Json& document);

  // ---- the settings kept with the service ----
  Json pushBody() const;
  // The service's stored values, where the policy does not lock them. True when something changed.
  bool takeRestored(bool aiBypass, const QStringList& domains);
  // The settings a subscription document carries ("ai_bypass", "bypass_domains" or the legacy
  // "custom_bypass_domains" after the built-in list), where the policy does not lock them.
  struct Taken {
    bool aiBypass = false, bypassDomains = false;  // which of them changed
    bool any() const { return aiBypass || bypassDomains; }
  };
  Taken takeFromDocument(const Json& settings);

  // Upload bookkeeping: one push at a time; a change during a push or a failed push asks for one
  // more, after a wait that doubles with each failure.
  bool beginPush();  // false while one runs (another is then due)
  void pushFailed();
  void pushSucceeded() { pushFailures_ = 0; }
  bool endPush();  // true when another push is due
  bool pushRunning() const { return pushRunning_; }
  bool pushPending() const { return pushPending_; }
  int pushFailures() const { return pushFailures_; }

 signals:
  void changed();

 private:
  template <typename T>
  void assign(T& member, const T& value) {
    if (member == value) return;
    member = value;
    emit changed();
  }

  bool killSwitch_ = false;
  bool ruBypass_ = true;
  bool aiBypass_ = true;
  bool adBlock_ = true;
  bool debugLogging_ = false;
  QStringList bypassDomains_;
  QString bypassMethod_ = QStringLiteral("direct");
  QStringList offeredMethods_{QStringLiteral("direct"), QStringLiteral("xhttp")};
  ManagedPolicy policy_;      // as applied, with the problems found while applying it
  ManagedPolicy readPolicy_;  // as last read
  QStringList policyDomains_;
  bool pushRunning_ = false;
  bool pushPending_ = false;
  int pushFailures_ = 0;
};

}  // namespace kiv
