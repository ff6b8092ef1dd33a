// What the client does to a profile folder it was pointed at, whom it obeys on the instance name,
// and how a build with the development CA names itself.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "build_settings.h"
#include "core/paths.h"
#include "core/profile_trust.h"
#include "core/single_instance.h"
#include "core/trust_policy.h"
#include "screens/diagnostics_screen_state.h"

using namespace kiv;

namespace {

constexpr uid_t kNobody = 65534;

mode_t modeOf(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void make(const QString& path, mode_t mode) {
  if (path.endsWith(QLatin1Char('/'))) {
    ASSERT_TRUE(QDir().mkpath(path));
  } else {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// ---- profile permissions --------------------------------------------------------------------

// What a privileged client refuses in a profile: each case plants one thing another user could
// have prepared; the message names the folder and the reason.
TEST(ProfileTrust, RefusesWhatAnotherUserCouldSteer) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void(const QString&)> plant;  // on a clean profile folder (0700, ours)
    const char* reason;                         // nullptr: accepted
    bool needsRoot;
  } cases[] = {
      {"a clean profile", [](const QString&) {}, nullptr, false},
      {"the client's own files", [](const QString& p) {
         make(p + "/preferences.ini", 0600);
         make(p + "/windows-singbox/sing-box.json", 0600);
         make(p + "/kivvpn-telemetry/pending/", 0700);
       }, nullptr, false},
      {"the user's own unrelated file", [](const QString& p) { make(p + "/notes.txt", 0644); }, nullptr, false},
      {"preferences.ini as a link", [](const QString& p) {
         ASSERT_TRUE(QFile::link("/etc/passwd", p + "/preferences.ini"));
       }, "preferences.ini is a symbolic link", false},
      {"the lock as a link", [](const QString& p) {
         ASSERT_TRUE(QFile::link("/etc/passwd", p + "/preferences.ini.lock"));
       }, "preferences.ini.lock is a symbolic link", false},
      {"a link deep in the runtime folder", [](const QString& p) {
         make(p + "/windows-singbox/", 0700);
         ASSERT_TRUE(QFile::link("/etc", p + "/windows-singbox/rules"));
       }, "windows-singbox/rules is a symbolic link", false},
      {"the runtime folder as a link", [](const QString& p) { ASSERT_TRUE(QFile::link("/etc", p + "/windows-singbox")); },
       "windows-singbox is a symbolic link", false},
      {"a folder others can write", [](const QString& p) { ASSERT_EQ(::chmod(QFile::encodeName(p).constData(), 0777), 0); },
       "it can be written by other users", false},
      {"preferences others can write", [](const QString& p) { make(p + "/preferences.ini", 0666); },
       "preferences.ini can be written by other users", false},
      {"a folder of another user", [](const QString& p) { ASSERT_EQ(::chown(QFile::encodeName(p).constData(), kNobody, kNobody), 0); },
       "it is owned by user 65534, not by this account (0)", true},
      {"a telemetry record of another user", [](const QString& p) {
         make(p + "/kivvpn-telemetry/pending/x.ndjson", 0600);
         ASSERT_EQ(::chown(QFile::encodeName(p + "/kivvpn-telemetry/pending/x.ndjson").constData(), kNobody, kNobody), 0);
       }, "kivvpn-telemetry/pending/x.ndjson is owned by user 65534, not by this account (0)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    QTemporaryDir dir;
    const QString profile = dir.filePath("profile");
    make(profile + "/", 0700);
    c.plant(profile);
    const auto refusal = profile_trust::checkProfile(profile);
    if (!c.reason) {
      EXPECT_FALSE(refusal.has_value()) << refusal.value_or(QString()).toStdString();
      continue;
    }
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->toStdString(), "Profile folder " + profile.toStdString() + " refused: " + c.reason);
  }

  // A parent folder others can write (without the sticky bit) could swap the profile itself.
  QTemporaryDir dir;
  make(dir.filePath("shared/"), 0777);
  make(dir.filePath("shared/profile/"), 0700);
  const auto refusal = profile_trust::checkProfile(dir.filePath("shared/profile"));
  ASSERT_TRUE(refusal.has_value());
  EXPECT_NE(refusal->indexOf("its parent folder " + dir.filePath("shared") + " can be written by other users"), -1)
      << refusal->toStdString();
  // With the sticky bit (the shared temporary folder) it cannot.
  ASSERT_EQ(::chmod(QFile::encodeName(dir.filePath("shared")).constData(), 01777), 0);
  EXPECT_FALSE(profile_trust::checkProfile(dir.filePath("shared/profile")).has_value());
}


TEST(ProfilePermissions, ANamedFolderKeepsEverythingThatIsNotTheClients) {
  QTemporaryDir dir;
  const QString root = dir.filePath("home") + "/";
  const QString outside = dir.filePath("shared") + "/";
  struct Entry {
    QString path;
    mode_t before;
    mode_t after;
  } entries[] = {
      // The folder and the user's own files in it.
      {root, 0755, 0755},
      {root + "notes.txt", 0644, 0644},
      {root + "photos/", 0775, 0775},
      {root + "photos/cat.jpg", 0664, 0664},
      {root + "preferences.ini.bak", 0644, 0644},
      // What the client keeps there.
      {root + "preferences.ini", 0644, 0600},
      {root + "kivvpn-telemetry/", 0775, 0700},
      {root + "kivvpn-telemetry/pending/", 0777, 0700},
      {root + "kivvpn-telemetry/pending/events-1.ndjson", 0640, 0600},
      // A runtime folder that is a link: the walk does not follow it out of the profile.
      {outside, 0755, 0755},
      {outside + "report.txt", 0644, 0644},
  };
  for (const auto& e : entries) make(e.path, e.before);
  ASSERT_TRUE(QFile::link(outside.chopped(1), root + "windows-singbox"));

  paths::restrictProfileToOwner(root.chopped(1), /*named=*/true);
  for (const auto& e : entries) EXPECT_EQ(modeOf(e.path), e.after) << e.path.toStdString();

  // The default location is the client's own folder: it is tightened as well.
  paths::restrictProfileToOwner(root.chopped(1), /*named=*/false);
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(root + "notes.txt"), 0644u);
}

TEST(ProfilePermissions, ANamedFolderWithOnlyTheClientsEntriesIsTheClients) {
  QTemporaryDir dir;
  for (const char* contents : {"", "preferences.ini", "kivvpn-telemetry/"}) {
    const QString root = dir.filePath(QStringLiteral("p%1/").arg(qHash(QLatin1String(contents))));
    make(root, 0755);
    if (*contents) make(root + QLatin1String(contents), 0755);
    paths::restrictProfileToOwner(root.chopped(1), /*named=*/true);
    EXPECT_EQ(modeOf(root), 0700u) << contents;
  }
}

TEST(ProfilePermissions, AnotherUsersFileInsideTheClientsFoldersIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a file as another user";
  QTemporaryDir dir;
  const QString file = dir.filePath("kivvpn-telemetry/pending/planted.ndjson");
  make(file, 0666);
  ASSERT_EQ(::chown(QFile::encodeName(file).constData(), kNobody, kNobody), 0);
  paths::restrictProfileToOwner(dir.path(), /*named=*/true);
  EXPECT_EQ(modeOf(file), 0666u);
  EXPECT_EQ(modeOf(dir.filePath("kivvpn-telemetry")), 0700u);
}

// ---- single instance ------------------------------------------------------------------------

TEST(SingleInstance, TheSameUsersListenerIsAskedToComeForward) {
  QTemporaryDir dir;
  const QString name = dir.filePath("instance");
  EXPECT_EQ(single_instance::forwardToRunningInstance(name), single_instance::Peer::None);

  QLocalServer server;
  ASSERT_TRUE(server.listen(name));
  QByteArray received;
  QObject::connect(&server, &QLocalServer::newConnection, [&] {
    QLocalSocket* s = server.nextPendingConnection();
    QObject::connect(s, &QLocalSocket::readyRead, [&received, s] { received += s->readAll(); });
  });
  EXPECT_EQ(single_instance::forwardToRunningInstance(name), single_instance::Peer::SameUser);
  for (int i = 0; i < 200 && received.isEmpty(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(received, "raise\n");
  EXPECT_TRUE(single_instance::nameFor(QStringLiteral("/p")).startsWith(QLatin1String("kivvpn-")));
  EXPECT_NE(single_instance::nameFor(QStringLiteral("/p")), single_instance::nameFor(QStringLiteral("/q")));
}

TEST(SingleInstance, AnotherUsersListenerIsNotObeyed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  QTemporaryDir dir;
  ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
  const QString name = dir.filePath("instance");
  // The listener runs as nobody and reports what it was sent.
  const char* listener = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1]); s.listen(1)
print("ready", flush=True)
s.settimeout(10)
c, _ = s.accept(); c.settimeout(2)
data = b""
try:
    while True:
        chunk = c.recv(64)
        if not chunk: break
        data += chunk
except socket.timeout:
    pass
print("received=" + repr(data), flush=True)
)";
  // The system interpreter: one under root's home is out of the other user's reach.
  const QString python = QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                           : QStringLiteral("python3");
  QProcess other;
  other.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=%1").arg(kNobody), QStringLiteral("--regid=%1").arg(kNobody),
                                         QStringLiteral("--clear-groups"), python, QStringLiteral("-c"),
                                         QString::fromLatin1(listener), name});
  ASSERT_TRUE(other.waitForStarted(5000));
  ASSERT_TRUE(other.waitForReadyRead(10000)) << other.readAllStandardError().toStdString();
  ASSERT_EQ(other.readLine().trimmed(), "ready");
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(name).constData(), &st), 0);
  ASSERT_EQ(st.st_uid, kNobody);

  EXPECT_EQ(single_instance::forwardToRunningInstance(name), single_instance::Peer::OtherUser);
  ASSERT_TRUE(other.waitForFinished(10000));
  EXPECT_EQ(other.readAllStandardOutput().trimmed(), "received=b''");
}

// ---- the development CA names itself ----------------------------------------------------------

TEST(DevelopmentCa, TheVersionAndTheDiagnosticsReportSaySo) {
  // Test builds embed the development CA generated into the build tree.
  ASSERT_TRUE(embedsDevelopmentCa());
  EXPECT_TRUE(QStringLiteral(KIV_VERSION).endsWith(QLatin1String("-dev-ca"))) << KIV_VERSION;
  DiagnosticsReportInput in;
  in.time = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
  in.buildNote = developmentCaNote();
  const QStringList lines = DiagnosticsScreenState::buildReport(in).split(QLatin1Char('\n'));
  EXPECT_TRUE(lines.contains(QStringLiteral("Build: development CA embedded (not a release build)")))
      << lines.join(QLatin1Char('|')).toStdString();
  // Without the note the report is the usual one.
  in.buildNote.clear();
  EXPECT_FALSE(DiagnosticsScreenState::buildReport(in).contains(QLatin1String("development CA")));
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
