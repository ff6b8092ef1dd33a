#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <memory>
#include <optional>

#include "core/json.h"

namespace kiv {

namespace win_registry {
struct PolicyValues;
}

// What an operation that would change a locked setting answers, and what a locked control shows:
// the English source, and (managedText) in the screen's language.
//: Under a setting or control the organisation's policy sets and locks.
inline const QString kManagedText = QString::fromUtf8(QT_TRANSLATE_NOOP("Kiv", "Managed by your organisation"));
QString managedText();

// The settings an administrator may preset or lock, read from a file under /etc on Linux and from
// HKLM\SOFTWARE\Policies\Kiv B2B on Windows. Every member is optional; a member that fails its
// check is left out and named in `problems`, and the others still apply.
struct ManagedPolicy {
  std::optional<QString> enrollmentCode;
  std::optional<QString> subscriptionUrl;
  std::optional<bool> killSwitch, ruBypass, aiBypass, adBlock;
  QStringList bypassDomains;           // normalised; added to the user's list, never removable
  std::optional<QStringList> methods;  // the methods the user may choose
  QStringList locked;                  // of kLockableSettings
  std::optional<bool> privacyNoticeAccepted, connectAtLogin, hideReset;
  QStringList problems;  // one line each, in English for the diagnostics report; shownPolicyProblem for the screen
  QString source;        // the file or registry key it came from

  bool isLocked(const QString& setting) const { return locked.contains(setting); }
  bool empty() const;
  bool operator==(const ManagedPolicy&) const = default;
};

inline const QStringList kLockableSettings{QStringLiteral("kill_switch"), QStringLiteral("ru_bypass"),
                                           QStringLiteral("ai_bypass"),   QStringLiteral("ad_block"),
                                           QStringLiteral("bypass_domains"), QStringLiteral("method")};

// Largest policy accepted, as a file or as all registry values together.
inline constexpr qint64 kMaxPolicyBytes = 64 * 1024;

// A line of `problems` in the screen's language (the member's name stays as it is).
QString shownPolicyProblem(const QString& english);

// Checks every member of a parsed policy object. Registry values arrive converted to the same
// JSON types (REG_SZ a text, REG_DWORD 0/1 a boolean, REG_MULTI_SZ a list of texts).
ManagedPolicy policyFromJson(const Json& document, const QString& source);
// The policy in a file's bytes: at most kMaxPolicyBytes, a JSON object.
ManagedPolicy parsePolicyText(const QByteArray& text, const QString& source);
// The policy key's values read from the registry (REG_SZ a text, REG_DWORD 0/1 a boolean,
// REG_MULTI_SZ a list of texts; another type is a problem of its member).
ManagedPolicy policyFromRegistryValues(const win_registry::PolicyValues& values, const QString& source);
// The policy's members as they apply, with "source" and "problems" (`kivvpn --check-policy`).
Json policyToJson(const ManagedPolicy& policy);
// Reads the policy file. No file is no policy. On POSIX the file must be a regular file owned by
// root that neither others nor a group other than root's can write, in a folder with the same
// rule; otherwise it is refused as a whole, with the reason in `problems`.
ManagedPolicy readPolicyFile(const QString& path);
// The platform's policy: the registry key on Windows, /etc/kiv-b2b/policy.json elsewhere.
ManagedPolicy readSystemPolicy();
QString systemPolicyLocation();
// Windows: registers the start at login (a scheduled task at the session user's log on, run level
// highest) while the policy asks for it and removes it otherwise; returns the policy. Elsewhere nothing: the package's autostart entry runs
// `kivvpn --login`, which exits when the policy does not ask for it.
const ManagedPolicy& followLoginStart(const ManagedPolicy& policy);
inline const QString kPolicyFilePath = QStringLiteral("/etc/kiv-b2b/policy.json");

// Where the state object gets the policy from, and hears that it changed. Tests inject their own.
class PolicySource : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual ManagedPolicy read() = 0;
 signals:
  void changed();
};

// The platform's policy (or a named file, for builds with automation), watched for changes: the
// file and its folder on POSIX (an administrator's tool may replace the file), the registry key
// on Windows. A burst of changes is read once.
class SystemPolicySource final : public PolicySource {
  Q_OBJECT
 public:
  // An empty `file` means the platform's own location.
  explicit SystemPolicySource(QString file = {}, QObject* parent = nullptr);
  ~SystemPolicySource() override;
  ManagedPolicy read() override;

 private:
  void _watch();
  QString file_;
  QTimer debounce_;
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace kiv
