#pragma once

#include <QSet>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "core/cache_seal.h"

namespace kiv {

// The per-user preferences store: typed flag / integer / text / text-list values. Every write is
// flushed to disk before it returns, so a value persisted is a value another process reads; a write
// that cannot be stored fails with an OS error. Storing the value a key already holds writes nothing
// (the connect path stores its choices each time, and each write waits for the disk).
class Preferences {
 public:
  explicit Preferences(const QString& filePath);
  // A store whose security-relevant values (kill switch, routing, engine choice, subscription)
  // carry a seal: the elevated client on Windows, whose profile the user's unelevated programs can
  // write. Such a value without a valid seal reads as absent (the default applies) and the log says
  // why; on its first sealed start a profile's values are sealed as they are.
  Preferences(const QString& filePath, std::optional<cache_seal::PreferenceSeal> seal);

  // The process-wide store at the profile's preferences file, opened on first use (sealed where
  // the platform needs it).
  static std::shared_ptr<Preferences> instance();
  // Forgets the process-wide store (tests switch profiles between cases).
  static void resetInstance();

  bool contains(const QString& key) const;
  std::optional<bool> getBool(const QString& key) const;
  std::optional<qint64> getInt(const QString& key) const;
  std::optional<QString> getString(const QString& key) const;
  std::optional<QStringList> getStringList(const QString& key) const;

  void setBool(const QString& key, bool value);
  void setInt(const QString& key, qint64 value);
  void setString(const QString& key, const QString& value);
  void setStringList(const QString& key, const QStringList& value);
  void remove(const QString& key);

  // Re-reads the file (values written by another process).
  void reload();
  QString filePath() const { return settings_->fileName(); }

 private:
  void flush();
  QSettings& writable();
  // Whether the store already holds this for `key` (false after a failed write: then it rewrites).
  template <typename T, typename Get>
  bool holds(const QString& key, const T& value, Get get) const {
    if (reopenBeforeWrite_) return false;
    const auto current = (this->*get)(key);
    return current && *current == value;
  }
  std::unique_ptr<QSettings> settings_;
  bool reopenBeforeWrite_ = false;
  std::optional<cache_seal::PreferenceSeal> seal_;
  mutable QSet<QString> warned_;  // one log line per refused key

  std::optional<bool> _rawBool(const QString& key) const;
  std::optional<qint64> _rawInt(const QString& key) const;
  std::optional<QString> _rawString(const QString& key) const;
  std::optional<QStringList> _rawStringList(const QString& key) const;
  template <typename T>
  bool _trusted(const QString& key, const T& value) const;
  template <typename T>
  void _writeSeal(const QString& key, const T& value);
  void _sealOnFirstUse();
};

}  // namespace kiv
