#include "core/preferences.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/errors.h"
#include "core/paths.h"

namespace kiv {
namespace {
std::shared_ptr<Preferences>& slot() {
  static std::shared_ptr<Preferences> prefs;
  return prefs;
}

// Keys are stored as given; QSettings treats "/" as a group separator, which our keys never use
// (the seals live in the "seal" group).

// The values that decide what leaves the tunnel, and the engine's server: sealed, with their type.
struct SealedKey {
  QLatin1String name;
  char type;  // 'b' flag, 's' text, 'l' list
};
constexpr SealedKey kSealedKeys[] = {
    {QLatin1String("kill_switch"), 'b'},    {QLatin1String("ru_bypass"), 'b'},
    {QLatin1String("ai_bypass"), 'b'},      {QLatin1String("bypass_domains"), 'l'},
    {QLatin1String("bypass_method"), 's'},  {QLatin1String("subscription_url"), 's'},
};

std::optional<char> sealedType(const QString& key) {
  for (const SealedKey& k : kSealedKeys)
    if (key == k.name) return k.type;
  return std::nullopt;
}

QString sealName(const QString& key) { return QStringLiteral("seal/") + key; }

QByteArray canonical(bool value) { return value ? QByteArrayLiteral("1") : QByteArrayLiteral("0"); }
QByteArray canonical(qint64 value) { return QByteArray::number(value); }
QByteArray canonical(const QString& value) { return value.toUtf8(); }
QByteArray canonical(const QStringList& value) {
  QByteArray out;  // each entry length-prefixed: no two lists read the same
  for (const QString& e : value) {
    const QByteArray bytes = e.toUtf8();
    out += QByteArray::number(bytes.size()) + ':' + bytes;
  }
  return out;
}
constexpr char typeOf(bool) { return 'b'; }
constexpr char typeOf(qint64) { return 'i'; }
char typeOf(const QString&) { return 's'; }
char typeOf(const QStringList&) { return 'l'; }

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
  if (seal_ && !seal_->key.isEmpty()) _sealOnFirstUse();
}

void Preferences::_sealOnFirstUse() {
  // Recorded where only administrators write, so that removing the record is not a way to have
  // a planted value adopted. The values the profile held before its first sealed start are taken
  // as they are: that is what the client used until then.
  const QByteArray id = QCryptographicHash::hash(QDir::cleanPath(settings_->fileName()).toUtf8(), QCryptographicHash::Sha256);
  const QString marker = QDir(seal_->folder).filePath(QStringLiteral("sealed-") + QString::fromLatin1(id.toHex().left(32)));
  if (QFileInfo::exists(marker)) return;
  // The record first: were it missing after a failed write, every start would adopt again.
  QFile record(marker);
  if (!record.open(QIODevice::WriteOnly)) {
    qWarning().noquote() << QStringLiteral("[Preferences] cannot record the sealing of %1 in %2; its values are not adopted")  // not shown: the log
                                .arg(settings_->fileName(), seal_->folder);
    return;
  }
  record.close();
  bool changed = false;
  for (const SealedKey& k : kSealedKeys) {
    const QString key(k.name);
    if (!contains(key)) continue;
    std::optional<QByteArray> value;
    if (k.type == 'b') {
      if (auto v = _rawBool(key)) value = canonical(*v);
    } else if (k.type == 's') {
      if (auto v = _rawString(key)) value = canonical(*v);
    } else if (auto v = _rawStringList(key)) {
      value = canonical(*v);
    }
    if (!value) continue;
    settings_->setValue(sealName(key), cache_seal::sealPreference(seal_->key, settings_->fileName(), key, k.type, *value));
    changed = true;
  }
  if (changed) settings_->sync();
  qWarning().noquote() << QStringLiteral("[Preferences] sealed the security-relevant preferences of %1 for the first time")  // not shown: the log
                              .arg(settings_->fileName());
}

template <typename T>
bool Preferences::_trusted(const QString& key, const T& value) const {
  if (!seal_) return true;
  const auto type = sealedType(key);
  if (!type) return true;
  const auto refuse = [&](const char* why) {
    if (!warned_.contains(key)) {
      warned_.insert(key);
      qWarning().noquote() << QStringLiteral("[Preferences] %1 in %2 is not used (%3); the default applies")  // not shown: the log
                                  .arg(key, settings_->fileName(), QLatin1String(why));
    }
    return false;
  };
  if (seal_->key.isEmpty()) return refuse("no seal key can be kept safely");
  const QString stored = settings_->value(sealName(key)).toString();
  if (typeOf(value) != *type ||
      !cache_seal::matches(stored, cache_seal::sealPreference(seal_->key, settings_->fileName(), key, *type, canonical(value))))
    return refuse(stored.isEmpty() ? "it carries no seal (written by another program?)"
                                   : "its seal does not match (written by another program?)");
  return true;
}

template <typename T>
void Preferences::_writeSeal(const QString& key, const T& value) {
  if (!seal_ || seal_->key.isEmpty()) return;
  const auto type = sealedType(key);
  if (!type || *type != typeOf(value)) return;  // a value of another type reads as absent anyway
  writable().setValue(sealName(key),
                      cache_seal::sealPreference(seal_->key, settings_->fileName(), key, *type, canonical(value)));
  warned_.remove(key);
}

std::shared_ptr<Preferences> Preferences::instance() {
  if (!slot()) slot() = std::make_shared<Preferences>(paths::preferencesFile(), cache_seal::platformPreferenceSeal());
  return slot();
}

void Preferences::resetInstance() { slot().reset(); }

bool Preferences::contains(const QString& key) const { return settings_->contains(key); }

std::optional<bool> Preferences::_rawBool(const QString& key) const {
  if (!contains(key)) return std::nullopt;
  const QVariant v = settings_->value(key);
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  const QString s = v.toString().trimmed().toLower();
  if (s == QLatin1String("true") || s == QLatin1String("1")) return true;
  if (s == QLatin1String("false") || s == QLatin1String("0")) return false;
  return std::nullopt;  // a value of another type reads as absent
}

std::optional<qint64> Preferences::_rawInt(const QString& key) const {
  if (!contains(key)) return std::nullopt;
  bool ok = false;
  const qint64 n = settings_->value(key).toLongLong(&ok);
  if (!ok) return std::nullopt;
  return n;
}

std::optional<QString> Preferences::_rawString(const QString& key) const {
  if (!contains(key)) return std::nullopt;
  const QVariant v = settings_->value(key);
  if (v.typeId() == QMetaType::QStringList) {
    const QStringList l = v.toStringList();
    // A text containing a comma may come back split by the INI reader.
    return l.join(QLatin1Char(','));
  }
  return v.toString();
}

std::optional<QStringList> Preferences::_rawStringList(const QString& key) const {
  if (!contains(key)) return std::nullopt;
  const QVariant v = settings_->value(key);
  // The INI backend writes an empty list as @Invalid() and a one-element list as a plain text.
  if (!v.isValid()) return QStringList{};
  return v.toStringList();
}

// A sealed value without its seal reads as absent, as a value of another type does.
std::optional<bool> Preferences::getBool(const QString& key) const {
  auto v = _rawBool(key);
  return v && _trusted(key, *v) ? v : std::nullopt;
}
std::optional<qint64> Preferences::getInt(const QString& key) const {
  auto v = _rawInt(key);
  return v && _trusted(key, *v) ? v : std::nullopt;
}
std::optional<QString> Preferences::getString(const QString& key) const {
  auto v = _rawString(key);
  return v && _trusted(key, *v) ? v : std::nullopt;
}
std::optional<QStringList> Preferences::getStringList(const QString& key) const {
  auto v = _rawStringList(key);
  return v && _trusted(key, *v) ? v : std::nullopt;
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
  _writeSeal(key, value);
  flush();
}
void Preferences::setInt(const QString& key, qint64 value) {
  if (holds(key, value, &Preferences::getInt)) return;
  writable().setValue(key, value);
  _writeSeal(key, value);
  flush();
}
void Preferences::setString(const QString& key, const QString& value) {
  if (holds(key, value, &Preferences::getString)) return;
  writable().setValue(key, value);
  _writeSeal(key, value);
  flush();
}
void Preferences::setStringList(const QString& key, const QStringList& value) {
  if (holds(key, value, &Preferences::getStringList)) return;
  writable().setValue(key, value);
  _writeSeal(key, value);
  flush();
}
void Preferences::remove(const QString& key) {
  writable().remove(key);
  if (sealedType(key)) writable().remove(sealName(key));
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
    throw KivError(ErrorKind::Os, QStringLiteral("Cannot write preferences to ") + path);  // not shown: the technical cause, logged
  }
}

}  // namespace kiv
