/*
 * Records diagnostic events as JSON lines in an on-disk spool and uploads them, compressed, to the
 * host of the subscription address. An event passes through logEvent, which encodes it around a
 * prebuilt context fragment and appends it to the current file. Sealing moves that file into the
 * pending folder, from where flushPass uploads and deletes files in name order. The spool must be
 * set up by init before anything is written, so logEvent runs init when needed. Uploads suspend,
 * so their passes hold a QPointer and check it before touching the service again.
 */
#include "services/telemetry_service.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroNetworkReply>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cmath>
#include <ctime>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "build_settings.h"
#include "core/async.h"
#include "core/paths.h"
#include "services/diagnostics_privacy.h"

namespace kiv {
namespace {

const QString kCurrentName = QStringLiteral("current.ndjson");
const QString kPendingName = QStringLiteral("pending");
// Spool files carry account and server details: owner-only where the platform has modes.
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QString kSuffix = QStringLiteral(".ndjson");

// Each byte gives two hex digits: 16 bytes make the 32-character ids of init, 6 bytes the
// 12-character tail of a session id.
QString randomHex(int bytes) {
  QByteArray raw(bytes, Qt::Uninitialized);
  auto* gen = QRandomGenerator::system();
  for (int i = 0; i < bytes; ++i) raw[i] = static_cast<char>(gen->bounded(256));
  return QString::fromLatin1(raw.toHex());
}

qint64 epochMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// 2025-01-31T08:15:02.123456Z; the part up to the seconds is reused while the second lasts.
void appendIsoMicros(std::string& out, std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = us / 1000000;
  std::int64_t frac = us % 1000000;
  // Division rounds towards zero, so times before 1970 need a borrow: -1 µs gives secs 0 and frac
  // -1, corrected to secs -1 and frac 999999, which prints as 23:59:59.999999 of the day before.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  // One cache per thread, so no lock is needed. The start value stands for no second cached yet,
  // which forces the first call to format.
  thread_local std::int64_t cachedSecs = INT64_MIN;
  thread_local char cached[24];
  if (secs != cachedSecs) {
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &tt);
#else
    gmtime_r(&tt, &tm);
#endif
    std::snprintf(cached, sizeof cached, "%04d-%02d-%02dT%02d:%02d:%02d.", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecs = secs;
  }
  out += cached;
  char digits[7];
  // Filled from the right so that leading zeros are kept: a fraction of 5 becomes 000005.
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  out.append(digits, 6);
  out += 'Z';
}

void appendText(std::string& out, const QString& s) {
  // Plain ASCII without characters to escape (most context values and names) goes straight in.
  bool plain = true;
  for (const QChar c : s) {
    const char16_t u = c.unicode();
    if (u < 0x20 || u >= 0x7f || u == '"' || u == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    // The narrowing cast loses nothing, as the scan above has limited each character to 0x20
    // through 0x7e.
    for (const QChar c : s) out += static_cast<char>(c.unicode());
    out += '"';
    return;
  }
  const QByteArray utf8 = s.toUtf8();  // a QString always converts to valid UTF-8
  privacy::appendJsonString(out, std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

// Writes its own leading comma, so it can only follow an earlier member. An absent value becomes
// null and the key remains, which gives each record the same context keys.
void appendMember(std::string& out, const char* key, const std::optional<QString>& value) {
  out += ",\"";
  out += key;
  out += "\":";
  if (value)
    appendText(out, *value);
  else
    out += "null";
}

// Throws on a value that cannot be encoded, leaving a partial line in out. encodeRecord lets the
// exception pass, and logEvent then drops the whole event, so the partial line never reaches the
// spool.
void appendStrict(std::string& out, const Json& value, bool redact) {
  if (!privacy::appendJson(out, value, redact))
    throw KivError::argument(QStringLiteral("value cannot be encoded as JSON"));
}

// Reduces the levels of native log lines to four. An absent level arrives as an empty string and
// ends up as "info".
QString normalizeLevel(const QVariant& level) {
  const QString l = level.toString().toLower();
  if (l == QLatin1String("fatal") || l == QLatin1String("error")) return QStringLiteral("error");
  if (l == QLatin1String("warning") || l == QLatin1String("warn")) return QStringLiteral("warning");
  if (l == QLatin1String("debug")) return QStringLiteral("debug");
  return QStringLiteral("info");
}

// A header value taken from a file: only printable ASCII goes on the wire.
bool safeHeaderValue(const QString& v) {
  // An empty value is refused too. The range checked below starts above the space, so spaces, CR
  // and LF all fail it.
  if (v.isEmpty()) return false;
  for (const QChar c : v)
    if (c.unicode() < 0x21 || c.unicode() > 0x7e) return false;
  return true;
}

// Looks no further than the first non-blank line. An unreadable file, a line that is not a JSON
// object or a missing platform gives an empty string, for which uploadPendingFile sends "windows".
// A value that is not a string is returned as its JSON text.
QString firstEventPlatform(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  while (!f.atEnd()) {
    const QByteArray line = f.readLine();
    if (line.trimmed().isEmpty()) continue;
    const auto doc = parseJson(QString::fromUtf8(line));
    if (!doc || !doc->is_object()) return {};
    const auto it = doc->find("platform");
    if (it == doc->end() || it->is_null()) return {};
    return it->is_string() ? fromStd(it->get<std::string>()) : fromStd(it->dump());
  }
  return {};
}

// Result handed back from the worker thread: gz is filled only when kept is above 0, and malformed
// counts the records reported as discarded.
struct Prepared {
  QByteArray gz;
  int kept = 0;
  int malformed = 0;
};

// Runs on a pool thread through QtConcurrent, so it takes its arguments by value and touches no
// member of the service.
Prepared anonymizeAndCompress(QByteArray bytes, std::string packageId) {
  auto batch = privacy::anonymizeSpool(bytes, packageId);
  Prepared p;
  p.kept = batch.kept;
  p.malformed = batch.malformed;
  if (batch.kept > 0) p.gz = privacy::gzip(batch.body);
  return p;
}

// The uploader's own HTTP client: one attempt to the address by name, no fixed dial targets and no
// other port. It trusts what the panel client trusts and, like it, never follows a redirect (a 3xx
// is an answer, and the bearer token must not travel on). The connection limit covers TCP and TLS.
QCoro::Task<int> httpPost(QUrl address, QByteArray body, HttpHeaders headers, QSslConfiguration tls,
                          std::chrono::milliseconds connectTimeout, std::chrono::milliseconds responseTimeout) {
  // Deleted later, never inside one of its reply's signals (this coroutine resumes from them).
  auto* nam = new QNetworkAccessManager;
  // Releases the manager on each way out of the coroutine, exceptions included. The reply is a
  // child of the manager and goes with it.
  struct Release {
    QNetworkAccessManager* nam;
    ~Release() { nam->deleteLater(); }
  } release{nam};
  nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  const bool https = address.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
  QNetworkRequest request(address);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  if (https) request.setSslConfiguration(tls);
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  QNetworkReply* reply = nam->post(request, body);

  // Shared between the coroutine and the signal handlers. limit holds the bound of the phase now
  // running, so that a timeout error names the one that expired.
  struct Progress {
    bool certificate = false;
    bool timedOut = false;
    std::chrono::milliseconds limit{0};
  };
  auto progress = std::make_shared<Progress>();
  QObject::connect(reply, &QNetworkReply::sslErrors, reply, [progress] { progress->certificate = true; });
  auto* timer = new QTimer(reply);
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, reply, [progress, reply] {
    progress->timedOut = true;
    // abort() finishes the reply at once; queued so nothing resumes inside the timer's signal.
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
  });
  if (https) {
    progress->limit = connectTimeout;
    // The finished handshake ends the connection phase: restarting the timer replaces what is left
    // of the first limit with the full response limit. With limits of 5 s and 15 s, a handshake
    // after 4 s leaves 15 s for the answer, not 1 s.
    QObject::connect(reply, &QNetworkReply::encrypted, reply, [progress, timer, responseTimeout] {
      progress->limit = responseTimeout;
      timer->start(responseTimeout);
    });
    timer->start(connectTimeout);
  } else {
    // Plain HTTP reports no connected moment: one bound for both phases.
    progress->limit = connectTimeout + responseTimeout;
    timer->start(progress->limit);
  }
  // Awaiting a reply that has already finished would wait for a signal that does not come again.
  if (!reply->isFinished()) co_await qCoro(reply, &QNetworkReply::finished);
  timer->stop();
  // Detaches the handlers, so no late signal changes progress while the result is being worked
  // out.
  QObject::disconnect(reply, nullptr, reply, nullptr);

  // Checked before the status, because a reply aborted while its body was arriving may already
  // carry one.
  if (progress->timedOut) throw KivError::timeout(progress->limit, QStringLiteral("telemetry upload"));
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Qt reports 4xx and 5xx answers as reply errors as well. An answer with a status is returned as
  // a number here, and only a request without one goes on to the throws below.
  if (status.isValid() && status.toInt() > 0) {
    reply->readAll();
    co_return status.toInt();
  }
  // An untrusted certificate can also surface as a failed handshake, so the flag set by sslErrors
  // is tested first to keep the more exact kind.
  if (progress->certificate) throw KivError(ErrorKind::Certificate, reply->errorString());
  if (reply->error() == QNetworkReply::SslHandshakeFailedError) throw KivError(ErrorKind::Handshake, reply->errorString());
  throw KivError(ErrorKind::Socket, reply->errorString());
}

}  // namespace

// ---------------------------------------------------------------- spool

TelemetrySpool::TelemetrySpool(QString root, std::function<std::chrono::system_clock::time_point()> now,
                               std::chrono::milliseconds recheckInterval)
    : root_(QDir::cleanPath(root)), now_(std::move(now)), recheckInterval_(recheckInterval) {
  pending_ = root_ + QLatin1Char('/') + kPendingName;
  current_ = root_ + QLatin1Char('/') + kCurrentName;
  currentPath_ = std::filesystem::path(current_.toStdU16String());
}

TelemetrySpool::~TelemetrySpool() { close(); }

// Both folders have to exist and the current file has to open; on false, init switches to a folder
// under the temporary directory.
bool TelemetrySpool::prepare() {
  if (!paths::makePrivateDirectory(root_) || !paths::makePrivateDirectory(pending_)) return false;
  return ensureOpen();
}

void TelemetrySpool::close() {
  if (file_.isOpen()) file_.close();
}

// Tells whether the open handle still refers to the file at current_, holding exactly the bytes
// counted in written_. A false result makes ensureOpen reopen the file and count afresh.
bool TelemetrySpool::handleIsCurrent() {
  if (!file_.isOpen()) return false;
  const auto now = std::chrono::steady_clock::now();
  // Between checks the handle is taken as current, which spares a system call per record. An
  // interval of zero checks on each call.
  if (recheckInterval_.count() > 0 && now - lastCheck_ < recheckInterval_) return true;
  lastCheck_ = now;
#ifdef Q_OS_UNIX
  // One fstat on the open handle, no path walk: deleted (also with its directory) shows as no links.
  struct stat st {};
  if (::fstat(file_.handle(), &st) != 0) return false;
  return st.st_nlink > 0 && static_cast<qint64>(st.st_size) == written_;
#else
  // There is no link count here, so the size is looked up by path: a deleted file gives an error
  // and a replaced one usually a different size.
  std::error_code ec;
  const auto size = std::filesystem::file_size(currentPath_, ec);
  return !ec && static_cast<qint64>(size) == written_;
#endif
}

bool TelemetrySpool::ensureOpen() {
  // Missing, or changed behind our back (deleted, replaced, written by another process): reopen.
  if (handleIsCurrent()) return true;
  close();
  // The folder may have gone together with the file, so it is made again before opening.
  paths::makePrivateDirectory(root_);
  file_.setFileName(current_);
  if (!file_.open(QIODevice::Append | QIODevice::Unbuffered, kOwnerOnly)) return false;
  // Counting starts from what the file already holds, as records from an earlier run stay in it
  // and count towards the rotation limit.
  written_ = file_.size();
  lastCheck_ = std::chrono::steady_clock::now();
  if (written_ > 0) {
    // A line cut short by a crash must not swallow the next record: end it first.
    QFile probe(current_);
    if (probe.open(QIODevice::ReadOnly) && probe.seek(written_ - 1) && probe.read(1) != "\n") writeRaw("\n");
  }
  return true;
}

bool TelemetrySpool::writeRaw(std::string_view bytes) {
#ifdef Q_OS_UNIX
  // Straight to the descriptor: one write per record, nothing buffered in between.
  const int fd = file_.handle();
  // write may take only part of the data, so the loop continues with the rest and retries when a
  // signal interrupts it. written_ grows by what was really written, even if a later round fails,
  // which keeps the size comparison in handleIsCurrent true.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written_ += n;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
#else
  const qint64 n = file_.write(bytes.data(), static_cast<qint64>(bytes.size()));
  if (n > 0) written_ += n;
  return n == static_cast<qint64>(bytes.size());
#endif
}

// Expects one complete line with its newline. The marker callback is passed on to seal, which
// calls it only if pending files had to be dropped.
bool TelemetrySpool::append(std::string_view line, const std::function<std::string(int, qint64)>& overflowMarker) {
  if (!ensureOpen()) return false;
  // A record that fills the file exactly to the limit still fits. One larger than the limit by
  // itself is written all the same, into the file opened after sealing. If sealing fails, the
  // record joins the old file and is not lost.
  if (written_ + static_cast<qint64>(line.size()) > kRotateBytes) {
    seal(overflowMarker);
    if (!ensureOpen()) return false;
  }
  return writeRaw(line);
}

QStringList TelemetrySpool::pendingFiles() const {
  QStringList files;
  QDirIterator it(pending_, {QStringLiteral("*") + kSuffix}, QDir::Files | QDir::NoDotAndDotDot);
  while (it.hasNext()) files << it.next();
  // Names begin with the time in milliseconds, so as long as these have equal digit counts,
  // sorting by name puts the oldest file first. Both the upload order and the dropping in seal
  // rely on this.
  std::sort(files.begin(), files.end());
  return files;
}

// Moves the current file to the pending folder, trims that folder to its limit and returns what is
// left, oldest first. An empty current file is not moved, so repeated calls make no empty batches.
// If the move fails, the list is empty and the records stay in the current file.
QStringList TelemetrySpool::seal(const std::function<std::string(int, qint64)>& overflowMarker) {
  if (pending_.isEmpty()) return {};
  // The handle has to go before the rename: Windows refuses to move a file held open this way, and
  // on Unix later records would follow the file into the pending folder.
  close();
  std::error_code ec;
  auto size = std::filesystem::file_size(currentPath_, ec);
  // A missing file is created and measured again; if that fails too, it counts as empty and only
  // the pending files are handled.
  if (ec) {
    paths::makePrivateDirectory(root_);
    QFile(current_).open(QIODevice::Append, kOwnerOnly);
    size = std::filesystem::file_size(currentPath_, ec);
    if (ec) size = 0;
  }
  if (size > 0) {
    paths::makePrivateDirectory(pending_);
    // The random part keeps two files sealed within the same millisecond apart. The ending has to
    // match the filter in pendingFiles.
    const QString name = QStringLiteral("events-%1-%2.ndjson")
                             .arg(epochMs(now_()))
                             .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    if (!QFile::rename(current_, pending_ + QLatin1Char('/') + name)) {
      ensureOpen();
      return {};
    }
    ensureOpen();
  }
  QStringList files = pendingFiles();
  if (files.size() > kMaxPendingFiles) {
    const int excess = static_cast<int>(files.size()) - kMaxPendingFiles;
    int dropped = 0;
    qint64 droppedBytes = 0;
    // Removes from the front, so the oldest go first: with 3 files too many, indexes 0 to 2. The
    // size is read before removal, and only files really deleted are counted.
    for (int i = 0; i < excess; ++i) {
      const qint64 bytes = QFileInfo(files[i]).size();
      if (QFile::remove(files[i])) {
        ++dropped;
        droppedBytes += bytes;
      }
    }
    files = files.mid(excess);
    // Records the loss in the new current file, so it is reported with a later batch. It is
    // written with writeRaw, since append could seal again from in here.
    if (dropped > 0 && ensureOpen()) writeRaw(overflowMarker(dropped, droppedBytes));
  }
  return files;
}

// ---------------------------------------------------------------- service

TelemetryService::TelemetryService(TelemetrySettings settings) : settings_(std::move(settings)) {
  // Fills in the real clock and preference store unless the settings bring their own. Later code
  // calls both without testing them.
  if (!settings_.now) settings_.now = [] { return std::chrono::system_clock::now(); };
  if (!settings_.preferences) settings_.preferences = [] { return Preferences::instance(); };
  maintenance_.setInterval(settings_.maintenanceInterval);
  // The tick gets a QPointer because it suspends on the network and the service may be destroyed
  // meanwhile.
  connect(&maintenance_, &QTimer::timeout, this, [this] { runMaintenanceTick(QPointer<TelemetryService>(this)); });
}

TelemetryService::~TelemetryService() = default;

std::chrono::system_clock::time_point TelemetryService::now() const { return settings_.now(); }

QCoro::Task<void> TelemetryService::init(TelemetryContext context) {
  // A repeated call only merges the context. The scenario id is left out, as updateContext is the
  // one way to change it.
  if (initialised_ || initialising_) {
    context.scenarioId.reset();
    applyContext(context, false);
    co_return;
  }
  initialising_ = true;
  // Collects what had to be replaced by a default. The entries go out with telemetry_initialized
  // and raise its level to a warning.
  Json fallbacks = Json::object();
  try {
    prefs_ = settings_.preferences();
    if (!prefs_) fallbacks["prefs_unavailable"] = true;
  } catch (...) {
    prefs_.reset();
    fallbacks["prefs_error"] = currentErrorText();
  }
  // Returns the stored id, or creates and stores one. Without working preferences the id is random
  // and lasts for this run only, so start-up does not depend on the store.
  const auto persistentId = [&](const QString& key) {
    if (!prefs_) return randomHex(16);
    try {
      const auto stored = prefs_->getString(key);
      if (stored && !stored->isEmpty()) return *stored;
      const QString id = randomHex(16);
      prefs_->setString(key, id);
      return id;
    } catch (...) {
      return randomHex(16);
    }
  };
  installationId_ = persistentId(QStringLiteral("telemetry_installation_id"));
  deviceId_ = persistentId(QStringLiteral("telemetry_device_id"));
  std::optional<QString> storedScenario;
  if (prefs_) {
    try {
      storedScenario = prefs_->getString(QStringLiteral("telemetry_scenario_id"));
    } catch (...) {
    }
  }
  // Without a version the release becomes dev+0, whatever the build number; a version with an
  // empty build number gets +0.
  QString version = settings_.version, build = settings_.buildNumber;
  if (version.isEmpty()) {
    version = QStringLiteral("dev");
    build = QStringLiteral("0");
    fallbacks["package_info_fallback"] = "no application version";
  }
  if (build.isEmpty()) build = QStringLiteral("0");
  release_ = version + QLatin1Char('+') + build;

  QString root = settings_.rootDirectory.isEmpty() ? paths::telemetryRoot() : settings_.rootDirectory;
  spool_ = std::make_unique<TelemetrySpool>(root, settings_.now, settings_.spoolRecheckInterval);
  if (!spool_->prepare()) {
    fallbacks["root_dir_fallback"] = toStd(root);
    spool_ = std::make_unique<TelemetrySpool>(QDir::tempPath() + QStringLiteral("/kivvpn-telemetry"), settings_.now,
                                              settings_.spoolRecheckInterval);
    spool_->prepare();
  }
  // Set before the first event, because logEvent would otherwise call init again, and before
  // applyContext, because the fragment writes environment and release as null until then.
  initialised_ = true;
  initialising_ = false;
  maintenance_.stop();
  // Restarted here so that the first tick comes a full interval after set-up.
  maintenance_.start();

  TelemetryContext applied = context;
  applied.scenarioId.reset();
  applyContext(applied, false);
  // The stored scenario is put back after the context was applied, so the fragment has to be built
  // once more to include it.
  if (storedScenario && !storedScenario->isEmpty()) scenarioId_ = storedScenario;
  rebuildContextFragment();

  EventArgs args;
  args.fields = Json{{"root_dir", toStd(spool_->root())}, {"release", toStd(release_)}, {"environment", "test"}};
  if (!fallbacks.empty()) args.fields["init_fallbacks"] = fallbacks;
  args.level = fallbacks.empty() ? QStringLiteral("info") : QStringLiteral("warning");
  co_await logEvent(QStringLiteral("telemetry_initialized"), std::move(args));
}

QCoro::Task<void> TelemetryService::updateContext(TelemetryContext context) {
  applyContext(context, true);
  co_return;
}

void TelemetryService::applyContext(const TelemetryContext& c, bool withScenario) {
  // Absent and empty both mean "not known" and keep the earlier value, so a caller may pass only
  // what it has.
  const auto take = [](std::optional<QString>& slot, const std::optional<QString>& v) {
    if (v && !v->isEmpty()) slot = *v;
  };
  take(subscriptionUrl_, c.subscriptionUrl);
  take(userId_, c.userId);
  take(selectedServer_, c.selectedServer);
  take(method_, c.method);
  if (c.networkType && !c.networkType->isEmpty()) networkType_ = *c.networkType;
  // Here empty differs from absent: an empty id clears the scenario in memory and in the
  // preferences, an absent one leaves it alone. A failure to store is ignored and the value in
  // memory stands.
  if (withScenario && c.scenarioId) {
    const bool clear = c.scenarioId->isEmpty();
    scenarioId_ = clear ? std::nullopt : c.scenarioId;
    if (prefs_) {
      try {
        if (clear)
          prefs_->remove(QStringLiteral("telemetry_scenario_id"));
        else
          prefs_->setString(QStringLiteral("telemetry_scenario_id"), *c.scenarioId);
      } catch (...) {
      }
    }
  }
  rebuildContextFragment();
}

// Builds the part of a record that changes seldom, so encodeRecord can copy it as it is. It has to
// run after each change to a field listed here, or records keep the old value. The subscription
// address, which holds the upload token, is not among them.
void TelemetryService::rebuildContextFragment() {
  std::string f;
  f += ",\"environment\":";
  f += initialised_ ? "\"test\"" : "null";
  appendMember(f, "release", initialised_ ? std::optional<QString>(release_) : std::nullopt);
  appendMember(f, "installation_id", installationId_.isEmpty() ? std::nullopt : std::optional<QString>(installationId_));
  appendMember(f, "device_id", deviceId_.isEmpty() ? std::nullopt : std::optional<QString>(deviceId_));
  appendMember(f, "user_id", userId_);
  appendMember(f, "session_id", sessionId_.isEmpty() ? std::nullopt : std::optional<QString>(sessionId_));
  appendMember(f, "scenario_id", scenarioId_);
  appendMember(f, "selected_server", selectedServer_);
  appendMember(f, "method", method_);
  appendMember(f, "network_type", networkType_);
  contextFragment_ = std::move(f);
}

// Builds one line by hand in a fixed order and ends it with a newline. The closing newline is what
// marks a record as complete in the spool. Empty message, fields and metrics are left out, and
// values that are not objects are treated like empty ones.
std::string TelemetryService::encodeRecord(const QString& event, const EventArgs& args) const {
  std::string line;
  line.reserve(512);
  line += "{\"ts\":\"";
  appendIsoMicros(line, now());
  line += "\",\"platform\":\"windows\",\"runtime\":";
  appendText(line, args.runtime.isEmpty() ? kAppRuntime : args.runtime);
  // The fragment starts with a comma and ends without one, so it fits between the runtime and the
  // level.
  line += contextFragment_;
  line += ",\"level\":";
  appendText(line, args.level);
  line += ",\"event\":";
  appendText(line, event);
  if (!args.message.isEmpty()) {
    line += ",\"message\":";
    appendText(line, privacy::sanitizeMessage(args.message));
  }
  if (args.fields.is_object() && !args.fields.empty()) {
    line += ",\"fields\":";
    // Fields are encoded with redaction on, metrics below with it off.
    appendStrict(line, args.fields, true);
  }
  if (args.metrics.is_object() && !args.metrics.empty()) {
    line += ",\"metrics\":";
    appendStrict(line, args.metrics, false);
  }
  line += "}\n";
  return line;
}

std::string TelemetryService::overflowMarker(int droppedFiles, qint64 droppedBytes) const {
  EventArgs args;
  args.level = QStringLiteral("warning");
  args.metrics = Json{{"dropped_files", droppedFiles}, {"dropped_bytes", droppedBytes}};
  return encodeRecord(QStringLiteral("telemetry_queue_overflow"), args);
}

// Entry point of all events. The encoding and the write run without suspending, so a record
// carries the context and session that hold at that moment.
QCoro::Task<void> TelemetryService::logEvent(QString event, EventArgs args) {
  if (!initialised_) co_await init(TelemetryContext{});
  if (!spool_) co_return;
  try {
    const std::string line = encodeRecord(event, args);
    spool_->append(line, [this](int files, qint64 bytes) { return overflowMarker(files, bytes); });
  } catch (...) {
    // Recording never fails towards the caller: the event is dropped.
  }
}

// Wraps the spool's seal so that callers see an empty list both before init and after an error.
QStringList TelemetryService::seal() {
  if (!spool_) return {};
  try {
    return spool_->seal([this](int files, qint64 bytes) { return overflowMarker(files, bytes); });
  } catch (...) {
    return {};
  }
}

QCoro::Task<QString> TelemetryService::startSession(QString method, QString networkType, QString selectedServer,
                                                    QString subscriptionUrl, QString userId) {
  // The scenario is left absent, so a new session does not touch it. Empty arguments keep the
  // values already known.
  TelemetryContext context{subscriptionUrl, userId, selectedServer, method, networkType, std::nullopt};
  co_await init(context);
  // Closes the batch before the new id is set, so events from before the session go into a file of
  // their own, provided the move succeeds.
  seal();
  sessionId_ = QString::number(epochMs(now())) + QLatin1Char('-') + randomHex(6);
  rebuildContextFragment();
  EventArgs args;
  args.fields = Json{{"session_reason", "connect"}};
  // Copied before the wait, so the caller gets the id of the session started here even if the
  // member has changed by then.
  const QString id = sessionId_;
  co_await logEvent(QStringLiteral("session_started"), std::move(args));
  co_return id;
}

// Does nothing without a running session. The closing event is logged while the id is still in the
// context, so it belongs to the session it ends, and the seal makes that batch ready for upload.
QCoro::Task<void> TelemetryService::endSession(QString outcome, QString reason, Json metrics) {
  if (sessionId_.isEmpty()) co_return;
  const QString ended = sessionId_;
  EventArgs args;
  args.level = QStringLiteral("warning");
  args.fields = Json{{"outcome", toStd(outcome)}};
  if (!reason.isEmpty()) args.fields["reason"] = toStd(reason);
  args.metrics = metrics.is_object() ? std::move(metrics) : Json::object();
  co_await logEvent(QStringLiteral("session_finished"), std::move(args));
  seal();
  // Another session may have started during the wait; its id must not be cleared.
  if (sessionId_ == ended) {
    sessionId_.clear();
    rebuildContextFragment();
  }
}

QCoro::Task<void> TelemetryService::recordComponentLog(QString component, QString message) {
  EventArgs args;
  args.level = QStringLiteral("debug");
  args.message = std::move(message);
  args.fields = Json{{"component", toStd(component)}};
  co_await logEvent(QStringLiteral("component_log"), std::move(args));
}

QCoro::Task<void> TelemetryService::recordNativeLog(QVariantMap line) {
  EventArgs args;
  args.runtime = line.contains(QStringLiteral("runtime")) ? line.value(QStringLiteral("runtime")).toString()
                                                           : QStringLiteral("native");
  if (args.runtime.isEmpty()) args.runtime = QStringLiteral("native");
  args.level = normalizeLevel(line.value(QStringLiteral("level")));
  // The text comes from "message", then "log", then the whole map as JSON. The presence of the key
  // decides, so an empty "message" is not replaced by "log".
  if (line.contains(QStringLiteral("message")))
    args.message = line.value(QStringLiteral("message")).toString();
  else if (line.contains(QStringLiteral("log")))
    args.message = line.value(QStringLiteral("log")).toString();
  else
    args.message = dumpJsonText(fromVariant(line));
  // The complete line is kept as fields, so keys without a place of their own in the record are
  // not lost.
  args.fields = fromVariant(line);
  co_await logEvent(QStringLiteral("native_log"), std::move(args));
}

QCoro::Task<void> TelemetryService::captureException(ErrorInfo error, QString event, CaptureArgs args) {
  EventArgs e;
  e.level = QStringLiteral("error");
  e.message = args.message.isEmpty() ? error.text : args.message;
  e.fields = args.fields.is_object() ? args.fields : Json::object();
  // Set last, so it replaces an error_type supplied by the caller.
  e.fields["error_type"] = toStd(privacy::telemetryErrorType(error.typeName));
  co_await logEvent(std::move(event), std::move(e));
}

QCoro::Task<void> TelemetryService::captureMessage(QString message, QString event, Json fields, QString level,
                                                   Json metrics) {
  EventArgs e;
  e.level = level.isEmpty() ? QStringLiteral("info") : level;
  e.message = std::move(message);
  e.fields = fields.is_object() ? std::move(fields) : Json::object();
  e.metrics = metrics.is_object() ? std::move(metrics) : Json::object();
  co_await logEvent(std::move(event), std::move(e));
}

// ---------------------------------------------------------------- upload

TelemetrySettings TelemetrySettings::fromBuild() {
  TelemetrySettings settings;
  settings.version = QStringLiteral(KIV_VERSION);
  settings.buildNumber = QStringLiteral(KIV_BUILD_NUMBER);
  settings.mobilePackageId = QStringLiteral(KIV_MOBILE_PACKAGE_ID);
  QFile ca(QStringLiteral(KIV_CA_RESOURCE));
  // If the resource cannot be opened, caPem stays empty and TelemetryService::caPem falls back to
  // the bundled certificate.
  if (ca.open(QIODevice::ReadOnly)) settings.caPem = ca.readAll();
  return settings;
}

Json TelemetryService::anonymousDiagnostic(const Json& event) const {
  return privacy::anonymousDiagnostic(event, toStd(settings_.mobilePackageId));
}

// Derives the upload addresses and the bearer token from the subscription address; nullopt means
// that nothing can be sent. Scheme, host and port are carried over, only the path is replaced.
std::optional<TelemetryService::UploadTarget> TelemetryService::buildUploadRequest(const QString& subscriptionUrl) {
  const QUrl url(subscriptionUrl, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  QString path = url.path(QUrl::FullyDecoded);
  if (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
  const QStringList segments = path.split(QLatin1Char('/'));
  const auto i = segments.indexOf(QStringLiteral("subs"));
  // The path /v1/subs/abc/config.json splits into v1, subs, abc and config.json: "subs" is found
  // at index 1, so the token is at 2 and the file name at 3. The size test keeps both inside the
  // list.
  if (i < 0 || i + 2 >= segments.size() || segments[i + 2] != QLatin1String("config.json")) return std::nullopt;
  const QString token = segments[i + 1];
  // The token becomes a header value: anything but printable ASCII could forge headers.
  if (!safeHeaderValue(token)) return std::nullopt;
  UploadTarget t;
  t.events = url;
  t.events.setFragment(QString());
  t.events.setPath(QStringLiteral("/api/telemetry/events"));
  t.heartbeat = t.events;
  t.heartbeat.setPath(QStringLiteral("/api/telemetry/heartbeat"));
  t.token = token.toLatin1();
  return t;
}

// A certificate from the settings takes precedence. The bundled one is read once per process, and
// an unreadable resource gives an empty array.
QByteArray TelemetryService::caPem() const {
  if (!settings_.caPem.isEmpty()) return settings_.caPem;
  static const QByteArray bundled = [] {
    QFile f(QStringLiteral(":/kiv/assets/kivvpn_ca.crt"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }();
  return bundled;
}

QCoro::Task<int> TelemetryService::send(QUrl address, QByteArray body, HttpHeaders headers) {
  // A configured uploader replaces the HTTP client completely, so the TLS set-up below is skipped.
  if (settings_.uploader) co_return co_await settings_.uploader(std::move(address), std::move(body), std::move(headers));
  if (!tls_) {
    // The system roots plus the service's CA, built once: reading the system store is not cheap.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> roots = QSslConfiguration::systemCaCertificates();
    roots += QSslCertificate::fromData(caPem(), QSsl::Pem);
    tls.setCaCertificates(roots);
    tls_ = tls;
  }
  co_return co_await httpPost(std::move(address), std::move(body), std::move(headers), *tls_,
                              settings_.connectTimeout, settings_.responseTimeout);
}

int TelemetryService::pendingFileCount() const { return spool_ ? static_cast<int>(spool_->pendingFiles().size()) : 0; }

// Returns true when the file is finished with and may be deleted, false when it should stay in the
// queue. The file itself is not removed here; flushPass does that.
QCoro::Task<bool> TelemetryService::uploadPendingFile(QString path) {
  const auto target = subscriptionUrl_ ? buildUploadRequest(*subscriptionUrl_) : std::nullopt;
  if (!target) co_return false;
  if (!QFileInfo::exists(path)) {
    qDebug().noquote() << "[TelemetryService] pending file vanished before upload:" << path;
    co_return false;
  }
  const QString platform = firstEventPlatform(path);
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    qDebug().noquote() << QStringLiteral("[TelemetryService] pending file unreadable, dropping upload (%1): %2")
                              .arg(path, f.errorString());
    co_return false;
  }
  QByteArray bytes = f.readAll();
  f.close();
  // The service may be destroyed while the worker thread runs, so it is tested through this
  // pointer before send is called.
  QPointer<TelemetryService> self(this);
  const Prepared prepared =
      co_await QtConcurrent::run(anonymizeAndCompress, std::move(bytes), toStd(settings_.mobilePackageId));
  for (int i = 0; i < prepared.malformed; ++i)
    qDebug().noquote() << "[TelemetryService] discarded incomplete diagnostic event";
  // Nothing worth sending was left after anonymising. Reporting success lets flushPass delete the
  // file, which would otherwise hold up the ones after it on each pass.
  if (prepared.kept == 0) co_return true;
  if (!self || prepared.gz.isEmpty()) co_return false;
  HttpHeaders headers{
      {"authorization", "Bearer " + target->token},
      {"content-type", "application/x-ndjson"},
      {"content-encoding", "gzip"},
      {"X-KivVPN-Platform", safeHeaderValue(platform) ? platform.toLatin1() : QByteArray("windows")},
  };
  // co_await is not allowed inside a catch block, so the exception is stored and looked at
  // afterwards, here using locals only.
  std::exception_ptr failure;
  int status = 0;
  try {
    status = co_await send(target->events, prepared.gz, headers);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    qDebug().noquote() << "[TelemetryService] diagnostic upload failed:" << describeError(failure).typeName;
    co_return false;
  }
  // Only a 2xx answer counts as delivered. A redirect or an error status keeps the file for a
  // later pass.
  co_return status >= 200 && status <= 299;
}

QCoro::Task<void> TelemetryService::flushQueue(QString reason) {
  // flushing_ prevents overlapping passes, which would upload the same files twice. The flag is
  // set and cleared in flushPass.
  if (!remoteDeliveryAllowed_ || !initialised_ || flushing_ || !subscriptionUrl_ || subscriptionUrl_->isEmpty())
    co_return;
  co_await flushPass(QPointer<TelemetryService>(this), std::move(reason));
}

// Takes the service as a QPointer and tests it after each wait, since a pass can outlive it.
QCoro::Task<void> TelemetryService::flushPass(QPointer<TelemetryService> self, QString reason) {
  self->flushing_ = true;
  EventArgs args;
  args.level = QStringLiteral("debug");
  args.fields = Json{{"reason", toStd(reason)}};
  // Logged before the seal, so the current file is not empty and this event travels in the batch
  // it announces.
  co_await self->logEvent(QStringLiteral("telemetry_flush_requested"), std::move(args));
  if (!self) co_return;
  const QStringList files = self->seal();
  std::exception_ptr failure;
  try {
    // A pass handles at most five files; with 12 waiting, three successful passes send 5, 5 and 2
    // of them. The first failure ends the pass, so files go out in order and a dead connection is
    // not tried for each one.
    for (int i = 0; i < files.size() && i < 5; ++i) {
      const bool ok = co_await self->uploadPendingFile(files[i]);
      if (!self || !ok) break;
      QFile f(files[i]);
      // A failed removal matters only if the file still exists; it then stays in the queue.
      if (!f.remove() && f.exists())
        qDebug().noquote() << QStringLiteral("[TelemetryService] pending file already removed (%1): %2")
                                  .arg(files[i], f.errorString());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached after errors too, so a failed pass does not block later ones.
  if (self) self->flushing_ = false;
  if (failure) qDebug().noquote() << "[TelemetryService] upload pass failed:" << describeError(failure).text;
}

// Reports the queue length and the network type under the same conditions as an upload. Neither a
// failure nor the status has any effect; the next tick sends a new one.
QCoro::Task<void> TelemetryService::sendHeartbeat() {
  if (!remoteDeliveryAllowed_ || !initialised_ || !subscriptionUrl_ || subscriptionUrl_->isEmpty()) co_return;
  const auto target = buildUploadRequest(*subscriptionUrl_);
  if (!target) co_return;
  const Json body{{"queue_depth", pendingFileCount()}, {"network_type", toStd(networkType_)}};
  HttpHeaders headers{{"authorization", "Bearer " + target->token},
                      {"content-type", "application/json"},
                      {"X-KivVPN-Platform", "windows"}};
  try {
    co_await send(target->heartbeat, dumpJson(body), headers);
  } catch (...) {
  }
}

// One maintenance round: the heartbeat follows the flush, so its queue_depth counts what the flush
// left behind. The service is tested again in between, because it may have gone during the upload.
QCoro::Task<void> TelemetryService::runMaintenanceTick(QPointer<TelemetryService> self) {
  if (!self) co_return;
  co_await self->flushQueue(QStringLiteral("periodic"));
  if (!self) co_return;
  co_await self->sendHeartbeat();
}

}  // namespace kiv
