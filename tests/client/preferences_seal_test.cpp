// Sealed preferences, as an elevated Windows client keeps them: the values that decide what leaves
// the tunnel carry a seal made with a key only administrators can read, so a value another program
// of the same user writes into preferences.ini is not used. The same code runs here with the key in
// a temporary folder.
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

#include "core/cache_seal.h"
#include "core/preferences.h"

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace kiv;

namespace {

// Qt's message handler is a plain function without a context pointer, so the captured lines live
// in a static that the handler and the tests share.
QStringList& logged() {
  static QStringList lines;
  return lines;
}
// Takes messages of every severity and passes none on to the previous handler, so the log appears
// in the output only where a failed expectation prints it.
void capture(QtMsgType, const QMessageLogContext&, const QString& message) { logged() << message; }

// Each test gets its own temporary folder with a key folder and a profile path in it. The log
// capture is installed last in SetUp and taken down again in TearDown.
class SealedPreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    keyFolder = dir.filePath(QStringLiteral("programdata"));
    ASSERT_TRUE(QDir().mkpath(keyFolder));
    // The folder is restricted to its owner before a key is asked for.
    QFile::setPermissions(keyFolder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const auto key = cache_seal::keyInFolder(keyFolder);
    ASSERT_TRUE(key && key->size() == 32);
    // Carries the key and also its folder, because the folder is where the first sealing of a
    // profile is recorded; the test with a missing folder depends on that.
    seal = cache_seal::PreferenceSeal{*key, keyFolder};
    file = dir.filePath(QStringLiteral("profile/preferences.ini"));
    // The log is static and outlives a test, so lines from the one before, or from making the key,
    // must not reach the expectations.
    logged().clear();
    previous = qInstallMessageHandler(capture);
  }
  // The handler is process-wide; left in place, it would go on swallowing the messages of later
  // tests.
  void TearDown() override { qInstallMessageHandler(previous); }

  // What the elevated client stored, then a change by another program of the same user (plain
  // INI writes, no key).
  void storeThenTamper(const std::function<void(QSettings&)>& tamper) {
    {
      // The inner block ends the sealed store's life before QSettings opens the same file, so the
      // tampering works on what the store has finished writing.
      Preferences elevated(file, seal);
      elevated.setBool(QStringLiteral("kill_switch"), true);
      elevated.setBool(QStringLiteral("ru_bypass"), true);
      elevated.setString(QStringLiteral("bypass_method"), QStringLiteral("direct"));
      elevated.setStringList(QStringLiteral("bypass_domains"), {QStringLiteral("corp.example")});
      // This value reads back even without a key, as the keyless test shows, so it serves as the
      // unsealed control.
      elevated.setString(QStringLiteral("user_name"), QStringLiteral("ivan"));
    }
    QSettings other(file, QSettings::IniFormat);
    tamper(other);
    other.sync();
  }

  QTemporaryDir dir;
  QString keyFolder, file;
  cache_seal::PreferenceSeal seal;
  QtMessageHandler previous = nullptr;
};

}  // namespace

TEST_F(SealedPreferencesTest, ValuesTheClientStoredReadBack) {
  // The empty change still sends the file through a second QSettings, so opening and syncing it
  // elsewhere must not upset the seals.
  storeThenTamper([](QSettings&) {});
  Preferences again(file, seal);
  EXPECT_EQ(again.getBool(QStringLiteral("kill_switch")), true);
  EXPECT_EQ(again.getString(QStringLiteral("bypass_method")), QStringLiteral("direct"));
  EXPECT_EQ(again.getStringList(QStringLiteral("bypass_domains")), QStringList{QStringLiteral("corp.example")});
  EXPECT_TRUE(logged().filter(QStringLiteral("not used")).isEmpty()) << logged().join('\n').toStdString();
}

TEST_F(SealedPreferencesTest, AValueAnotherProgramWroteIsNotUsedAndTheLogSaysWhy) {
  // As long as the real key, 32 bytes, so the seal is refused for the key's content and not for
  // its length.
  const QByteArray otherKey(32, 'k');
  struct Case {
    const char* what;
    const char* key;  // the sealed value that reads as absent afterwards
    std::function<void(QSettings&)> tamper;
  };
  const std::vector<Case> cases{
      {"a value changed, its seal kept", "kill_switch", [](QSettings& s) { s.setValue("kill_switch", false); }},
      {"the seal removed", "kill_switch", [](QSettings& s) { s.remove("seal/kill_switch"); }},
      {"another key's seal copied over", "kill_switch",
       [](QSettings& s) {
         // Both switches were stored as true and both are booleans, so the copied seal differs
         // from the right one in the name alone. The case shows that a seal is bound to its key
         // name.
         s.setValue("kill_switch", true);
         s.setValue("seal/kill_switch", s.value("seal/ru_bypass"));
       }},
      {"a seal made with another key", "bypass_method",
       [&](QSettings& s) {
         s.setValue("bypass_method", "xhttp");
         // Path, name, type and value all match what is written; just the sealing key is
         // different.
         s.setValue("seal/bypass_method", cache_seal::sealPreference(otherKey, file, "bypass_method", 's', "xhttp"));
       }},
      {"a seal for another profile's file", "bypass_method",
       [&](QSettings& s) {
         s.setValue("bypass_method", "xhttp");
         // Here the key is the right one and the path is not, so a seal cannot be carried over
         // from another profile.
         s.setValue("seal/bypass_method",
                    cache_seal::sealPreference(seal.key, dir.filePath("other/preferences.ini"), "bypass_method", 's', "xhttp"));
       }},
      {"a domain added to the list", "bypass_domains",
       [](QSettings& s) { s.setValue("bypass_domains", QStringList{"corp.example", "everything.example"}); }},
      {"a value added where the client stored none", "ai_bypass", [](QSettings& s) { s.setValue("ai_bypass", false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the file lets each case store its values afresh. The key folder is kept from case
    // to case.
    QFile::remove(file);
    storeThenTamper(c.tamper);
    // Cleared after the storing, so the expectations see just what the tampered file causes when
    // it is read.
    logged().clear();
    Preferences elevated(file, seal);
    const QString key = QString::fromLatin1(c.key);
    // The getters return optionals, so this tests presence and not truth: a forged
    // kill_switch=false would still count as a value and fail here. All three are asked because
    // the cases differ in type.
    EXPECT_FALSE(elevated.getBool(key) || elevated.getString(key) || elevated.getStringList(key))
        << "a value the client did not seal was used";
    // The two filters together demand one line that holds both the key name and "not used".
    EXPECT_FALSE(logged().filter(key).filter(QStringLiteral("not used")).isEmpty()) << logged().join('\n').toStdString();
    // What nobody forged still reads, sealed or not.
    EXPECT_EQ(elevated.getString(QStringLiteral("user_name")), QStringLiteral("ivan"));
    // One refused value must not take the others with it. The check is skipped where kill_switch
    // is itself the tampered one.
    if (key != QLatin1String("kill_switch")) EXPECT_EQ(elevated.getBool(QStringLiteral("kill_switch")), true);
  }
}

TEST_F(SealedPreferencesTest, TheFirstSealedStartKeepsWhatTheProfileHeld) {
  {
    Preferences before(file);  // an earlier version, or the unelevated client
    before.setBool(QStringLiteral("kill_switch"), true);
  }
  {
    // The first start with a seal adopts the plain value and seals it. It happens once per
    // profile, which the rest of the test relies on.
    Preferences first(file, seal);
    EXPECT_EQ(first.getBool(QStringLiteral("kill_switch")), true);
  }
  {
    QSettings other(file, QSettings::IniFormat);
    other.setValue("kill_switch", false);
  }
  Preferences later(file, seal);
  // Absent is the expected result: neither the false written last nor the true that was sealed
  // before.
  EXPECT_EQ(later.getBool(QStringLiteral("kill_switch")), std::nullopt) << "kept only once, not after every change";
}

// Were the record of the first sealing not kept, every start would adopt what another program wrote.
TEST_F(SealedPreferencesTest, WithoutItsRecordAProfileIsNotAdopted) {
  {
    Preferences before(file);
    before.setBool(QStringLiteral("kill_switch"), false);
  }
  // The key is valid but the folder was never created, so the record of the first sealing has
  // nowhere to go.
  const cache_seal::PreferenceSeal unrecorded{seal.key, dir.filePath(QStringLiteral("missing"))};
  {
    Preferences first(file, unrecorded);
    EXPECT_EQ(first.getBool(QStringLiteral("kill_switch")), std::nullopt);
  }
  EXPECT_FALSE(logged().filter(QStringLiteral("not adopted")).isEmpty()) << logged().join('\n').toStdString();
}

TEST_F(SealedPreferencesTest, WithoutAKeptKeyNoSealedValueIsTrusted) {
  storeThenTamper([](QSettings&) {});
  // An empty key stands for a client that could not keep one. Sealed values then read as absent,
  // while the unsealed user_name is unaffected.
  Preferences keyless(file, cache_seal::PreferenceSeal{QByteArray(), keyFolder});
  EXPECT_EQ(keyless.getBool(QStringLiteral("kill_switch")), std::nullopt);
  EXPECT_EQ(keyless.getString(QStringLiteral("user_name")), QStringLiteral("ivan"));
}

TEST_F(SealedPreferencesTest, AnUnsealedStoreWritesThePlainFormat) {
  Preferences plain(file);
  plain.setBool(QStringLiteral("kill_switch"), true);
  // Read while the store is still alive, so setBool() must have reached the disk by the time it
  // returned.
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // Compares the whole content, so any seal entry beside the value would show up. trimmed() drops
  // the line ending at the end.
  EXPECT_EQ(f.readAll().trimmed(), QByteArray("[General]\nkill_switch=true"));
}

#ifndef Q_OS_WIN
TEST_F(SealedPreferencesTest, TheKeyIsKeptOnlyWhereNoOneElseCanReplaceIt) {
  // SetUp already created a key in this folder, so a second call has to return that one and not a
  // new one.
  EXPECT_EQ(cache_seal::keyInFolder(keyFolder), seal.key) << "the same key on every start";
  const QString keyFile = QDir(keyFolder).filePath(QStringLiteral("cache-seal.key"));
  ::chmod(QFile::encodeName(keyFile).constData(), 0620);
  // Mode 0620 lets the group write to the file. The answer is then no key at all, not a fresh
  // replacement.
  EXPECT_EQ(cache_seal::keyInFolder(keyFolder), std::nullopt) << "a key file others can write";
  ::chmod(QFile::encodeName(keyFile).constData(), 0600);

  // The link leads to the good key, whose mode is 0600 again, and its folder is restricted to the
  // owner. That leaves the link itself as the reason for the refusal.
  const QString linked = dir.filePath(QStringLiteral("linked"));
  ASSERT_TRUE(QDir().mkpath(linked));
  QFile::setPermissions(linked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  ASSERT_EQ(::symlink(QFile::encodeName(keyFile).constData(), QFile::encodeName(linked + "/cache-seal.key").constData()), 0);
  EXPECT_EQ(cache_seal::keyInFolder(linked), std::nullopt) << "a link in the key's place";
}
#endif
