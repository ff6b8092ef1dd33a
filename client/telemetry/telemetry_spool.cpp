/*
 * Keeps telemetry lines on disk in one growing file and moves it into a pending directory once it
 * is full or a caller asks. Each append first makes sure the open handle still matches the file on
 * disk, reopening it if not, and rolls the file when the line would not fit. Sealing renames the
 * current file, opens a new one, and then deletes the oldest pending files above the limit,
 * leaving a marker line about the loss. The byte count in written_ ties these steps together: it
 * decides when to roll and reveals changes made by others, so every write has to update it.
 */
#include "telemetry/telemetry_spool.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRandomGenerator>
#include <algorithm>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "core/paths.h"

namespace kiv {
namespace telemetry_detail {

qint64 epochMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace telemetry_detail

namespace {

const QString kCurrentName = QStringLiteral("current.ndjson");
const QString kPendingName = QStringLiteral("pending");
// Spool files carry account and server details: owner-only where the platform has modes.
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// pendingFiles() filters on this suffix, so the names built in seal() must end with it or sealed
// files would never be listed.
const QString kSuffix = QStringLiteral(".ndjson");

}  // namespace

using telemetry_detail::epochMs;

TelemetrySpool::TelemetrySpool(QString root, std::function<std::chrono::system_clock::time_point()> now,
                               std::chrono::milliseconds recheckInterval)
    : root_(QDir::cleanPath(root)), now_(std::move(now)), recheckInterval_(recheckInterval) {
  pending_ = root_ + QLatin1Char('/') + kPendingName;
  current_ = root_ + QLatin1Char('/') + kCurrentName;
  // Built from UTF-16 so that non-ASCII folder names do not depend on the narrow system encoding.
  currentPath_ = std::filesystem::path(current_.toStdU16String());
}

TelemetrySpool::~TelemetrySpool() { close(); }

bool TelemetrySpool::prepare() {
  if (!paths::makePrivateDirectory(root_) || !paths::makePrivateDirectory(pending_)) return false;
  return ensureOpen();
}

void TelemetrySpool::close() {
  if (file_.isOpen()) file_.close();
}

// Within the recheck interval an open handle is accepted unchecked. After that, the size on disk
// must equal written_; a difference means another writer or a replaced file. The steady clock
// keeps the interval immune to changes of the system time.
bool TelemetrySpool::handleIsCurrent() {
  if (!file_.isOpen()) return false;
  const auto now = std::chrono::steady_clock::now();
  if (recheckInterval_.count() > 0 && now - lastCheck_ < recheckInterval_) return true;
  lastCheck_ = now;
#ifdef Q_OS_UNIX
  // One fstat on the open handle, no path walk: deleted (also with its directory) shows as no links.
  struct stat st {};
  if (::fstat(file_.handle(), &st) != 0) return false;
  return st.st_nlink > 0 && static_cast<qint64>(st.st_size) == written_;
#else
  std::error_code ec;
  const auto size = std::filesystem::file_size(currentPath_, ec);
  return !ec && static_cast<qint64>(size) == written_;
#endif
}

bool TelemetrySpool::ensureOpen() {
  // Missing, or changed behind our back (deleted, replaced, written by another process): reopen.
  if (handleIsCurrent()) return true;
  close();
  paths::makePrivateDirectory(root_);
  file_.setFileName(current_);
  if (!file_.open(QIODevice::Append | QIODevice::Unbuffered, kOwnerOnly)) return false;
  // Appending continues an existing file, so the count starts from its present size, not from
  // zero.
  written_ = file_.size();
  lastCheck_ = std::chrono::steady_clock::now();
  if (written_ > 0) {
    // A line cut short by a crash must not swallow the next record: end it first.
    QFile probe(current_);
    // For a file of 120 bytes this reads byte 119. The added newline goes through writeRaw() so
    // that written_ becomes 121 and the next check still matches.
    if (probe.open(QIODevice::ReadOnly) && probe.seek(written_ - 1) && probe.read(1) != "\n") writeRaw("\n");
  }
  return true;
}

bool TelemetrySpool::writeRaw(std::string_view bytes) {
#ifdef Q_OS_UNIX
  // Straight to the descriptor: one write per record, nothing buffered in between.
  const int fd = file_.handle();
  // A write may be partial: if 100 of 300 bytes are taken, the loop goes on with the other 200.
  // written_ grows by what was really written, so it stays true even when a later round fails.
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

bool TelemetrySpool::append(std::string_view line, const std::function<std::string(int, qint64)>& overflowMarker) {
  if (!ensureOpen()) return false;
  // With 2097000 bytes written, a 200-byte line would reach 2097200, above 2097152, so the file
  // rolls first. Landing exactly on the limit is allowed. If the rename inside seal() fails, the
  // line still goes into the old file.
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
  // Names begin with the time in milliseconds at equal width, so sorting by name puts the oldest
  // first; seal() relies on this when it drops files.
  std::sort(files.begin(), files.end());
  return files;
}

QStringList TelemetrySpool::seal(const std::function<std::string(int, qint64)>& overflowMarker) {
  if (pending_.isEmpty()) return {};
  // The handle must be closed before the rename: Windows may refuse to move an open file, and on
  // Unix the descriptor would follow it into "pending".
  close();
  std::error_code ec;
  auto size = std::filesystem::file_size(currentPath_, ec);
  if (ec) {
    paths::makePrivateDirectory(root_);
    QFile(current_).open(QIODevice::Append, kOwnerOnly);
    size = std::filesystem::file_size(currentPath_, ec);
    if (ec) size = 0;
  }
  // An empty file stays in place, so repeated seals do not fill "pending" with empty files.
  if (size > 0) {
    paths::makePrivateDirectory(pending_);
    // The random part, padded to eight hex digits, separates files sealed within the same
    // millisecond.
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
  if (files.size() > std::max(maxPending_, 0)) {
    // Five files with a limit of 2 give an excess of 3, so indexes 0 to 2, the oldest, are
    // removed.
    const int excess = static_cast<int>(files.size()) - std::max(maxPending_, 0);
    int dropped = 0;
    qint64 droppedBytes = 0;
    for (int i = 0; i < excess; ++i) {
      const qint64 bytes = QFileInfo(files[i]).size();
      if (QFile::remove(files[i])) {
        ++dropped;
        droppedBytes += bytes;
      }
    }
    files = files.mid(excess);
    // Written directly instead of through append(), which could call seal() again from here.
    if (dropped > 0 && ensureOpen()) writeRaw(overflowMarker(dropped, droppedBytes));
  }
  return files;
}

}  // namespace kiv
