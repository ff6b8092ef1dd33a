#include "core/preferences.h"

#include <QDir>
#include <QFileInfo>

#include "core/errors.h"
#include "core/paths.h"

namespace kiv {
namespace {
std::shared_ptr<Preferences>& slot() {
  static std::shared_ptr<Preferences> prefs;
  return prefs;
}

// Keys are stored as given; QSettings treats "/" as a group separator, which our keys never use.
}  // namespace

Preferences::Preferences(const QString& filePath) {
  // Folders made here are owner-only; an existing one may be a --profile folder of the user's,
  // whose mode is not ours to change.
  const QString dir = QFileInfo(filePath).absolutePath();
  if (!QFileInfo::exists(dir)) paths::makePrivateDirectory(dir);
  paths::restrictToOwner(filePath);
  settings_ = std::make_unique<QSettings>(filePath, QSettings::IniFormat);
}

Preferences::Preferences(const QString& filePath, std::optional<cache_seal::PreferenceSeal> seal)
    : Preferences(filePath) {
  seal_ = std::move(seal);
}

std::shared_ptr<Preferences> Preferences::instance() {
  if (!slot()) slot() = std::make_shared<Preferences>(paths::preferencesFile());
  return slot();
}

void Preferences::resetInstance() { slot().reset(); }

bool Preferences::contains(const QString& key) const { return settings_->contains(key); }

std::optional<bool> Preferences::getBool(const QString& key) const {
  if (!contains(key)) return std::nullopt;
  const QVariant v = settings_->value(key);
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  const QString s = v.toString().trimmed().toLower();
  if (s == QLatin1String("true") || s == QLatin1String("1")) return true;
  if (s == QLatin1String("false") || s == QLatin1String("0")) return false;
  return std::nullopt;  // a value of another type reads as absent
}

std::optional<qint64> Preferences::getInt(const QString& key) const {
  if (!contains(key)) return std::nullopt;
  bool ok = false;
  const qint64 n = settings_->value(key).toLongLong(&ok);
  if (!ok) return std::nullopt;
  return n;
}

std::optional<QString> Preferences::getString(const QString& key) const {
  if (!contains(key)) return std::nullopt;
  const QVariant v = settings_->value(key);
  if (v.typeId() == QMetaType::QStringList) {
    const QStringList l = v.toStringList();
    // A text containing a comma may come back split by the INI reader.
    return l.join(QLatin1Char(','));
  }
  return v.toString();
}

std::optional<QStringList> Preferences::getStringList(const QString& key) const {
  if (!contains(key)) return std::nullopt;
  const QVariant v = settings_->value(key);
  // The INI backend writes an empty list as @Invalid() and a one-element list as a plain text.
  if (!v.isValid()) return QStringList{};
  return v.toStringList();
}

QSettings& Preferences::writable() {
  if (reopenBeforeWrite_) {
    settings_ = std::make_unique<QSettings>(settings_->fileName(), QSettings::IniFormat);
    reopenBeforeWrite_ = false;
  }
  return *settings_;
}

void Preferences::setBool(const QString& key, bool value) {
  if (holds(key, value, &Preferences::getBool)) return;
  writable().setValue(key, value);
  flush();
}
void Preferences::setInt(const QString& key, qint64 value) {
  if (holds(key, value, &Preferences::getInt)) return;
  writable().setValue(key, value);
  flush();
}
void Preferences::setString(const QString& key, const QString& value) {
  if (holds(key, value, &Preferences::getString)) return;
  writable().setValue(key, value);
  flush();
}
void Preferences::setStringList(const QString& key, const QStringList& value) {
  if (holds(key, value, &Preferences::getStringList)) return;
  writable().setValue(key, value);
  flush();
}
void Preferences::remove(const QString& key) {
  writable().remove(key);
  flush();
}

void Preferences::reload() { settings_->sync(); }

void Preferences::flush() {
  // The file holds the access token: created owner-only before the first write, since QSettings'
  // atomic rewrites keep the mode of the file they replace.
  QFile file(settings_->fileName());
  if (!file.exists() && file.open(QIODevice::WriteOnly | QIODevice::Append, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
    file.close();
  settings_->sync();
  if (settings_->status() != QSettings::NoError) {
    const QString path = settings_->fileName();
    // QSettings keeps its first error for good: a fresh one before the next write lets writes
    // succeed once the cause is gone (the retry after a failed start).
    reopenBeforeWrite_ = true;
    throw KivError(ErrorKind::Os, QStringLiteral("Cannot write preferences to ") + path);
  }
}

}  // namespace kiv
