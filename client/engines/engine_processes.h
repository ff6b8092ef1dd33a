#pragma once

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <chrono>

#include "core/log.h"

namespace kiv {

// Result of a process run to completion.
struct ProcessRunResult {
  int exitCode = -1;
  QString standardOutput;
  QString standardError;
};

// Runs a process to its end (no shell; the system environment plus `environment`). Past
// `timeLimit` it is killed and the run fails with the time-out error.
QCoro::Task<ProcessRunResult> runProcess(QString executable, QStringList arguments, QString workingDirectory,
                                         QMap<QString, QString> environment, std::chrono::milliseconds timeLimit);

enum class EngineKind { singbox, xray };

// The engine child processes, at most one of each kind: starting them, passing their output on line
// by line, confirming a start that lived through its first moment, telling an expected exit from an
// unexpected one, and ending them. How an engine is asked to end, and how it is tied to the client
// so that it never outlives it (a kill-on-close job object on Windows, a parent-death signal on
// Linux), is the platform's part and stays in this class.
class EngineProcesses : public QObject {
  Q_OBJECT
 public:
  EngineProcesses(ComponentLog log, std::chrono::milliseconds stopTimeLimit,
                  std::chrono::milliseconds confirmDelay, QObject* parent = nullptr);
  // Engines still running (asked to exit by `dispose`, or not at all) get the stop time limit to
  // end, then are killed, and the kill is waited for: the client quits with no engine left.
  ~EngineProcesses() override;

  // Beside the engines' working files: which engines of ours run, so that a later client can end
  // one this client could not.
  static inline const QString kRecordFileName = QStringLiteral("engines.pid");

  // Starts the engine as the one of its kind and follows its output and exit; its process id.
  // The first start in a working directory first ends the engines of ours recorded there that
  // still run (a process with a recorded id but another image is left alone).
  // Fails with KivError when it does not start.
  QCoro::Task<qint64> start(EngineKind kind, QString executable, QStringList arguments, QString workingDirectory,
                            QMap<QString, QString> environment);
  bool has(EngineKind kind) const { return !slot(kind).isNull(); }
  bool any() const { return has(EngineKind::singbox) || has(EngineKind::xray); }
  qint64 processId(EngineKind kind) const;

  // Asks the engine of that kind to end and kills it when it has not within the stop time limit;
  // returns once it is gone (or a kill went unanswered for a bounded time). It stays the one of
  // its kind until forgotten.
  QCoro::Task<void> stop(EngineKind kind);
  void forget(EngineKind kind);

  // Set while the client itself stops the engines: their exits are then expected.
  void setStopRequested(bool requested) { stopRequested_ = requested; }

  // `confirmed` follows after the confirmation delay unless that engine exits or the wait is
  // cancelled; each kind has its own wait, so one engine's exit never cancels the other's.
  void confirmStart(EngineKind kind);
  void cancelConfirmation();
  void cancelConfirmation(EngineKind kind);

  // Silences every signal and asks the running engines to end (the destructor waits for them).
  void dispose();

 signals:
  // One line of an engine's output: `type` "log" (standard output) or "error" (standard error).
  void outputLine(const QString& line, const QString& type);
  // The engine of that kind is still there after the confirmation delay.
  void confirmed(EngineKind kind);
  // The current engine of that kind ended; it is forgotten. A signal death reads as a negative code.
  void exited(EngineKind kind, int exitCode, bool unexpected);

 private:
  QPointer<QProcess>& slot(EngineKind kind) { return kind == EngineKind::xray ? xray_ : singbox_; }
  const QPointer<QProcess>& slot(EngineKind kind) const { return kind == EngineKind::xray ? xray_ : singbox_; }
  QPointer<QTimer>& confirmTimer(EngineKind kind) { return kind == EngineKind::xray ? confirmXray_ : confirmSingbox_; }
  void attach(QProcess* process);
  void drainLines(QByteArray& buffer, const QString& type, bool final);
  void onExit(QProcess* process, int exitCode);
  QCoro::Task<void> endLeftovers(QString directory);
  void writeRecord();

  ComponentLog log_;
  std::chrono::milliseconds stopTimeLimit_;
  std::chrono::milliseconds confirmDelay_;
  QPointer<QProcess> singbox_;
  QPointer<QProcess> xray_;
  QPointer<QTimer> confirmSingbox_;
  QPointer<QTimer> confirmXray_;
  QString recordDirectory_;  // where the record is kept; set by the first start
  bool stopRequested_ = false;
  bool disposed_ = false;
};

}  // namespace kiv
