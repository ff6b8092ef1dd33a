#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QCoro/QCoroTask>
#include <optional>

#include "engines/engine_processes.h"

namespace kiv {

// sing-box's own check of its configuration before a start. Its answer depends only on the engine
// binary and the files it reads, so a start of what was accepted last time (a reconnect, a restart)
// does not pay for it again.
class StartCheck {
 public:
  // What the check reads: the binary (by path, size and time), the configuration and the staged
  // rule set, plus how the configuration is changed before the check: for a protected start (given
  // the probe host) the preparation adds a fresh health token and port each time, whose values do not
  // change the answer, so the text before it stands for the result. Empty when a file cannot be
  // read, which never matches.
  static QByteArray fingerprint(const QString& executable, const QString& runtimeDir, const QString& configPath,
                                const std::optional<QString>& protectedProbeHost);

  bool accepted(const QByteArray& fingerprint) const { return !fingerprint.isEmpty() && fingerprint == accepted_; }
  void accept(QByteArray fingerprint) { accepted_ = std::move(fingerprint); }
  void forget() { accepted_.clear(); }

  // Runs `sing-box check` over the configuration in the runtime directory; fails past a time limit
  // instead of blocking every later operation behind it.
  static QCoro::Task<ProcessRunResult> run(QString executable, QString runtimeDir, QString configPath,
                                           QMap<QString, QString> environment);
  // The reason a failed check gives: its error output, else its output, else a fixed text.
  static QString failureText(const ProcessRunResult& result);

 private:
  QByteArray accepted_;  // fingerprint of the last configuration the check accepted
};

}  // namespace kiv
