/*
 * Holds a string map in memory and mirrors it to one JSON object file. Finish load() before the
 * first set(): each save writes the whole map, so saving an unloaded one would drop the keys
 * already in the file.
 */
#include "engines/shared_defaults_store.h"

#include <QFile>
#include <QFileInfo>

#include "core/errors.h"
#include "core/json.h"
#include "core/telemetry.h"
#include "engines/runtime_directory.h"

namespace kiv {

namespace {

// Strings lose their JSON quotes and other values become their JSON text: true is kept as "true"
// and is written back as a string at the next save.
QString jsonText(const Json& v) {
  if (v.is_string()) return fromStd(v.get<std::string>());
  return fromStd(v.dump());
}

}  // namespace

QCoro::Task<void> SharedDefaultsStore::load() {
  if (!loaded_) {
    // Assigned before reading, so later calls wait on this completion and do not read again, even
    // after clear().
    loaded_ = makeCompletion();
    read();
    loaded_->complete();
  }
  co_await waitFor(loaded_);
}

void SharedDefaultsStore::read() {
  const QString path = directory_.defaultsFile();
  if (!QFileInfo::exists(path)) return;
  try {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw KivError(ErrorKind::Os, QStringLiteral("Cannot read ") + path);
    const auto decoded = parseJson(file.readAll());
    if (!decoded) throw KivError::format(QStringLiteral("shared-defaults.json is not valid JSON"));
    if (!decoded->is_object()) return;
    for (auto it = decoded->begin(); it != decoded->end(); ++it) values_[fromStd(it.key())] = jsonText(it.value());
  } catch (...) {
    spawn(telemetry().captureException(std::current_exception(), QStringLiteral("windows_backend_defaults_load_failed")));
  }
}

void SharedDefaultsStore::set(const QString& key, const QString& value) {
  // The same value again (each connect stores its choices) is not written again, unless the
  // last write failed or the file is gone.
  if (!unsaved_ && values_.contains(key) && values_.value(key) == value && QFileInfo::exists(directory_.defaultsFile()))
    return;
  // The map changes before the write, so value() gives the new value even when saving fails.
  values_[key] = value;
  persist();
}

void SharedDefaultsStore::persist() {
  try {
    directory_.ensure();
    Json object = Json::object();
    for (auto it = values_.begin(); it != values_.end(); ++it) object[toStd(it.key())] = toStd(it.value());
    writePrivateTextFile(directory_.defaultsFile(), dumpJson(object));
    unsaved_ = false;
  } catch (...) {
    unsaved_ = true;
    spawn(telemetry().captureException(std::current_exception(), QStringLiteral("windows_backend_defaults_save_failed")));
  }
}

}  // namespace kiv
