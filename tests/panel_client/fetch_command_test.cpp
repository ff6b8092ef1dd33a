// `kivvpn-config fetch` with the build's settings against the local panel.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/paths.h"
#include "core/preferences.h"
#include "fetch_command.h"
#include "support/local_panel.h"

using kiv::test::LocalPanel;

namespace {

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome fetch(const QStringList& args) {
  std::vector<QByteArray> storage{"kivvpn-config", "fetch"};
  for (const auto& a : args) storage.push_back(a.toUtf8());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = kiv::runFetchCommand(static_cast<int>(argv.size()), argv.data());
  return {code, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

TEST(FetchCommand, PrintsTheDocumentOrTheErrorText) {
  LocalPanel panel;
  ASSERT_TRUE(panel.start()) << panel.lastError().toStdString();
  QTemporaryDir profile;
  const QString ca = LocalPanel::caPath();

  auto ok = fetch({panel.subscriptionUrl(LocalPanel::kAliceToken), "--profile", profile.path(), "--ca", ca});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_NE(ok.out.find("\"outbounds\""), std::string::npos);
  // The download went through the client's cache, in the given profile.
  kiv::Preferences prefs(QDir(profile.path()).filePath("preferences.ini"));
  EXPECT_TRUE(prefs.contains(QStringLiteral("cached_sub_config_meta_") +
                             QString::fromLatin1(panel.subscriptionUrl(LocalPanel::kAliceToken)
                                                     .toUtf8()
                                                     .toBase64(QByteArray::Base64UrlEncoding))));

  auto refused = fetch({panel.subscriptionUrl(LocalPanel::kEveToken), "--profile", profile.path(), "--ca", ca});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Exception: Failed to fetch subscription: 403\n");

  EXPECT_EQ(fetch({}).code, 2);
  EXPECT_EQ(fetch({"a", "b"}).code, 2);
}

// Run as root, the command refuses a profile another user prepared: a link to a file of root's
// in place of preferences.ini, or a folder owned or writable by someone else, names the folder and
// why, and nothing is written through it.
TEST(FetchCommand, RootRefusesAProfileAnotherUserCanSteer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  LocalPanel panel;
  ASSERT_TRUE(panel.start()) << panel.lastError().toStdString();
  const QString ca = LocalPanel::caPath();
  const QString url = panel.subscriptionUrl(LocalPanel::kAliceToken);

  QTemporaryDir base;
  const QString victim = base.filePath("victim.conf");
  {
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("root's own file\n");
  }
  const QString linked = base.filePath("linked");
  ASSERT_TRUE(QDir().mkpath(linked));
  ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(linked + "/preferences.ini").constData()), 0);
  auto viaLink = fetch({url, "--profile", linked, "--ca", ca});
  EXPECT_EQ(viaLink.code, 1);
  EXPECT_NE(viaLink.err.find("Profile folder " + linked.toStdString() + " refused: preferences.ini is a symbolic link"),
            std::string::npos)
      << viaLink.err;
  QFile after(victim);
  ASSERT_TRUE(after.open(QIODevice::ReadOnly));
  EXPECT_EQ(after.readAll(), QByteArray("root's own file\n"));

  const QString foreign = base.filePath("foreign");
  ASSERT_TRUE(QDir().mkpath(foreign));
  ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
  auto owned = fetch({url, "--profile", foreign, "--ca", ca});
  EXPECT_EQ(owned.code, 1);
  EXPECT_NE(owned.err.find("refused: it is owned by user 65534"), std::string::npos) << owned.err;
  EXPECT_FALSE(QFile::exists(foreign + "/preferences.ini"));

  // A cached subscription planted by a user who can write the folder is never read.
  const QString open = base.filePath("open");
  ASSERT_TRUE(QDir().mkpath(open));
  ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
  auto writable = fetch({url, "--profile", open, "--ca", ca});
  EXPECT_EQ(writable.code, 1);
  EXPECT_NE(writable.err.find("refused: it can be written by other users"), std::string::npos) << writable.err;

  // The client's own profile, made by root, is used.
  const QString own = base.filePath("own");
  auto fine = fetch({url, "--profile", own, "--ca", ca});
  EXPECT_EQ(fine.code, 0) << fine.err;
}

}  // namespace
