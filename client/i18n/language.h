#pragma once

#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTranslator>
#include <functional>
#include <memory>

class QQmlEngine;
class QJSEngine;

namespace kiv {

class Preferences;

// The language the screens speak: English or Russian, from the system unless the user chose one
// on the settings screen (stored in the preferences). A change applies at once: the translator is
// swapped, the default locale (numbers, dates) follows, and the QML engine re-evaluates its texts.
// Logs and the diagnostics report stay in English.
class Language : public QObject {
  Q_OBJECT
  // "system", "en" or "ru": what the user chose.
  Q_PROPERTY(QString choice READ choice NOTIFY changed)
  // "en" or "ru": what the screens show.
  Q_PROPERTY(QString code READ code NOTIFY changed)
  // The locale numbers and dates are written in ("en_US", "ru_RU").
  Q_PROPERTY(QString localeName READ localeName NOTIFY changed)

 public:
  static constexpr const char* kSystem = "system";
  static constexpr const char* kEnglish = "en";
  static constexpr const char* kRussian = "ru";

  // The process-wide instance (QML's singleton `Language` is this one).
  static Language* instance();
  static Language* create(QQmlEngine*, QJSEngine* engine);

  // The preferences key that holds the choice.
  static QString preferenceKey();
  // The supported language for a list of the system's UI languages, most preferred first
  // ("ru-RU", "en-US", "C"...): the first one we speak, else English.
  static QString fromUiLanguages(const QStringList& uiLanguages);
  // What a choice means on this system.
  static QString resolve(const QString& choice, const QStringList& systemUiLanguages);
  // A stored or requested choice, or "system" when it is none of the three.
  static QString normalisedChoice(const QString& choice);

  // Reads the stored choice and applies it; `engine` (may be null) is re-translated on changes.
  // `preferences` is where the choice lives (when not given: the one set before, else the
  // process-wide store).
  void start(QQmlEngine* engine, std::function<std::shared_ptr<Preferences>()> preferences = {});
  // The settings screen's choice: stored, then applied.
  Q_INVOKABLE void choose(const QString& choice);

  QString choice() const { return choice_; }
  QString code() const { return code_; }
  QString localeName() const { return locale().name(); }
  QLocale locale() const;

  // A server's country in the screen's language, from the two-letter code its id starts with
  // ("fi-helsinki" → Finland / Финляндия); `fallback` (the panel's or the catalog's English name)
  // when the id names no country.
  Q_INVOKABLE QString countryName(const QString& serverId, const QString& fallback) const;
  static QString countryNameIn(const QString& serverId, const QString& fallback, const QString& languageCode);

  // One English line for the diagnostics report and the log: which language the screen shows.
  static QString reportLine();

  // The system's UI languages (tests replace them).
  static void setSystemUiLanguagesForTest(std::function<QStringList()> source);

 signals:
  void changed();

 private:
  explicit Language(QObject* parent = nullptr);
  void apply(const QString& choice);

  QString choice_ = QString::fromLatin1(kSystem);
  QString code_ = QString::fromLatin1(kEnglish);
  QPointer<QQmlEngine> engine_;
  std::function<std::shared_ptr<Preferences>()> preferences_;
  std::unique_ptr<QTranslator> translator_;
};

}  // namespace kiv
