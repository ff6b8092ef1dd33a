/*
 * Finds an engine executable's version by running it with `version`, parsing what it prints and
 * checking that against the supported versions. A cache keyed by kind and canonical path spares
 * the run while the file's size and modification time stay the same. A failed start, a time-out or
 * output without a version comes back as a result with a message, not as an exception.
 */
#include "engines/engine_version.h"

#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <exception>
#include <string>

#include "core/errors.h"

namespace kiv {
namespace {

std::string_view engineName(EngineKind kind) {
  return kind == EngineKind::xray ? supported_engines::kXrayName : supported_engines::kSingboxName;
}

// Whole seconds are shown as seconds: 5000 ms gives "5 s", 1500 ms gives "1500 ms".
QString timeLimitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return QStringLiteral("%1 s").arg(limit.count() / 1000);
  return QStringLiteral("%1 ms").arg(limit.count());
}

EngineVersionResult unreadable(EngineKind kind, const QString& fileName, const QString& reason) {
  EngineVersionResult result;
  result.message = QString::fromStdString(
      supported_engines::unreadableMessage(engineName(kind), fileName.toStdString(), reason.toStdString()));
  return result;
}

}  // namespace

QCoro::Task<EngineVersionResult> EngineVersionProbe::probe(EngineKind kind, QString executable) {
  // Nothing of `this` is touched past the first suspension.
  const std::shared_ptr<Cache> cache = cache_;
  const std::chrono::milliseconds timeLimit = timeLimit_;
  const QFileInfo info(executable);
  const QString fileName = info.fileName();
  const QString canonical = info.canonicalFilePath();
  std::optional<std::pair<EngineKind, QString>> key;
  Stamp stamp;
  // Without a key the run is still tried, but its result is not cached.
  if (!canonical.isEmpty() && info.isFile()) {
    key.emplace(kind, canonical);
    stamp = {info.size(), info.lastModified()};
    const auto cached = cache->find(*key);
    if (cached != cache->end() && cached->second.stamp == stamp) co_return cached->second.result;
  }

  ProcessRunResult run;
  try {
    run = co_await runProcess(executable, {QStringLiteral("version")}, info.absolutePath(), {}, timeLimit);
  } catch (const KivError& error) {
    co_return unreadable(kind, fileName,
                         error.kind() == ErrorKind::Timeout
                             ? QStringLiteral("it did not answer within ") + timeLimitText(timeLimit)
                             : QString::fromUtf8(supported_engines::kReasonNotStarted));
  } catch (const std::exception&) {
    co_return unreadable(kind, fileName, QString::fromUtf8(supported_engines::kReasonNotStarted));
  }

  // One byte past the bound tells the parser the output was cut. A UTF-16 unit never takes fewer
  // than one UTF-8 byte, so this many units hold at least that many bytes.
  const qsizetype keep = static_cast<qsizetype>(supported_engines::kOutputLimit) + 1;
  const QByteArray head = run.standardOutput.left(keep).toUtf8();
  // Non-ASCII text grows in UTF-8, so `head` is cut again: with a `keep` of 5, five two-byte
  // characters make 10 bytes, of which 5 stay.
  std::string output(head.constData(), static_cast<std::size_t>(std::min(head.size(), keep)));
  const std::optional<EngineVersion> version =
      kind == EngineKind::xray ? parseXrayVersion(std::move(output)) : parseSingboxVersion(std::move(output));
  // The exit code matters only here: a version that parses is accepted even when the run ended
  // with an error.
  if (!version) {
    const QString reason = run.exitCode == 0
                               ? QString::fromUtf8(supported_engines::kReasonNoVersion)
                               : QStringLiteral("it exited with code %1 and printed no version").arg(run.exitCode);
    co_return unreadable(kind, fileName, reason);
  }

  const std::string name = fileName.toStdString();
  const EngineVersionCheck check =
      kind == EngineKind::xray ? checkXrayVersion(*version, name) : checkSingboxVersion(*version, name);
  EngineVersionResult result;
  result.supported = check.supported;
  result.singboxLine = check.line;
  result.version = QString::fromStdString(version->text);
  result.message = QString::fromStdString(check.message);
  // Unsupported versions are cached too; unreadable ones are not, so they are run again next time.
  // The stamp dates from before the run, so a file whose size or time changed meanwhile is probed
  // afresh.
  if (key) (*cache)[*key] = Entry{stamp, result};
  co_return result;
}

}  // namespace kiv
