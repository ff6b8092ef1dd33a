/*
 * Settles whether the screens speak English or Russian and carries that to the translator, Qt's
 * default locale and the QML engine. start() and choose() both reduce their input to a known
 * choice and hand it to apply(), which choose() skips when nothing would change. The choice and
 * the resulting code are kept apart, because "system" is resolved again on each apply(). start()
 * comes first: until it has run, choose() has no store to write to and apply() no engine to
 * refresh.
 */
#include "i18n/language.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QQmlEngine>

#include "core/log.h"
#include "core/preferences.h"

#if defined(_WIN32) && __has_include(<icu.h>)
#include <icu.h>  // Windows' own ICU (icu.dll, Windows 10 1903 and later)
#define KIV_HAS_ICU 1
#elif !defined(_WIN32) && __has_include(<unicode/uloc.h>)
#include <unicode/uloc.h>
#define KIV_HAS_ICU 1
#else
// Without ICU, countryNameIn() has no Russian names to offer and returns the caller's fallback.
#define KIV_HAS_ICU 0
#endif

namespace kiv {

namespace {
const ComponentLog& languageLog() {
  static const ComponentLog l(QStringLiteral("Language"), QStringLiteral("language"));  // not shown: the log
  return l;
}

// Returned by reference so that setSystemUiLanguagesForTest() can replace the source for later
// calls.
std::function<QStringList()>& systemUiLanguages() {
  static std::function<QStringList()> source = [] { return QLocale::system().uiLanguages(); };
  return source;
}

// English on purpose: for the report and the log.
QString languageName(const QString& code) {
  return code == QLatin1String(Language::kRussian) ? QStringLiteral("Russian") : QStringLiteral("English");
}

// The two-letter country code a server id starts with ("fi-helsinki" → "FI"), or nothing.
QString countryCodeOf(const QString& serverId) {
  // section() returns the whole string when the separator is absent, so without this check a bare
  // "fi" would pass as a country prefix.
  if (!serverId.contains(QLatin1Char('-'))) return {};
  const QString prefix = serverId.section(QLatin1Char('-'), 0, 0);
  if (prefix.size() != 2 || !prefix.at(0).isLetter() || !prefix.at(1).isLetter()) return {};
  const QString code = prefix.toUpper();
  const QLocale::Territory t = QLocale::codeToTerritory(code);
  // Two letters are not enough: an unassigned pair such as "xx" maps to AnyTerritory and yields
  // nothing.
  if (t == QLocale::AnyTerritory || t == QLocale::World) return {};
  return code;
}
}  // namespace

Language::Language(QObject* parent) : QObject(parent) {}

Language* Language::instance() {
  static Language* language = [] {
    auto* l = new Language;
    // Lives as long as the application (or the process, without one).
    if (QCoreApplication::instance()) l->setParent(QCoreApplication::instance());
    return l;
  }();
  return language;
}

Language* Language::create(QQmlEngine*, QJSEngine* engine) {
  Language* l = instance();
  // An object from a singleton factory otherwise belongs to the engine, which would delete the
  // shared instance along with itself.
  engine->setObjectOwnership(l, QJSEngine::CppOwnership);
  return l;
}

QString Language::preferenceKey() { return QStringLiteral("ui_language"); }

QString Language::fromUiLanguages(const QStringList& uiLanguages) {
  // For "de-DE", "ru_RU", "en-US" the first entry is passed over and "ru" is returned before
  // English is looked at; either separator ends the language part.
  for (const QString& entry : uiLanguages) {
    const QString lang = entry.section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0).toLower();
    if (lang == QLatin1String(kRussian)) return QString::fromLatin1(kRussian);
    if (lang == QLatin1String(kEnglish)) return QString::fromLatin1(kEnglish);
  }
  return QString::fromLatin1(kEnglish);
}

QString Language::normalisedChoice(const QString& choice) {
  if (choice == QLatin1String(kEnglish) || choice == QLatin1String(kRussian)) return choice;
  return QString::fromLatin1(kSystem);
}

QString Language::resolve(const QString& choice, const QStringList& systemUiLanguages) {
  const QString c = normalisedChoice(choice);
  return c == QLatin1String(kSystem) ? fromUiLanguages(systemUiLanguages) : c;
}

void Language::setSystemUiLanguagesForTest(std::function<QStringList()> source) {
  // An empty function puts the real system source back.
  systemUiLanguages() = source ? std::move(source) : [] { return QLocale::system().uiLanguages(); };
}

QLocale Language::locale() const {
  return code_ == QLatin1String(kRussian) ? QLocale(QLocale::Russian, QLocale::Russia)
                                          : QLocale(QLocale::English, QLocale::UnitedStates);
}

void Language::start(QQmlEngine* engine, std::function<std::shared_ptr<Preferences>()> preferences) {
  engine_ = engine;
  if (preferences) preferences_ = std::move(preferences);
  if (!preferences_) preferences_ = [] { return Preferences::instance(); };
  QString stored;
  try {
    // A key that was never stored becomes an empty string, which normalisedChoice() turns into
    // "system".
    stored = preferences_()->getString(preferenceKey()).value_or(QString());
  } catch (...) {
    // An unreadable store: the system's language.
  }
  apply(normalisedChoice(stored));
  languageLog()(reportLine());
}

void Language::choose(const QString& requested) {
  const QString c = normalisedChoice(requested);
  try {
    if (preferences_) preferences_()->setString(preferenceKey(), c);
  } catch (const std::exception& e) {
    // Still applied for this run.
    languageLog()(QStringLiteral("Could not store the language: ") + QString::fromUtf8(e.what()));  // not shown
  }
  // Under "system" an unchanged choice can still mean a new code: with "en" on screen and a system
  // list that now starts with "ru-RU", it resolves to "ru" and is applied again.
  if (c == choice_ && resolve(c, systemUiLanguages()()) == code_) return;
  apply(c);
  languageLog()(reportLine());
}

void Language::apply(const QString& c) {
  choice_ = c;
  code_ = resolve(c, systemUiLanguages()());
  if (QCoreApplication::instance()) {
    if (translator_) QCoreApplication::removeTranslator(translator_.get());
    translator_.reset();
    if (code_ == QLatin1String(kRussian)) {
      auto t = std::make_unique<QTranslator>();
      // Kept only when both loading and installing succeed; otherwise `t` frees the translator at
      // the end of this block.
      if (t->load(QStringLiteral(":/i18n/kivvpn_ru.qm")) && QCoreApplication::installTranslator(t.get()))
        translator_ = std::move(t);
      else
        languageLog()(QStringLiteral("The Russian translation is missing; the screens stay in English"));  // not shown
    }
  }
  // Set before the engine re-evaluates its texts, so that what is formatted then already uses the
  // new default locale.
  QLocale::setDefault(locale());
  if (engine_) {
    engine_->setUiLanguage(locale().name().replace(QLatin1Char('_'), QLatin1Char('-')));  // "en-US", "ru-RU"
    engine_->retranslate();
  }
  emit changed();
}

QString Language::countryName(const QString& serverId, const QString& fallback) const {
  return countryNameIn(serverId, fallback, code_);
}

QString Language::countryNameIn(const QString& serverId, const QString& fallback, const QString& languageCode) {
  const QString code = countryCodeOf(serverId);
  if (code.isEmpty()) return fallback;
  // English keeps the catalog's names as they are.
  if (languageCode != QLatin1String(kRussian)) {
    return fallback.isEmpty() ? QLocale::territoryToString(QLocale::codeToTerritory(code)) : fallback;
  }
#if KIV_HAS_ICU
  // "und" leaves the language undetermined, as only the region matters here: "FI" is asked for as
  // "und_FI".
  const QByteArray localeId = "und_" + code.toLatin1();
  UChar buffer[128];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = uloc_getDisplayCountry(localeId.constData(), "ru", buffer, 128, &status);
  // ICU answers the code itself when it has no name for it.
  if (U_SUCCESS(status) && n > 0 && n < 128) {
    const QString name = QString::fromUtf16(reinterpret_cast<const char16_t*>(buffer), n);
    if (name != code) return name;
  }
#endif
  return fallback;
}

// English on purpose: support reads it.
QString Language::reportLine() {
  const Language* l = instance();
  return QStringLiteral("Screen language: %1 (%2, %3)")
      .arg(languageName(l->code_), l->code_,
           l->choice_ == QLatin1String(kSystem) ? QStringLiteral("follows the system") : QStringLiteral("chosen in settings"));
}

}  // namespace kiv
