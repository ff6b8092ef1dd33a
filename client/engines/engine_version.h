// Asks an engine binary its version before a start, so an unsupported one is refused with a clear
// message and the configuration is written for the sing-box line found.
#pragma once

#include <QDateTime>
#include <QString>
#include <QCoro/QCoroTask>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "engine_config/supported_engines.h"
#include "engines/engine_processes.h"

namespace kiv {

struct EngineVersionResult {
  bool supported = false;
  std::optional<SingboxLine> singboxLine;  // for a supported sing-box: the line to write for
  QString version;                         // as printed; empty when none was read
  QString message;                         // why it is refused; empty when supported
};

// Runs `<executable> version` and checks the answer. A version read is remembered per binary (its
// canonical path, size and modification time), so later starts do not run it again; a binary that
// could not be started, did not answer in time or printed no version is asked again next time.
// The probe may go while a probe task runs (its owner being destroyed): the task keeps the cache.
class EngineVersionProbe {
 public:
  static constexpr std::chrono::milliseconds kTimeLimit{5000};

  explicit EngineVersionProbe(std::chrono::milliseconds timeLimit = kTimeLimit) : timeLimit_(timeLimit) {}

  QCoro::Task<EngineVersionResult> probe(EngineKind kind, QString executable);

  // How many binaries have a remembered answer.
  std::size_t cachedCount() const { return cache_->size(); }

 private:
  struct Stamp {
    qint64 size = -1;
    QDateTime modified;
    bool operator==(const Stamp& other) const { return size == other.size && modified == other.modified; }
  };
  struct Entry {
    Stamp stamp;
    EngineVersionResult result;
  };

  // One entry per binary: a changed binary replaces its own entry.
  using Cache = std::map<std::pair<EngineKind, QString>, Entry>;

  std::chrono::milliseconds timeLimit_;
  std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
};

}  // namespace kiv
