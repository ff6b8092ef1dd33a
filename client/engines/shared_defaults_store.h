#pragma once

#include <QMap>
#include <QString>
#include <QCoro/QCoroTask>

#include "core/async.h"

namespace kiv {

class RuntimeDirectory;

// Text values by key, kept in the runtime directory's shared-defaults.json and read from it once, on
// first use. Reading and writing never fail towards the caller: a failure is reported and the map
// keeps what it holds.
class SharedDefaultsStore {
 public:
  explicit SharedDefaultsStore(const RuntimeDirectory& directory) : directory_(directory) {}

  // Waits until the file has been read.
  QCoro::Task<void> load();
  bool contains(const QString& key) const { return values_.contains(key); }
  QString value(const QString& key) const { return values_.value(key); }
  // Sets the value and writes the whole map (nothing when the map holds it already and is stored).
  void set(const QString& key, const QString& value);
  // Empties the map; the file is the runtime directory's to remove.
  void clear() { values_.clear(); }

 private:
  void read();
  void persist();

  const RuntimeDirectory& directory_;
  QMap<QString, QString> values_;
  CompletionPtr loaded_;
  bool unsaved_ = false;  // the last write failed
};

}  // namespace kiv
