#pragma once

#include <QFile>
#include <QString>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kiv {

namespace telemetry_detail {
// Milliseconds since the epoch: pending file names and session ids carry it.
qint64 epochMs(std::chrono::system_clock::time_point t);
}  // namespace telemetry_detail

// The spool: one current file appended to, sealed files in "pending" waiting for upload.
// File operations are synchronous calls on the one event loop, so they run strictly one after
// another in call order without a queue of their own.
class TelemetrySpool {
 public:
  static constexpr qint64 kRotateBytes = 2097152;
  static constexpr int kMaxPendingFiles = 512;
  // Without consent nothing is uploaded, so the spool is a ring: the current file and two sealed
  // ones, at most 6 MiB.
  static constexpr int kMaxPendingFilesWithoutConsent = 2;

  TelemetrySpool(QString root, std::function<std::chrono::system_clock::time_point()> now,
                 std::chrono::milliseconds recheckInterval = std::chrono::milliseconds(20));
  ~TelemetrySpool();

  const QString& root() const { return root_; }
  const QString& pendingDirectory() const { return pending_; }
  const QString& currentFile() const { return current_; }

  // Creates the root, the pending directory and the current file. False when the root is unusable.
  bool prepare();
  // Rolls the current file when the line would take it past the limit, then appends the line
  // and hands it to the OS before returning.
  bool append(std::string_view line, const std::function<std::string(int, qint64)>& overflowMarker);
  // How many sealed files are kept; the oldest go first, on the next seal.
  void setMaxPendingFiles(int count) { maxPending_ = count; }
  int maxPendingFiles() const { return maxPending_; }
  // Moves a non-empty current file into "pending"; yields the pending files, oldest first, at most
  // maxPendingFiles().
  QStringList seal(const std::function<std::string(int, qint64)>& overflowMarker);
  QStringList pendingFiles() const;

 private:
  bool ensureOpen();
  bool handleIsCurrent();
  void close();
  bool writeRaw(std::string_view bytes);

  QString root_, pending_, current_;
  std::filesystem::path currentPath_;
  std::function<std::chrono::system_clock::time_point()> now_;
  QFile file_;
  qint64 written_ = 0;  // size of the current file as this process last left it
  int maxPending_ = kMaxPendingFilesWithoutConsent;
  std::chrono::milliseconds recheckInterval_;
  std::chrono::steady_clock::time_point lastCheck_{};
};

}  // namespace kiv
