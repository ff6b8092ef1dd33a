// `kivvpn-config fetch` with the build's settings against the local panel.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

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

}  // namespace
