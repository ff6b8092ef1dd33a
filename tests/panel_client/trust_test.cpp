// Who the panel client and the telemetry uploader trust, and over what: a root in the system store
// cannot stand in for the panel, and plain HTTP never carries the account token.
//
// Its own program: before anything else runs, main() puts a foreign CA into "the system store" of
// this process: Qt's default CA list and OpenSSL's SSL_CERT_FILE/SSL_CERT_DIR always, and, when
// run as root, /etc/ssl/certs itself, bind-mounted in a mount namespace of this process only.
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include "core/paths.h"
#include "core/preferences.h"
#include "core/trust_policy.h"
#include "support/fakes.h"
#include "panel/subscription_service.h"
#include "telemetry/telemetry_service.h"
#include "state/vpn_state.h"
#include "support/local_panel.h"
#include "support/state_world.h"
#include "support/temp_profile.h"

using namespace kiv;
using namespace kiv::test;

namespace {

// ---- the foreign CA and "the system store" ----------------------------------------------------

struct ForeignCa {
  std::string dir;          // ca.pem, host.pem, host.key; certs/ holds the CA for the store
  bool inSystemDirs = false;  // /etc/ssl/certs carries it (root, mount namespace)
};
ForeignCa foreign;

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// An "inspection proxy" CA and a certificate from it for every name the panel answers to.
bool makeForeignCa() {
  char templ[] = "/tmp/kiv-foreign-ca.XXXXXX";
  if (!::mkdtemp(templ)) return false;
  foreign.dir = templ;
  const std::string d = foreign.dir;
  std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:panel.kiv.test\n"
                                   "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  return sh("cd " + d +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3"
            " -keyout ca.key -out ca.pem -subj '/O=Inspection Proxy/CN=Inspection Proxy Root'"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign") &&
         sh("cd " + d +
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout host.key"
            " -out host.csr -subj '/CN=panel.kiv.test'") &&
         sh("cd " + d +
            " && openssl x509 -req -in host.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3"
            " -extfile ext.cnf -out host.pem") &&
         sh("mkdir -p " + d + "/certs && cp " + d + "/ca.pem " + d + "/certs/inspection-proxy.pem");
}

void putIntoSystemStore() {
  ::setenv("SSL_CERT_FILE", (foreign.dir + "/ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", (foreign.dir + "/certs").c_str(), 1);
#ifdef __linux__
  // Still one thread here: the new mount namespace is the whole process's.
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
      ::mount((foreign.dir + "/certs").c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) == 0)
    foreign.inSystemDirs = true;
#endif
}

QSslCertificate foreignCaCert() {
  return QSslCertificate::fromPath(QString::fromStdString(foreign.dir + "/ca.pem")).value(0);
}

// ---- a panel impostor: TLS with the foreign CA's certificate ----------------------------------

class Impostor : public QTcpServer {
 public:
  Impostor() {
    cert_ = QSslCertificate::fromPath(QString::fromStdString(foreign.dir + "/host.pem")).value(0);
    QFile keyFile(QString::fromStdString(foreign.dir + "/host.key"));
    keyFile.open(QIODevice::ReadOnly);
    key_ = QSslKey(keyFile.readAll(), QSsl::Ec);
    listen(QHostAddress::LocalHost);
  }
  int requests = 0;      // HTTP requests that reached it (the token travels in each)
  QByteArray lastRequest;

 protected:
  void incomingConnection(qintptr fd) override {
    auto* s = new QSslSocket(this);
    s->setSocketDescriptor(fd);
    s->setLocalCertificate(cert_);
    s->setPrivateKey(key_);
    auto buffer = std::make_shared<QByteArray>();
    connect(s, &QSslSocket::readyRead, s, [this, s, buffer] {
      *buffer += s->readAll();
      if (!buffer->contains("\r\n\r\n")) return;
      ++requests;
      lastRequest = *buffer;
      const QByteArray body = R"({"subscription_url":"https://panel.kiv.test/subs/aaaa/config.json","name":"M"})";
      s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\n\r\n" + body);
      s->disconnectFromHost();
    });
    connect(s, &QSslSocket::disconnected, s, &QObject::deleteLater);
    connect(s, &QSslSocket::errorOccurred, s, [s] { s->deleteLater(); });
    s->startServerEncryption();
  }

 private:
  QSslCertificate cert_;
  QSslKey key_;
};

template <typename T>
QCoro::Task<QString> failureText(QCoro::Task<T> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    co_return describeError(std::current_exception()).text;
  }
  co_return QString();
}

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(profile.isValid());
    installTelemetry(tel);
  }
  void TearDown() override { installTelemetry(std::make_shared<NullTelemetry>()); }

  PanelSettings panelSettings(int port) {
    PanelSettings s;
    s.serviceBaseUrl = QStringLiteral("https://127.0.0.1:%1").arg(port);
    s.caPath = LocalPanel::caPath();  // the deployment CA: the development one here
    s.dialTargets = QStringLiteral("panel.kiv.test=127.0.0.1");
    s.standardPort = port;
    s.alternatePort = port;
    s.remoteDeliveryAllowed = [] { return true; };
    return s;
  }

  TempProfile profile;
  std::shared_ptr<FakeTelemetry> tel = std::make_shared<FakeTelemetry>();
};

// ---- panel trust ---------------------------------------------------------------------------------

TEST_F(TrustTest, ARootInTheSystemStoreCannotStandInForThePanel) {
  Impostor impostor;
  ASSERT_TRUE(impostor.isListening());
  const int port = impostor.serverPort();
  const QString base = QStringLiteral("https://127.0.0.1:%1").arg(port);

  // The store trusts the impostor: an ordinary request (the system's roots) is answered.
  ASSERT_TRUE(QSslConfiguration::defaultConfiguration().caCertificates().contains(foreignCaCert()));
  if (foreign.inSystemDirs) EXPECT_TRUE(QSslConfiguration::systemCaCertificates().contains(foreignCaCert()));
  {
    QNetworkAccessManager nam;
    QNetworkReply* reply = nam.get(QNetworkRequest(QUrl(base + "/generate_204")));
    QCoro::waitFor(qCoro(reply).waitForFinished());
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    delete reply;
  }
  ASSERT_EQ(impostor.requests, 1);
  impostor.requests = 0;

  // Every panel endpoint refuses it before a byte of the request (with its token) is sent.
  SubscriptionService service(panelSettings(port));
  const QString sub = base + QStringLiteral("/subs/k7f3a9d2e41b8c60/config.json");
  EXPECT_TRUE(QCoro::waitFor(failureText(service.fetchConfig(sub))).startsWith("CertificateException: "));
  EXPECT_EQ(QCoro::waitFor(failureText(service.fetchActivation(base + "/activate/DEMO-1234"))),
            "Exception: TLS validation failed for activation endpoint.");
  EXPECT_FALSE(QCoro::waitFor(service.fetchSettings(sub)).has_value());
  EXPECT_FALSE(QCoro::waitFor(service.pushSettings(sub, Json{{"ai_bypass", true}})).has_value());
  EXPECT_TRUE(QCoro::waitFor(failureText(service.submitDiagnostics(sub, Json::object())))
                  .startsWith("CertificateException: "));
  EXPECT_EQ(impostor.requests, 0) << impostor.lastRequest.toStdString();

  // The telemetry uploader likewise.
  QTemporaryDir spool;
  TelemetrySettings ts;
  ts.rootDirectory = spool.path();
  ts.caPem = [] {
    QFile f(LocalPanel::caPath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }();
  ts.preferences = [p = spool.filePath("prefs.ini")] { return std::make_shared<Preferences>(p); };
  TelemetryService telemetryService(ts);
  QCoro::waitFor(telemetryService.init(TelemetryContext{}));
  telemetryService.setRemoteDeliveryAllowed(true);
  QCoro::waitFor(telemetryService.updateContext({.subscriptionUrl = sub}));
  const QString pending = spool.filePath("events.ndjson");
  {
    QFile f(pending);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(dumpJson(Json{{"ts", "t"}, {"platform", "windows"}, {"runtime", "app"}, {"user_id", "alice"},
                          {"level", "error"}, {"event", "connect_failed"}, {"message", "m"}}) +
            "\n");
  }
  EXPECT_FALSE(QCoro::waitFor(telemetryService.uploadPendingFile(pending)));
  EXPECT_EQ(impostor.requests, 0) << impostor.lastRequest.toStdString();
}

// ---- plain HTTP ----------------------------------------------------------------------------------

TEST(PlainHttp, RefusedExceptLoopbackLiteralsInDevelopmentBuilds) {
  const struct {
    const char* url;
    bool refusedInDevelopment;
    bool refusedInRelease;
  } cases[] = {
      {"https://panel.kiv.test/subs/t/config.json", false, false},
      {"http://panel.kiv.test/subs/t/config.json", true, true},
      {"HTTP://panel.kiv.test/subs/t/config.json", true, true},
      {"http://10.0.0.1:9443/subs/t/config.json", true, true},
      {"http://localhost:9443/subs/t/config.json", true, true},  // a name may resolve anywhere
      {"http://127.0.0.1:9443/subs/t/config.json", false, true},
      {"http://127.8.9.10/subs/t/config.json", false, true},
      {"http://[::1]:9443/subs/t/config.json", false, true},
      {"http://127.0.0.1.evil.test/subs/t/config.json", true, true},
  };
  for (const auto& c : cases) {
    const QUrl url(QString::fromLatin1(c.url));
    EXPECT_EQ(isRefusedPlainHttp(url, true), c.refusedInDevelopment) << c.url;
    EXPECT_EQ(isRefusedPlainHttp(url, false), c.refusedInRelease) << c.url;
  }
  // This test build is a development build.
  EXPECT_TRUE(isDevelopmentBuild());
}

TEST_F(TrustTest, PlainHttpPanelUrlsAreRefusedBeforeAnyConnection) {
  QTcpServer listener;  // a plain-HTTP panel that must never be reached
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  int connections = 0;
  QObject::connect(&listener, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = listener.nextPendingConnection()) {
      ++connections;
      s->abort();
      s->deleteLater();
    }
  });
  const int port = listener.serverPort();
  auto settings = panelSettings(port);
  settings.serviceBaseUrl = QStringLiteral("http://localhost:%1").arg(port);
  SubscriptionService service(settings);
  const QString sub = QStringLiteral("http://localhost:%1/subs/k7f3a9d2e41b8c60/config.json").arg(port);
  const QString refused = QStringLiteral("Exception: ") + plainHttpRefusedMessage();

  EXPECT_EQ(QCoro::waitFor(failureText(service.fetchConfig(sub))), refused);
  EXPECT_EQ(QCoro::waitFor(failureText(service.fetchActivation(settings.serviceBaseUrl + "/activate/DEMO-1234"))),
            refused);
  EXPECT_EQ(QCoro::waitFor(failureText(service.fetchSettings(sub))), refused);
  EXPECT_EQ(QCoro::waitFor(failureText(service.pushSettings(sub, Json::object()))), refused);
  EXPECT_EQ(QCoro::waitFor(failureText(service.submitDiagnostics(sub, Json::object()))), refused);
  // A cached copy does not make a plain-HTTP account look like a working one.
  EXPECT_FALSE(tel->find("subscription_fetch_failed"));
  pump(std::chrono::milliseconds(50));
  EXPECT_EQ(connections, 0);

  // The telemetry uploader has no target on plain HTTP; a loopback literal stays usable in
  // development builds (the local panel).
  EXPECT_FALSE(TelemetryService::buildUploadRequest(sub));
  EXPECT_FALSE(TelemetryService::buildUploadRequest("http://panel.kiv.test/subs/tok/config.json"));
  EXPECT_TRUE(TelemetryService::buildUploadRequest("http://127.0.0.1:9443/subs/tok/config.json"));
}

// ---- enrollment ----------------------------------------------------------------------------------

// Answers the enrollment with a given reply; the rest is the state tests' fake panel.
class ReplyPanel : public FakePanel {
 public:
  QCoro::Task<Json> fetchActivation(QString) override { co_return Json(reply); }
  Json reply;
};

TEST_F(TrustTest, AnEnrollmentReplyWithAnUnusableUrlEndsInTheError) {
  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"http://panel.kiv.test/subs/tok/config.json", "Insecure panel URL: plain HTTP is refused, use https://"},
      {"file:///etc/subs/tok/config.json", "Invalid activation response: missing subscription_url"},
      {"https:///subs/tok/config.json", "Invalid activation response: missing subscription_url"},
      {"https://panel.kiv.test/subs/t%zz/config.json", "Invalid activation response: missing subscription_url"},
      {"ftp://panel.kiv.test/subs/tok/config.json", "Invalid activation response: missing subscription_url"},
  };
  for (const auto& c : cases) {
    auto panel = std::make_shared<ReplyPanel>();
    panel->reply = Json{{"subscription_url", c.url}, {"name", "Mallory"}};
    panel->config = Json{{"available_methods", Json::array({"direct"})}};
    StateWorld world;
    world.panel = panel;
    world.serviceBaseUrl = QStringLiteral("https://panel.kiv.test");
    world.timing = VpnStateTiming{};
    VpnState& state = world.build();
    QCoro::waitFor(state.activateWithCode(QStringLiteral("DEMO-1234")));
    EXPECT_EQ(state.activationErrorText(), QString::fromLatin1(c.error)) << c.url;
    EXPECT_FALSE(state.isActivated()) << c.url;
    EXPECT_FALSE(state.isActivating()) << c.url;
    EXPECT_TRUE(panel->fetched.isEmpty()) << c.url;  // nothing was fetched from it
    EXPECT_NE(state.userName(), "Mallory") << c.url;
  }
}

TEST_F(TrustTest, APlainHttpSubscriptionUrlIsNotStored) {
  StateWorld world;
  world.serviceBaseUrl = QStringLiteral("https://panel.kiv.test");
  world.timing = VpnStateTiming{};
  VpnState& state = world.build();
  QCoro::waitFor(state.setSubscriptionUrl(QStringLiteral("http://panel.kiv.test/subs/tok/config.json")));
  EXPECT_FALSE(state.isActivated());
  const auto* rejected = world.telemetry->find("subscription_url_rejected");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->fields["scheme"], "http");
}

}  // namespace

int main(int argc, char** argv) {
  if (!makeForeignCa()) {
    std::fprintf(stderr, "cannot create the foreign CA with openssl\n");
    return 1;
  }
  putIntoSystemStore();
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  // Qt's own default list gets the foreign CA too: code that keeps the defaults trusts it.
  QSslConfiguration defaults = QSslConfiguration::defaultConfiguration();
  defaults.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(foreign.dir + "/ca.pem")));
  QSslConfiguration::setDefaultConfiguration(defaults);
  std::printf("foreign CA in the system certificate folder: %s\n", foreign.inSystemDirs ? "yes" : "no (not root)");
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(foreign.dir, ignored);
  return rc;
}
