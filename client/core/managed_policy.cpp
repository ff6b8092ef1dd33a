/*
 * Turns an administrator's policy, kept as a JSON file or as registry values, into a ManagedPolicy
 * and tells when the stored policy may have changed. Both forms end in policyFromJson, so a member
 * meets the same checks wherever it came from. A failed check becomes an English line in the
 * policy's problems, which shownPolicyProblem translates for the screen. In SystemPolicySource a
 * change starts the debounce timer, which sets the watch again and emits changed; the signal
 * carries no policy, so the new one is had by calling read.
 */
#include "core/managed_policy.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QFileSystemWatcher>
#include <QScopeGuard>
#include <QSet>
#include <cstring>

#include "core/errors.h"
#include "core/login_task.h"
#include "core/win_registry.h"

#ifdef Q_OS_WIN
#include <QWinEventNotifier>
#include <qt_windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kiv {

namespace {

// A single text is measured in UTF-16 units after trimming, a list entry in the bytes of its
// std::string before trimming.
constexpr int kMaxTextLength = 2048;
// Counted before duplicates are dropped, so 1001 copies of one entry are refused.
constexpr int kMaxListEntries = 1000;

// In their own context: shownPolicyProblem translates an argument only when it is one of these.
const char* typeName(const Json& v) {
  //: A JSON value's type, as in "must be a text, not a boolean".
  if (v.is_boolean()) return QT_TRANSLATE_NOOP("KivPolicyType", "a boolean");
  if (v.is_string()) return QT_TRANSLATE_NOOP("KivPolicyType", "a text");
  if (v.is_array()) return QT_TRANSLATE_NOOP("KivPolicyType", "a list");
  if (v.is_object()) return QT_TRANSLATE_NOOP("KivPolicyType", "an object");
  if (v.is_number()) return QT_TRANSLATE_NOOP("KivPolicyType", "a number");
  return "null";
}

// The problems are kept in English (the report, the log); shownPolicyProblem translates them.
QString tx(const char* english) { return QString::fromUtf8(english); }

// Every problem text with an argument, for shownPolicyProblem to find the arguments in.
const std::initializer_list<const char*> kProblemTemplates = {
    "the policy is %1, not an object", "must be a text, not %1", "must be true or false, not %1",
    "must be a list of texts, not %1", "unknown method \"%1\"", "unknown setting \"%1\"",
    "the policy folder cannot be read: %1", "the policy file cannot be read: %1",
    "the policy key cannot be read (error %1)"};

// shownPolicyProblem splits a line at this ": ", so the two must change together.
QString problem(const std::string& member, const QString& text) {
  return fromStd(member) + QStringLiteral(": ") + text;
}

}  // namespace

// An optional flag counts as soon as it is set, even to false. The source and the problems do not
// count, so a policy whose members were all refused is empty and still has something to report.
bool ManagedPolicy::empty() const {
  return !enrollmentCode && !subscriptionUrl && !killSwitch && !ruBypass && !aiBypass && !adBlock &&
         bypassDomains.isEmpty() && !methods && locked.isEmpty() && !privacyNoticeAccepted && !connectAtLogin &&
         !hideReset;
}

QString managedText() { return QCoreApplication::translate("Kiv", "Managed by your organisation"); }

// The whole line is tried before it is split, because texts such as "the policy file cannot be
// read: %1" hold a ": " of their own. In "kill_switch: must be a text, not a list" the colon is at
// 11, so the first 13 characters stay as they are and the rest is translated.
QString shownPolicyProblem(const QString& english) {
  // The problems the state object finds when it applies the policy, for the same translation.
  static const char* const kApplied[] = {QT_TRANSLATE_NOOP("Kiv", "\"%1\" is not a domain"),
                                         QT_TRANSLATE_NOOP("Kiv", "the subscription offers none of them"),
                                         QT_TRANSLATE_NOOP("Kiv", "the URL was refused")};
  // An unchanged text means that no template matched. The second try is for the one applied
  // problem with an argument, which kProblemTemplates does not list.
  const auto shown = [](const QString& text) {
    const QString out = shownText(text, kProblemTemplates, "KivPolicyType");
    return out != text ? out : shownText(text, {kApplied[0]});
  };
  const QString whole = shown(english);
  if (whole != english) return whole;
  // "member: text": the member is the policy's own name.
  const qsizetype colon = english.indexOf(QLatin1String(": "));
  if (colon <= 0) return english;
  return english.left(colon + 2) + shown(english.mid(colon + 2));
}

// Only a document that is no object is refused as a whole. After that each helper below either
// returns a value or adds a problem and returns nullopt, which leaves that member unset while the
// loop goes on.
ManagedPolicy policyFromJson(const Json& document, const QString& source) {
  ManagedPolicy p;
  p.source = source;
  if (!document.is_object()) {
    p.problems << tx(QT_TRANSLATE_NOOP("Kiv", "the policy is %1, not an object")).arg(QString::fromLatin1(typeName(document)));
    return p;
  }
  const auto text = [&](const std::string& key, const Json& v) -> std::optional<QString> {
    if (!v.is_string()) {
      p.problems << problem(key, tx(QT_TRANSLATE_NOOP("Kiv", "must be a text, not %1")).arg(QString::fromLatin1(typeName(v))));
      return std::nullopt;
    }
    const QString s = fromStd(v.get<std::string>()).trimmed();
    // Tested after trimming, so a text of blanks is reported as empty instead of counting as set.
    if (s.isEmpty() || s.size() > kMaxTextLength) {
      p.problems << problem(key, s.isEmpty() ? tx(QT_TRANSLATE_NOOP("Kiv", "is empty")) : tx(QT_TRANSLATE_NOOP("Kiv", "is too long")));
      return std::nullopt;
    }
    return s;
  };
  // Nothing is converted: 1 and "true" are both refused.
  const auto flag = [&](const std::string& key, const Json& v) -> std::optional<bool> {
    if (!v.is_boolean()) {
      p.problems << problem(key, tx(QT_TRANSLATE_NOOP("Kiv", "must be true or false, not %1")).arg(QString::fromLatin1(typeName(v))));
      return std::nullopt;
    }
    return v.get<bool>();
  };
  // One bad entry refuses the whole list, unlike an unknown name under "methods" or "locked",
  // which costs only itself.
  const auto list = [&](const std::string& key, const Json& v) -> std::optional<QStringList> {
    if (!v.is_array() || v.size() > size_t(kMaxListEntries)) {
      p.problems << problem(key, v.is_array() ? tx(QT_TRANSLATE_NOOP("Kiv", "has too many entries"))
                                              : tx(QT_TRANSLATE_NOOP("Kiv", "must be a list of texts, not %1"))
                                                    .arg(QString::fromLatin1(typeName(v))));
      return std::nullopt;
    }
    QStringList out;
    for (const auto& e : v) {
      if (!e.is_string() || e.get<std::string>().empty() || e.get<std::string>().size() > size_t(kMaxTextLength)) {
        p.problems << problem(key, tx(QT_TRANSLATE_NOOP("Kiv", "every entry must be a non-empty text")));
        return std::nullopt;
      }
      const QString s = fromStd(e.get<std::string>()).trimmed();
      // Compared after trimming, so "a.ru" and " a.ru " become one entry; the first one's place is
      // kept.
      if (!out.contains(s)) out << s;
    }
    return out;
  };

  for (const auto& [key, value] : document.items()) {
    if (key == "enrollment_code") p.enrollmentCode = text(key, value);
    else if (key == "subscription_url") p.subscriptionUrl = text(key, value);
    else if (key == "kill_switch") p.killSwitch = flag(key, value);
    else if (key == "ru_bypass") p.ruBypass = flag(key, value);
    else if (key == "ai_bypass") p.aiBypass = flag(key, value);
    else if (key == "ad_block") p.adBlock = flag(key, value);
    else if (key == "privacy_notice_accepted") p.privacyNoticeAccepted = flag(key, value);
    else if (key == "connect_at_login") p.connectAtLogin = flag(key, value);
    else if (key == "hide_reset") p.hideReset = flag(key, value);
    else if (key == "bypass_domains") {
      // This member is no optional: a refused list and an empty one both leave it empty. Whether
      // an entry is a domain is not checked here.
      if (auto l = list(key, value)) p.bypassDomains = *l;
    } else if (key == "methods") {
      if (auto l = list(key, value)) {
        QStringList known;
        for (const QString& m : *l) {
          // The name is cut to 64 characters so that a long entry cannot swell the report.
          if (m == QLatin1String("direct") || m == QLatin1String("xhttp")) known << m;
          else p.problems << problem(key, tx(QT_TRANSLATE_NOOP("Kiv", "unknown method \"%1\"")).arg(m.left(64)));
        }
        // With no known name left the member stays unset rather than set to an empty choice:
        // ["direct", "foo"] gives ["direct"], while ["foo"] gives only a problem.
        if (!known.isEmpty()) p.methods = known;
      }
    } else if (key == "locked") {
      if (auto l = list(key, value)) {
        for (const QString& s : *l) {
          if (kLockableSettings.contains(s)) p.locked << s;
          else p.problems << problem(key, tx(QT_TRANSLATE_NOOP("Kiv", "unknown setting \"%1\"")).arg(s.left(64)));
        }
      }
    } else {
      p.problems << problem(key.substr(0, 64), tx(QT_TRANSLATE_NOOP("Kiv", "unknown member")));
    }
  }
  return p;
}

// Unset members are left out, so a key's presence tells that the policy sets it.
Json policyToJson(const ManagedPolicy& p) {
  Json out = Json::object();
  out["source"] = toStd(p.source);
  // The test is on the optional and not on what it holds, so a flag set to false is still written.
  const auto put = [&](const char* key, const auto& value) {
    if (value) out[key] = *value;
  };
  // The code itself is the organisation's secret for enrolling: only whether one is set.
  if (p.enrollmentCode) out["enrollment_code"] = "(set)";
  put("subscription_url", p.subscriptionUrl ? std::optional<std::string>(toStd(*p.subscriptionUrl)) : std::nullopt);
  put("kill_switch", p.killSwitch);
  put("ru_bypass", p.ruBypass);
  put("ai_bypass", p.aiBypass);
  put("ad_block", p.adBlock);
  if (!p.bypassDomains.isEmpty()) out["bypass_domains"] = p.bypassDomains;
  if (p.methods) out["methods"] = *p.methods;
  if (!p.locked.isEmpty()) out["locked"] = p.locked;
  put("privacy_notice_accepted", p.privacyNoticeAccepted);
  put("connect_at_login", p.connectAtLogin);
  put("hide_reset", p.hideReset);
  out["problems"] = p.problems;
  return out;
}

ManagedPolicy parsePolicyText(const QByteArray& text, const QString& source) {
  // The limit itself is allowed: 65536 bytes are parsed, 65537 are not. readPolicyFile may pass
  // more than the limit on purpose, so that a file that grew after its size was checked is refused
  // here instead of being parsed cut short.
  if (text.size() > kMaxPolicyBytes) {
    ManagedPolicy p;
    p.source = source;
    p.problems << tx(QT_TRANSLATE_NOOP("Kiv", "the policy is larger than 64 KiB and was not read"));
    return p;
  }
  const std::optional<Json> parsed = parseJson(text);
  if (!parsed) {
    ManagedPolicy p;
    p.source = source;
    p.problems << tx(QT_TRANSLATE_NOOP("Kiv", "the policy is not valid JSON"));
    return p;
  }
  return policyFromJson(*parsed, source);
}

#ifndef Q_OS_WIN
namespace {

// Whether a file or folder may be trusted for a machine-wide policy: root's, and writable by no
// one else (group writes only for root's group).
std::optional<QString> unsafeOwnership(const struct stat& st, bool folder) {
  // The owner is tested before the mode, since an owner can change the mode at will. A returned
  // text is the reason to refuse; nullopt means that the rule is met.
  if (st.st_uid != 0)
    return folder ? tx(QT_TRANSLATE_NOOP("Kiv", "the policy folder is not owned by root"))
                  : tx(QT_TRANSLATE_NOOP("Kiv", "the policy file is not owned by root"));
  if (st.st_mode & S_IWOTH)
    return folder ? tx(QT_TRANSLATE_NOOP("Kiv", "the policy folder can be written by other users"))
                  : tx(QT_TRANSLATE_NOOP("Kiv", "the policy file can be written by other users"));
  // Mode 0664 passes with group 0 and is refused with group 1000.
  if ((st.st_mode & S_IWGRP) && st.st_gid != 0)
    return folder ? tx(QT_TRANSLATE_NOOP("Kiv", "the policy folder can be written by a group other than root's"))
                  : tx(QT_TRANSLATE_NOOP("Kiv", "the policy file can be written by a group other than root's"));
  return std::nullopt;
}

}  // namespace
#endif

// Three outcomes: no file gives a policy with only its source, a refusal adds one problem to that,
// and anything else is what parsePolicyText makes of the bytes. A caller tells "no policy" from
// "refused" by the problems alone.
ManagedPolicy readPolicyFile(const QString& path) {
  ManagedPolicy refused;
  refused.source = path;
  const auto refuse = [&](const QString& reason) {
    refused.problems << reason;
    return refused;
  };
#ifdef Q_OS_WIN
  // Builds with automation read a named file on Windows too; the ACL of its folder is the
  // administrator's business there.
  QFile file(path);
  if (!file.exists()) return refused;
  if (!file.open(QIODevice::ReadOnly)) return refuse(tx(QT_TRANSLATE_NOOP("Kiv", "the policy file cannot be read")));
  if (file.size() > kMaxPolicyBytes) return refuse(tx(QT_TRANSLATE_NOOP("Kiv", "the policy is larger than 64 KiB and was not read")));
  // One byte more than the limit is asked for, so that growth since the size check shows in
  // parsePolicyText.
  return parsePolicyText(file.read(kMaxPolicyBytes + 1), path);
#else
  const QByteArray native = QFile::encodeName(path);
  // The folder first: whoever can write it can put another file in the file's place.
  const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
  struct stat st {};
  // stat follows links, so a folder reached through one is judged by the folder it leads to.
  if (::stat(folder.constData(), &st) != 0) {
    if (errno == ENOENT) return refused;
    return refuse(tx(QT_TRANSLATE_NOOP("Kiv", "the policy folder cannot be read: %1")).arg(QString::fromLocal8Bit(std::strerror(errno))));
  }
  if (auto reason = unsafeOwnership(st, true)) return refuse(*reason);
  // No symbolic link is followed, and a FIFO in its place does not block the client.
  const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Only an absent file is "no policy". A symbolic link makes the open fail with another error
    // and is refused below.
    if (errno == ENOENT) return refused;
    return refuse(tx(QT_TRANSLATE_NOOP("Kiv", "the policy file cannot be read: %1")).arg(QString::fromLocal8Bit(std::strerror(errno))));
  }
  const auto closeFd = qScopeGuard([fd] { ::close(fd); });
  // Asked of the open descriptor and not of the path, so the checks hold for the very file that is
  // read, even if another is put in its place meanwhile.
  if (::fstat(fd, &st) != 0) return refuse(tx(QT_TRANSLATE_NOOP("Kiv", "the policy file cannot be read")));
  // Opening a FIFO for reading without blocking succeeds, so it is turned away here.
  if (!S_ISREG(st.st_mode)) return refuse(tx(QT_TRANSLATE_NOOP("Kiv", "the policy is not a regular file")));
  if (auto reason = unsafeOwnership(st, false)) return refuse(*reason);
  if (st.st_size > kMaxPolicyBytes) return refuse(tx(QT_TRANSLATE_NOOP("Kiv", "the policy is larger than 64 KiB and was not read")));
  QByteArray bytes;
  char buffer[8192];
  // The file may grow after fstat, so the loop has its own bound. Eight full reads give 65536
  // bytes, which is still within it; a ninth either finds the end or takes the total over the
  // limit for parsePolicyText to refuse. At most 73728 bytes are held.
  while (bytes.size() <= kMaxPolicyBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(tx(QT_TRANSLATE_NOOP("Kiv", "the policy file cannot be read: %1")).arg(QString::fromLocal8Bit(std::strerror(errno))));
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  return parsePolicyText(bytes, path);
#endif
}

// A read error or too much data refuses the policy as a whole. Otherwise the values become a JSON
// object for policyFromJson, so the registry needs no checks of its own.
ManagedPolicy policyFromRegistryValues(const win_registry::PolicyValues& read, const QString& source) {
  using Kind = win_registry::PolicyValue::Kind;
  ManagedPolicy none;
  none.source = source;
  if (read.openError != 0) {
    none.problems << tx(QT_TRANSLATE_NOOP("Kiv", "the policy key cannot be read (error %1)")).arg(read.openError);
    return none;
  }
  if (read.tooLarge) {
    none.problems << tx(QT_TRANSLATE_NOOP("Kiv", "the policy is larger than 64 KiB and was not read"));
    return none;
  }
  // The values as the JSON types the file uses; a number fails its member's check there, a
  // refused type is named here and left out.
  Json document = Json::object();
  QStringList problems;
  for (const std::string& p : read.problems) problems << fromStd(p);
  for (const win_registry::PolicyValue& v : read.values) {
    switch (v.kind) {
      case Kind::Text: document[v.name] = v.text; break;
      case Kind::Flag: document[v.name] = v.flag; break;
      // A number under kill_switch, for example, ends as "kill_switch: must be true or false, not
      // a number".
      case Kind::Number: document[v.name] = qint64(v.number); break;
      case Kind::List: document[v.name] = v.list; break;
      // Here the value's text is the reason for the refusal. The value stays out of the document,
      // so policyFromJson does not report it a second time.
      case Kind::Refused: problems << problem(v.name.substr(0, 64), fromStd(v.text)); break;
    }
  }
  ManagedPolicy p = policyFromJson(document, source);
  // policyFromJson starts a list of its own, so the problems of the read are put in front of it
  // afterwards.
  p.problems = problems + p.problems;
  return p;
}

QString systemPolicyLocation() {
#ifdef Q_OS_WIN
  return QStringLiteral("HKLM\\SOFTWARE\\Policies\\Kiv B2B");  // not shown: a registry key
#else
  return kPolicyFilePath;
#endif
}

// Failures are only logged; the policy is returned as it came. The result refers to the argument,
// so a temporary passed in must be copied within the same expression, as SystemPolicySource::read
// does by returning it.
const ManagedPolicy& followLoginStart(const ManagedPolicy& policy) {
#ifdef Q_OS_WIN
  // A policy that does not mention the member counts as not wanting the start, so taking the
  // member out also removes the task.
  const bool wanted = policy.connectAtLogin.value_or(false);
  const login_task::SyncResult r = login_task::followPolicy(wanted, wanted ? win_registry::currentExecutable() : std::wstring());
  if (r.runEntryError)
    qWarning().noquote() << QStringLiteral("the Run entry of an earlier version could not be removed (error %1)").arg(r.runEntryError);  // not shown: the log
  if (!r.refused.empty())
    qWarning().noquote() << "the start at login is not registered:" << QString::fromStdString(r.refused);
  // The cast keeps the HRESULT's bits for the hex form: -2147024891 is shown as 0x80070005.
  // "unchanged" and "absent" are not logged, since this runs at each read.
  if (r.error)
    qWarning().noquote() << QStringLiteral("the start at login: %1 failed (0x%2)")  // not shown: the log
                                .arg(QString::fromStdString(r.step))
                                .arg(quint32(r.error), 8, 16, QLatin1Char('0'));
  else if (r.step == "registered" || r.step == "removed")
    qInfo().noquote() << "the start at login's scheduled task was" << QString::fromStdString(r.step);
#endif
  return policy;
}

// Only reads; the scheduled task is brought in line by SystemPolicySource::read.
ManagedPolicy readSystemPolicy() {
#ifdef Q_OS_WIN
  return policyFromRegistryValues(win_registry::readPolicyValues(win_registry::kPolicyKey, size_t(kMaxPolicyBytes)),
                                  systemPolicyLocation());
#else
  return readPolicyFile(kPolicyFilePath);
#endif
}

// ---------------------------------------------------------------------------------------------
// the watch

#ifdef Q_OS_WIN
// A change notification on the policies key (its subtree: the product's key may not exist yet),
// re-armed after each one.
struct SystemPolicySource::Watch {
  HKEY key = nullptr;
  HANDLE event = nullptr;
  std::unique_ptr<QWinEventNotifier> notifier;
  // One call brings one notification, so it must be repeated after each change. The last TRUE
  // makes the call return at once and signal the event later.
  bool arm() {
    return key && RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, event,
                                          TRUE) == ERROR_SUCCESS;
  }
  // The notifier waits on the event, so it goes first. Closing the key can signal the event, so
  // the event's handle is closed last.
  ~Watch() {
    notifier.reset();
    if (key) RegCloseKey(key);
    if (event) CloseHandle(event);
  }
};
#else
struct SystemPolicySource::Watch {
  QFileSystemWatcher watcher;
  // _watch runs again after each change; this keeps it from connecting the signals another time.
  bool connected = false;
};
#endif

SystemPolicySource::SystemPolicySource(QString file, QObject* parent)
    : PolicySource(parent), file_(std::move(file)), watch_(std::make_unique<Watch>()) {
  // Each change restarts the 200 ms: changes at 0, 50 and 120 ms give one signal at about 320 ms.
  debounce_.setSingleShot(true);
  debounce_.setInterval(200);
  connect(&debounce_, &QTimer::timeout, this, [this] {
    // The watch is set before the signal goes out, so a change made while a receiver reads starts
    // another round instead of being missed.
    _watch();
    emit changed();
  });
  _watch();
}

// Defined here because the header only declares Watch, and unique_ptr needs the complete type to
// delete it.
SystemPolicySource::~SystemPolicySource() = default;

// A named file leaves the scheduled task alone.
ManagedPolicy SystemPolicySource::read() {
  if (!file_.isEmpty()) return readPolicyFile(file_);
  // The start at login follows the policy each time it is read (at start and after a change).
  return followLoginStart(readSystemPolicy());
}

// Runs from the constructor and after each burst of changes, so it must bear repeating: it adds
// only what is not watched yet.
void SystemPolicySource::_watch() {
#ifdef Q_OS_WIN
  if (file_.isEmpty()) {
    if (!watch_->key) {
      // An auto-reset event: it clears itself once a wait has been released, ready for the next
      // arm.
      watch_->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      if (!watch_->event ||
          RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies", 0, KEY_NOTIFY | KEY_WOW64_64KEY, &watch_->key) !=
              ERROR_SUCCESS)
        return;
      watch_->notifier = std::make_unique<QWinEventNotifier>(watch_->event);
      connect(watch_->notifier.get(), &QWinEventNotifier::activated, this, [this] { debounce_.start(); });
    }
    watch_->arm();
    return;
  }
  // A named file on Windows (builds with automation) is read at start only.
#else
  const QString path = file_.isEmpty() ? kPolicyFilePath : file_;
  QFileSystemWatcher& w = watch_->watcher;
  if (!watch_->connected) {
    watch_->connected = true;
    connect(&w, &QFileSystemWatcher::fileChanged, this, [this] { debounce_.start(); });
    connect(&w, &QFileSystemWatcher::directoryChanged, this, [this] { debounce_.start(); });
  }
  // The folder tells of a file created, replaced or removed; the file of its contents. A file
  // replaced by a rename drops out of the watch, so it is added again after each change. Without
  // the folder, its parent tells when it appears.
  const QString folder = QFileInfo(path).absolutePath();
  // For the default path without its folder, /etc is watched. Once kiv-b2b appears there, the next
  // run moves the watch to it and the loop below drops /etc.
  const QString watched = QFileInfo::exists(folder) ? folder : QFileInfo(folder).absolutePath();
  for (const QString& d : w.directories())
    if (d != watched) w.removePath(d);
  if (QFileInfo::exists(watched) && !w.directories().contains(watched)) w.addPath(watched);
  if (QFileInfo::exists(path) && !w.files().contains(path)) w.addPath(path);
#endif
}

}  // namespace kiv
