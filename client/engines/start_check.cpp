/*
 * Runs the sing-box configuration check and computes the digest that identifies what was checked.
 * The two are separate: run() records nothing, and only a later accept() makes a digest match.
 */
#include "engines/start_check.h"

#include "engine_config/engine_config.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kiv {

namespace {

// The engine's own check never runs this long.
constexpr std::chrono::milliseconds kCheckTimeLimit{60000};

}  // namespace

QByteArray StartCheck::fingerprint(const QString& executable, const QString& runtimeDir, const QString& configPath,
                                   const std::optional<QString>& protectedProbeHost) {
  const QString variant = protectedProbeHost ? QStringLiteral("protected ") + *protectedProbeHost : QStringLiteral("plain");
  QCryptographicHash hash(QCryptographicHash::Sha256);
  // Hashed first, so a plain and a protected start over identical files get different digests.
  hash.addData(variant.toUtf8() + '\n');
  const QFileInfo binary(executable);
  if (!binary.isFile()) return {};
  hash.addData(QFile::encodeName(binary.absoluteFilePath()));
  hash.addData(QByteArray::number(binary.size()) + '/' + QByteArray::number(binary.lastModified().toMSecsSinceEpoch()));
  QStringList read{configPath};
  for (const auto& bundled : kBundledRuleSets) read << QDir(runtimeDir).filePath(QLatin1String(bundled.file));
  for (const QString& path : read) {
    QFile file(path);
    if (!file.exists()) {
      // A missing file is a state of its own, not a failure: the digest changes once the file
      // appears.
      hash.addData(QByteArrayView("-"));
      continue;
    }
    if (!file.open(QIODevice::ReadOnly)) return {};
    // The size marks where each file ends: "ab" then "c" hashes as 2:ab1:c, but "a" then "bc" as
    // 1:a2:bc.
    hash.addData(QByteArray::number(file.size()) + ':');
    if (!hash.addData(&file)) return {};
  }
  return hash.result();
}

QCoro::Task<ProcessRunResult> StartCheck::run(QString executable, QString runtimeDir, QString configPath,
                                              QMap<QString, QString> environment) {
  // The -D option sets sing-box's working directory, so relative paths in the configuration
  // resolve against the runtime folder.
  return runProcess(executable, {QStringLiteral("check"), QStringLiteral("-D"), runtimeDir, QStringLiteral("-c"), configPath},
                    runtimeDir, std::move(environment), kCheckTimeLimit);
}

QString StartCheck::failureText(const ProcessRunResult& result) {
  QString text = result.standardError.trimmed();
  if (text.isEmpty()) text = result.standardOutput.trimmed();
  if (text.isEmpty()) text = QStringLiteral("sing-box config check failed");
  return text;
}

}  // namespace kiv
