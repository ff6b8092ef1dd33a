// The screens' language: what the system asks for, the stored choice, the translator it installs,
// numbers and dates, country names, and the English line the report carries.
#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLocale>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "core/managed_policy.h"
#include "core/preferences.h"
#include "core/profile_trust.h"
#include "i18n/language.h"
#include "screens/diagnostics_screen_state.h"
#include "panel/subscription_service.h"

using namespace kiv;

namespace {

// A fresh store and system for each case; the process-wide language goes back to English after.
struct LanguageWorld {
  explicit LanguageWorld(QStringList system) {
    prefs = std::make_shared<Preferences>(dir.filePath("prefs.ini"));
    setSystem(std::move(system));
  }
  ~LanguageWorld() {
    setSystem({"en-US"});
    Language::instance()->choose("system");
    Language::setSystemUiLanguagesForTest({});
  }
  void setSystem(QStringList system) {
    Language::setSystemUiLanguagesForTest([system] { return system; });
  }
  void start() {
    auto p = prefs;
    Language::instance()->start(nullptr, [p] { return p; });
  }
  QTemporaryDir dir;
  std::shared_ptr<Preferences> prefs;
};

QString shown(const char* context, const char* source) { return QCoreApplication::translate(context, source); }

}  // namespace

TEST(Language, SystemLanguagesPickTheFirstOneWeSpeak) {
  const struct {
    QStringList system;
    const char* expected;
  } cases[] = {
      {{"ru-RU"}, "ru"},
      {{"ru"}, "ru"},
      {{"ru_UA"}, "ru"},
      {{"en-GB"}, "en"},
      {{"de-DE", "ru-RU", "en-US"}, "ru"},   // German is not offered: the next one
      {{"uk-UA", "en-US", "ru-RU"}, "en"},   // the user's order, not ours
      {{"C"}, "en"},
      {{}, "en"},
      {{"RU-ru"}, "ru"},
  };
  for (const auto& c : cases) EXPECT_EQ(Language::fromUiLanguages(c.system), c.expected) << c.system.join(',').toStdString();

  EXPECT_EQ(Language::resolve("en", {"ru-RU"}), "en");
  EXPECT_EQ(Language::resolve("ru", {"en-US"}), "ru");
  EXPECT_EQ(Language::resolve("system", {"ru-RU"}), "ru");
  // A stored value that is none of the three (hand-edited, or from a later version) follows the system.
  EXPECT_EQ(Language::resolve("fr", {"ru-RU"}), "ru");
  EXPECT_EQ(Language::normalisedChoice(""), "system");
}

TEST(Language, TheChoiceIsStoredAppliedAtOnceAndReadAtTheNextStart) {
  LanguageWorld world({"en-US"});
  world.start();
  Language* l = Language::instance();
  EXPECT_EQ(l->code(), "en");
  EXPECT_EQ(shown("kiv::AppTray", "Quit"), "Quit");
  EXPECT_EQ(QLocale().toString(1.5), "1.5");

  int changes = 0;
  const auto c = QObject::connect(l, &Language::changed, [&] { ++changes; });
  l->choose("ru");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(world.prefs->getString(Language::preferenceKey()).value_or(""), "ru");
  EXPECT_EQ(l->code(), "ru");
  EXPECT_EQ(l->choice(), "ru");
  // Texts, numbers and dates in Russian, from the translation compiled into the client.
  EXPECT_EQ(shown("kiv::AppTray", "Quit"), QString::fromUtf8("Выйти"));
  EXPECT_EQ(shown("settings_screen", "Kill Switch"), QString::fromUtf8("Блокировка без VPN"));
  EXPECT_EQ(QLocale().toString(1.5), "1,5");
  EXPECT_EQ(l->localeName(), "ru_RU");
  EXPECT_EQ(Language::reportLine(), "Screen language: Russian (ru, chosen in settings)");

  // The same choice again changes nothing.
  l->choose("ru");
  EXPECT_EQ(changes, 1);

  // Back to the system's (English): the translator goes.
  l->choose("system");
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(l->code(), "en");
  EXPECT_EQ(shown("kiv::AppTray", "Quit"), "Quit");
  EXPECT_EQ(Language::reportLine(), "Screen language: English (en, follows the system)");
  QObject::disconnect(c);

  // A restart on a Russian system with the choice "English" stays English; "system" follows it.
  world.prefs->setString(Language::preferenceKey(), "en");
  world.setSystem({"ru-RU"});
  world.start();
  EXPECT_EQ(l->code(), "en");
  world.prefs->setString(Language::preferenceKey(), "system");
  world.start();
  EXPECT_EQ(l->code(), "ru");
  EXPECT_EQ(Language::reportLine(), "Screen language: Russian (ru, follows the system)");
}

// Policy problems, enrollment errors and the profile's refusal stay English where they are kept
// (the report, the log, telemetry) and reach the screen in its language, arguments and all.
TEST(Language, TextsKeptInEnglishAreShownInTheScreensLanguage) {
  LanguageWorld world({"en-US"});
  world.start();
  const ManagedPolicy policy =
      parsePolicyText(R"({"kill_switch": "yes", "methods": ["carrier"], "extra": 1, "locked": ["dns"]})", "test");
  const QStringList english{"kill_switch: must be true or false, not a text", "methods: unknown method \"carrier\"",
                            "extra: unknown member", "locked: unknown setting \"dns\""};
  ASSERT_EQ(policy.problems.join("|").toStdString(), english.join("|").toStdString());
  const QString refusedCode = "This enrollment code has expired. Ask your administrator for a new one.";
  const QString failed = QString::fromUtf8(kEnrollmentFailedText).arg(502);
  for (const QString& p : english) EXPECT_EQ(shownPolicyProblem(p), p);
  EXPECT_EQ(shownEnrollmentError(failed), failed);
  EXPECT_EQ(managedText(), "Managed by your organisation");

  Language::instance()->choose("ru");
  const QStringList russian{QString::fromUtf8("kill_switch: должно быть true или false, а не текст"),
                            QString::fromUtf8("methods: неизвестный способ подключения «carrier»"),
                            QString::fromUtf8("extra: неизвестный параметр"),
                            QString::fromUtf8("locked: неизвестная настройка «dns»")};
  for (int i = 0; i < english.size(); ++i) EXPECT_EQ(shownPolicyProblem(english[i]), russian[i]);
  // A whole-line problem, one with ": " in its own text, one the state object adds, one nobody knows.
  EXPECT_EQ(shownPolicyProblem(parsePolicyText("{", "test").problems.value(0)),
            QString::fromUtf8("политика — не корректный JSON"));
  EXPECT_EQ(shownPolicyProblem("the policy file cannot be read: Permission denied"),
            QString::fromUtf8("файл политики не читается: Permission denied"));
  EXPECT_EQ(shownPolicyProblem("bypass_domains: \"a b\" is not a domain"),
            QString::fromUtf8("bypass_domains: «a b» — не домен"));
  EXPECT_EQ(shownPolicyProblem("future: something new"), "future: something new");
  // A value that looks like a placeholder or a type name is put back as it was given.
  EXPECT_EQ(shownPolicyProblem("methods: unknown method \"%2 a text\""),
            QString::fromUtf8("methods: неизвестный способ подключения «%2 a text»"));
  EXPECT_EQ(shownPolicyProblem("the policy is a list, not an object"), QString::fromUtf8("политика — список, а не объект"));
  // The report keeps the English.
  EXPECT_EQ(parsePolicyText(R"({"extra": 1})", "test").problems, QStringList{"extra: unknown member"});

  EXPECT_EQ(shownEnrollmentError(refusedCode),
            QString::fromUtf8("Срок действия этого кода подключения истёк. Попросите у администратора новый."));
  EXPECT_EQ(shownEnrollmentError(failed), QString::fromUtf8("Подключение не удалось (сервис ответил 502). Попробуйте "
                                                            "через несколько минут; если это повторится, сообщите "
                                                            "администратору."));
  EXPECT_EQ(managedText(), QString::fromUtf8("Задано вашей организацией"));
  EXPECT_EQ(kManagedText, "Managed by your organisation");

#ifndef Q_OS_WIN
  // The profile refusal, shown before the window: a profile that is a link.
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkdir("real"));
  ASSERT_TRUE(QFile::link(dir.filePath("real"), dir.filePath("profile")));
  EXPECT_EQ(profile_trust::checkProfile(dir.filePath("profile")).value_or(""),
            QString::fromUtf8("Папка профиля %1 отклонена: сама папка: это символическая ссылка").arg(dir.filePath("profile")));
#endif
}

TEST(Language, AStoreThatCannotBeWrittenStillAppliesTheChoice) {
  LanguageWorld world({"en-US"});
  world.start();
  // A folder where the preferences file should be: every write fails.
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkdir("prefs.ini"));
  auto broken = std::make_shared<Preferences>(dir.filePath("prefs.ini"));
  Language::instance()->start(nullptr, [broken] { return broken; });
  Language::instance()->choose("ru");
  EXPECT_EQ(Language::instance()->code(), "ru");
}

TEST(Language, CountriesAreNamedInTheScreensLanguageCitiesAsGiven) {
  const struct {
    const char* id;
    const char* fallback;
    const char* language;
    const char* expected;
  } cases[] = {
      {"nl-amsterdam", "Netherlands", "ru", "Нидерланды"},
      {"fi-helsinki", "", "ru", "Финляндия"},
      {"de-frankfurt", "Germany", "ru", "Германия"},
      {"us-new-york", "United States", "ru", "Соединенные Штаты"},
      // English keeps the catalog's own names; a code outside it is named by the code.
      {"nl-amsterdam", "Netherlands", "en", "Netherlands"},
      {"fi-helsinki", "", "en", "Finland"},
      // No code, or one that names no country: the name given, never the id.
      {"amsterdam", "Netherlands", "ru", "Netherlands"},
      {"zz-nowhere", "", "ru", ""},
      {"1a-x", "", "ru", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Language::countryNameIn(c.id, QString::fromUtf8(c.fallback), c.language), QString::fromUtf8(c.expected))
        << c.id << " " << c.language;
}

// Speeds, durations, latencies and networks of the diagnostics screen in each language.
TEST(Language, FiguresAreWrittenTheScreensLanguageWay) {
  LanguageWorld world({"en-US"});
  world.start();
  const struct {
    const char* language;
    QString (*rule)(const QString&);
    const char* in;
    const char* expected;
  } cases[] = {
      {"en", DiagnosticsScreenState::shownSpeed, "10.6 KiB/s", "10.6 KiB/s"},
      {"en", DiagnosticsScreenState::shownSpeed, "0 B/s", "0 B/s"},
      {"en", DiagnosticsScreenState::networkLabel, "wifi", "wifi"},
      {"ru", DiagnosticsScreenState::shownSpeed, "10.6 KiB/s", "10,6 КиБ/с"},
      {"ru", DiagnosticsScreenState::shownSpeed, "1023 B/s", "1023 Б/с"},
      {"ru", DiagnosticsScreenState::shownSpeed, "2.0 MiB/s", "2,0 МиБ/с"},
      // Something else is shown as it came.
      {"ru", DiagnosticsScreenState::shownSpeed, "fast", "fast"},
      {"ru", DiagnosticsScreenState::shownSpeed, "1.5 parsecs", "1.5 parsecs"},
      {"ru", DiagnosticsScreenState::networkLabel, "wifi", "Wi-Fi"},
      {"ru", DiagnosticsScreenState::networkLabel, "cellular", "Мобильная сеть"},
      {"ru", DiagnosticsScreenState::networkLabel, "unknown", "неизвестно"},
      {"ru", DiagnosticsScreenState::networkLabel, "satellite", "satellite"},
  };
  for (const auto& c : cases) {
    Language::instance()->choose(c.language);
    EXPECT_EQ(c.rule(c.in), QString::fromUtf8(c.expected)) << c.language << " " << c.in;
  }
  Language::instance()->choose("ru");
  EXPECT_EQ(DiagnosticsScreenState::formatDuration(3725), QString::fromUtf8("1 ч 2 мин"));
  EXPECT_EQ(DiagnosticsScreenState::connectTimeText(812), QString::fromUtf8("812 мс"));
  SessionDiagnostics s;
  s.timestamp = QDateTime(QDate(2026, 3, 14), QTime(9, 5), Qt::UTC);
  EXPECT_EQ(DiagnosticsScreenState::historyCard(s).date, "14.03");
  EXPECT_EQ(DiagnosticsScreenState::historyCard(s).time, "9:05");
  // The report stays English whatever the screen shows.
  DiagnosticsReportInput in;
  in.time = s.timestamp;
  in.screenLanguage = Language::reportLine();
  s.sessionDurationS = 3725;
  in.history = {s};
  const QString report = DiagnosticsScreenState::buildReport(in);
  EXPECT_TRUE(report.contains("Screen language: Russian (ru, chosen in settings)\n")) << report.toStdString();
  EXPECT_TRUE(report.contains(" 1h 2m\n")) << report.toStdString();
  Language::instance()->choose("en");
  EXPECT_EQ(DiagnosticsScreenState::historyCard(s).date, "3/14");
}

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
