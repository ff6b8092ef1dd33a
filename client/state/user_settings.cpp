// The user's settings and the managed policy's hold on them.
#include "state/user_settings.h"

#include <QCoreApplication>
#include <QSet>

#include "core/errors.h"
#include "core/preferences.h"
#include "engine_config/bypass_domains.h"

namespace kiv {

namespace {
// Gives a string without its quotes, null as an empty text and anything else as its JSON text, so
// 5 becomes "5". Whether the text is a domain is left to normalizedDomains.
QString asText(const Json& value) {
  if (value.is_string()) return fromStd(value.get<std::string>());
  if (value.is_null()) return {};
  return fromStd(value.dump());
}

// Entries without a normal form are dropped silently. Order and duplicates stay as they came.
QStringList normalizedDomains(const QStringList& entries) {
  QStringList out;
  for (const QString& e : entries)
    if (auto n = normalizeDomainSuffix(toStd(e))) out << fromStd(*n);
  return out;
}

QStringList textsOf(const Json& list) {
  QStringList out;
  for (const auto& v : list) out << asText(v);
  return out;
}
}  // namespace

void UserSettings::setPolicy(const ManagedPolicy& policy) {
  // Both copies must match. Once applyPolicy has added problems, policy_ differs from readPolicy_,
  // so setting the same policy again goes through, clears those problems and notifies.
  if (policy == readPolicy_ && policy == policy_) return;
  readPolicy_ = policy;
  policy_ = policy;
  emit changed();
}

void UserSettings::addPolicyProblem(const QString& english) {
  // Added to the applied copy only. The next applyPolicy starts again from readPolicy_, so a
  // problem added here lasts until then.
  policy_.problems << english;
  emit changed();
}

bool UserSettings::refuses(const QString& setting, bool wanted) const {
  if (!policy_.isLocked(setting)) return false;
  // A lock without a value holds the switch where it stands: value_or falls back to the current
  // setting, so only a change away from it is refused.
  if (setting == QLatin1String("kill_switch")) return wanted != policy_.killSwitch.value_or(killSwitch_);
  if (setting == QLatin1String("ru_bypass")) return wanted != policy_.ruBypass.value_or(ruBypass_);
  if (setting == QLatin1String("ai_bypass")) return wanted != policy_.aiBypass.value_or(aiBypass_);
  if (setting == QLatin1String("ad_block")) return wanted != policy_.adBlock.value_or(adBlock_);
  // Any other locked setting has no on or off value to compare, so it is refused whatever is
  // wanted.
  return true;
}

bool UserSettings::canRemoveBypassDomain(const QString& domain) const {
  // Compared as plain text with normalised domains, so the caller must pass the domain in its
  // normal form, as the list shows it.
  return !policy_.isLocked(QStringLiteral("bypass_domains")) && !policyDomains_.contains(domain);
}

QStringList UserSettings::availableMethods() const {
  if (!policy_.methods) return offeredMethods_;
  QStringList allowed;
  for (const QString& m : offeredMethods_)
    if (policy_.methods->contains(m)) allowed << m;
  // None of the offered methods is allowed: the subscription's own list rather than none at all
  // (the policy's problem says so).
  return allowed.isEmpty() ? offeredMethods_ : allowed;
}

QString UserSettings::fallbackMethod() const {
  const QStringList allowed = availableMethods();
  // With "direct" and "xhttp" offered and only "xhttp" allowed, the answer is "xhttp". The check
  // for an empty list has to come before first() below.
  if (!policy_.methods || allowed.contains(QStringLiteral("direct")) || allowed.isEmpty()) return QStringLiteral("direct");
  return allowed.first();
}

QString UserSettings::policyProblemsText() const {
  QStringList shown;
  for (const QString& p : policy_.problems) shown << shownPolicyProblem(p);
  return shown.isEmpty() ? QString() : QCoreApplication::translate("Kiv", "Organisation policy: %1").arg(shown.join(QStringLiteral("; ")));
}

bool UserSettings::mergePolicyDomains() {
  bool added = false;
  for (const QString& d : policyDomains_) {
    if (bypassDomains_.contains(d)) continue;
    // Appended at the end, so the user's own order is kept. The notice below is silent when
    // applyPolicy or takeRestored calls this, because they block signals and send their own.
    bypassDomains_.append(d);
    added = true;
  }
  if (added) emit changed();
  return added;
}

bool UserSettings::applyPolicy(const ManagedPolicy& read, Preferences& store) {
  readPolicy_ = read;
  return applyPolicy(store);
}

bool UserSettings::applyPolicy(Preferences& store) {
  // Both copies are taken before anything is overwritten; they decide at the end whether a notice
  // is due.
  const QStringList domainsBefore = policyDomains_;
  const ManagedPolicy before = policy_;
  policy_ = readPolicy_;  // the problems are found afresh
  // The policy's domains in their normal form; one that is no domain is a problem of the policy.
  policyDomains_.clear();
  for (const QString& d : policy_.bypassDomains) {
    if (auto n = normalizeDomainSuffix(toStd(d))) {
      // Two spellings with the same normal form are listed once.
      if (!policyDomains_.contains(fromStd(*n))) policyDomains_ << fromStd(*n);
    } else {
      policy_.problems << QStringLiteral("bypass_domains: \"%1\" is not a domain").arg(d.left(64));  // English on purpose: the report's; shown through shownPolicyProblem
    }
  }
  if (policy_.methods) {
    bool anyOffered = false;
    for (const QString& m : offeredMethods_) anyOffered |= policy_.methods->contains(m);
    if (!anyOffered) policy_.problems << QStringLiteral("methods: the subscription offers none of them");  // English on purpose: the report's; shown through shownPolicyProblem
  }

  bool routingChanged = false;
  // A locked value goes into the member but not into the store, so the user's own stored choice
  // survives the lock. An unlocked one is stored even if the member already equals it; from the
  // next run on, the key exists and the policy no longer touches the setting.
  const auto preset = [&](const QString& key, const std::optional<bool>& value, bool& member) {
    if (!value) return;
    const bool locked = policy_.isLocked(key);
    // Not locked: only a value the user has not chosen yet, kept as their own from then on.
    if (!locked && store.contains(key)) return;
    if (!locked) store.setBool(key, *value);
    if (member == *value) return;
    member = *value;
    routingChanged = true;
  };
  QSignalBlocker quiet(this);  // one notice for the whole application, below
  preset(QStringLiteral("ru_bypass"), policy_.ruBypass, ruBypass_);
  preset(QStringLiteral("ai_bypass"), policy_.aiBypass, aiBypass_);
  preset(QStringLiteral("ad_block"), policy_.adBlock, adBlock_);
  routingChanged |= mergePolicyDomains();

  // Runs after policy_ has been replaced, because availableMethods reads it. The replacement
  // method is stored, so it also holds after a restart.
  if (!availableMethods().contains(bypassMethod_)) {
    bypassMethod_ = fallbackMethod();
    store.setString(QStringLiteral("bypass_method"), bypassMethod_);
    routingChanged = true;
  }
  // New problems or policy domains alone are worth a notice, but the return value stays false
  // because routing is unaffected.
  const bool changedAny = routingChanged || domainsBefore != policyDomains_ || !(before == policy_);
  // Must come before the emit, which the blocker would otherwise swallow.
  quiet.unblock();
  if (changedAny) emit changed();
  return routingChanged;
}

// Only reports the wanted value; killSwitch_ and the store are left for the caller to change.
std::optional<bool> UserSettings::policyKillSwitch(const Preferences& store) const {
  if (!policy_.killSwitch) return std::nullopt;
  // A preset value counts until the user's own choice has been stored (after a confirmed change).
  if (!policy_.isLocked(QStringLiteral("kill_switch")) && store.contains(QStringLiteral("kill_switch"))) return std::nullopt;
  if (killSwitch_ == *policy_.killSwitch) return std::nullopt;
  return *policy_.killSwitch;
}

Json UserSettings::pushBody() const { return Json{{"ai_bypass", aiBypass_}, {"bypass_domains", bypassDomains_}}; }

bool UserSettings::takeRestored(bool aiBypass, const QStringList& domains) {
  QSignalBlocker quiet(this);
  bool changedAny = false;
  if (!policy_.isLocked(QStringLiteral("ai_bypass")) && aiBypass != aiBypass_) {
    aiBypass_ = aiBypass;
    changedAny = true;
  }
  if (!policy_.isLocked(QStringLiteral("bypass_domains")) && domains != bypassDomains_) {
    bypassDomains_ = domains;
    changedAny = true;
  }
  // Has to follow the replacement above: a restored list that lacks the policy's domains would
  // otherwise drop them.
  changedAny |= mergePolicyDomains();
  quiet.unblock();
  if (changedAny) emit changed();
  return changedAny;
}

UserSettings::Taken UserSettings::takeFromDocument(const Json& settings) {
  Taken taken;
  const auto ai = settings.find("ai_bypass");
  if (ai != settings.end() && ai->is_boolean() && ai->get<bool>() != aiBypass_ &&
      !policy_.isLocked(QStringLiteral("ai_bypass"))) {
    aiBypass_ = ai->get<bool>();
    taken.aiBypass = true;
  }

  std::optional<QStringList> domains;
  const auto list = settings.find("bypass_domains");
  const auto legacy = settings.find("custom_bypass_domains");
  // A "bypass_domains" list wins even when it is empty, which clears the user's entries. The
  // legacy key is read only when the newer one is absent or not a list.
  if (list != settings.end() && list->is_array()) {
    domains = normalizedDomains(textsOf(*list));
  } else if (legacy != settings.end() && legacy->is_array()) {
    QStringList entries;
    // The length is passed explicitly, so the conversion does not depend on a terminating zero.
    for (const auto& d : kBuiltInAiBypassDomains) entries << QString::fromUtf8(d.data(), qsizetype(d.size()));
    entries << textsOf(*legacy);
    domains = normalizedDomains(entries);
  }
  if (domains && policy_.isLocked(QStringLiteral("bypass_domains"))) domains.reset();
  if (domains) {
    // Merged before the comparison, so a document that lacks only the policy's domains is no
    // change. With a.com and p.com held, p.com from the policy and a document listing a.com, the
    // lists come out equal and no notice is sent.
    for (const QString& d : policyDomains_)
      if (!domains->contains(d)) domains->append(d);
  }
  if (domains && *domains != bypassDomains_) {
    bypassDomains_ = *domains;
    taken.bypassDomains = true;
  }
  if (taken.any()) emit changed();
  return taken;
}

QStringList UserSettings::normalizeMethods(const QStringList& list, bool allowLegacyDefault) {
  // A set is enough because the output order comes from the fixed list below: [" XHTTP ",
  // "direct", "foo"] gives "direct", "xhttp".
  QSet<QString> seen;
  for (const auto& m : list) {
    const QString id = m.trimmed().toLower();
    if (!id.isEmpty()) seen.insert(id);
  }
  QStringList out;
  for (const QString canonical : {QStringLiteral("direct"), QStringLiteral("xhttp")})
    if (seen.contains(canonical)) out << canonical;
  if (out.isEmpty()) {
    if (allowLegacyDefault) return {QStringLiteral("direct"), QStringLiteral("xhttp")};
    throw KivError::plain(QStringLiteral("Invalid subscription config: available_methods must include at least one supported method"));  // technical cause
  }
  return out;
}

QString UserSettings::normalizeMethod(const QString& method) {
  // Exact comparison without trimming or lower-casing, so "XHTTP" gives "direct" here.
  if (method == QLatin1String("direct") || method == QLatin1String("xhttp")) return method;
  return QStringLiteral("direct");
}

std::optional<QStringList> UserSettings::offeredMethodsIn(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  auto member = document.find("available_methods");
  if (member == document.end() || member->is_null()) return std::nullopt;
  if (!member->is_array())
    throw KivError::plain(QStringLiteral("Invalid subscription config: available_methods must be a list"));  // technical cause
  QStringList raw;
  // Entries that are not strings are skipped. If nothing known remains, as with [1, 2] or an empty
  // list, normalizeMethods throws because the legacy default is switched off here.
  for (const auto& v : *member)
    if (v.is_string()) raw << fromStd(v.get<std::string>());
  return normalizeMethods(raw, false);
}

// A true result makes the caller responsible for calling endPush; until then each further call
// only marks another push as due.
bool UserSettings::beginPush() {
  if (pushRunning_) {
    pushPending_ = true;
    return false;
  }
  pushRunning_ = true;
  return true;
}

// Call it before endPush, which reads and clears the pending mark. A failure then makes endPush
// return true, and the caller knows to try again.
void UserSettings::pushFailed() {
  ++pushFailures_;
  pushPending_ = true;
}

bool UserSettings::endPush() {
  pushRunning_ = false;
  const bool again = pushPending_;
  pushPending_ = false;
  return again;
}

}  // namespace kiv
