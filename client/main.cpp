#include <QCommandLineParser>
#include <QLocale>
#include <QTranslator>
#include <QDeadlineTimer>
#include <QThread>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPixmap>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <QSslConfiguration>
#include <cstdio>
#include <cstring>
#include <optional>

#ifdef Q_OS_WIN
#include <qt_windows.h>

#include "engines/engine_job_win32.h"
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app.h"
#include "i18n/language.h"
#include "app_tray.h"
#include "build_settings.h"
#include "controls/bundled_images.h"
#include "automation_build.h"
#include "core/managed_policy.h"
#include "core/paths.h"
#include "core/profile_trust.h"
#include "core/single_instance.h"
#include "core/startup_trace.h"
#include "core/telemetry.h"
#include "automation/scenario_driver.h"
#include "engines/windows_singbox_backend.h"
#include "telemetry/diagnostics_service.h"
#include "panel/subscription_service.h"
#include "telemetry/telemetry_service.h"

// The QML module is a static library: its plugin (types, resources) is imported explicitly.
Q_IMPORT_QML_PLUGIN(KivQmlPlugin)

using namespace kiv;

namespace {

// Said before any window exists: on Windows a GUI program has no console to print to.
void showStartupRefusal(const QString& text) {
  std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
#ifdef Q_OS_WIN
  MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(text.utf16()), L"Kiv B2B", MB_OK | MB_ICONERROR);
#endif
}

// Resolves at the window's first frame, or after `limit` when none comes (a window that starts
// minimised is not exposed, so it draws nothing until it is restored).
QCoro::Task<void> firstFrame(QPointer<QQuickWindow> window, std::chrono::milliseconds limit) {
  if (!window) co_return;
  CompletionPtr drawn = makeCompletion();
  // frameSwapped may come from the render thread: queued to the GUI thread, where `drawn` lives.
  QObject::connect(
      window, &QQuickWindow::frameSwapped, drawn.get(),
      [d = drawn.get()] {
        if (!d->isCompleted()) d->complete();
      },
      Qt::QueuedConnection);
  co_await waitFor(drawn, limit);
}

#ifdef Q_OS_WIN
// The client is a GUI program and has no console of its own, but one may be attached to it (a
// scheduler or an installer that gives it a hidden console). A console's interrupt or its closing
// would end the process without the client's shutdown; they quit the client instead. For the
// events after which Windows ends the process once the handler returns (about 5 s), the handler
// stays until the client's own exit ends it. Log-off and shutdown never arrive here in a program
// that loads user32: they come as window messages (SessionEndFilter).
BOOL WINAPI onConsoleEvent(DWORD event) {
  quitApplication();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(4500);
  return TRUE;
}
#endif

std::unique_ptr<VpnState> makeVpnState(std::shared_ptr<PolicySource> policy) {
  VpnStateDeps deps;
  deps.policy = std::move(policy);
  deps.backend = std::make_shared<WindowsSingboxBackend>();
  deps.panel = std::make_shared<SubscriptionService>(PanelSettings::fromBuild());
  deps.diagnostics = std::make_shared<DiagnosticsService>();
  deps.defaultSubscriptionUrl = QStringLiteral(KIV_DEFAULT_SUBSCRIPTION_URL);
  deps.serviceBaseUrl = QStringLiteral(KIV_SERVICE_BASE_URL);
  // The stall check's probe is the public connectivity probe and carries no secret: the system
  // roots serve it (and the deployment CA, for the development probe on the local panel). Read at
  // the first probe, not here: the system store and the TLS library cost about 0.4 s and 8 MB at
  // every start, and neither the window nor the enrollment screen needs them.
  deps.egressProbeUrl = QUrl(QStringLiteral(KIV_EGRESS_PROBE_URL));
  deps.egressProbeTrustSource = [trust = std::optional<QList<QSslCertificate>>()]() mutable {
    if (!trust) {
      QFile ca(QStringLiteral(KIV_CA_RESOURCE));
      const QByteArray caPem = ca.open(QIODevice::ReadOnly) ? ca.readAll() : QByteArray();
      trust = QSslConfiguration::systemCaCertificates() + QSslCertificate::fromData(caPem, QSsl::Pem);
    }
    return *trust;
  };
  return std::make_unique<VpnState>(std::move(deps));
}

}  // namespace

int main(int argc, char* argv[]) {
#if defined(__GLIBC__)
  // The C library gives each thread that allocates an arena of its own (up to eight per core) and
  // keeps what they freed: the short guard and network workers of every connect left the client
  // megabytes larger after a few hundred cycles. Two arenas serve a client whose threads do little.
  // Windows' process heap has no such arenas.
  mallopt(M_ARENA_MAX, 2);
#endif
  startup::mark("main entered");
  // Answered before the toolkit starts: they need no display (administrators run them in a shell).
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kivvpn %s\n", KIV_VERSION);
    return 0;
  }
  if ((argc == 2 || (KIV_AUTOMATION && argc == 3)) && std::strcmp(argv[1], "--check-policy") == 0) {
    // The policy as the client would apply it; status 1 when it has problems.
    const ManagedPolicy policy = argc == 3 ? readPolicyFile(QString::fromLocal8Bit(argv[2])) : readSystemPolicy();
    std::printf("%s\n", dumpJson(policyToJson(policy)).constData());
    return policy.problems.isEmpty() ? 0 : 1;
  }
  // Started at login: only when the organisation turned that on, and then without a window on
  // the way (decided before the toolkit connects to the display).
  bool atLogin = false;
  QString policyFile;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--login") == 0) atLogin = true;
#if KIV_AUTOMATION
    // Tests name their own policy; builds without automation read only the platform's.
    if (std::strcmp(argv[i], "--policy") == 0 && i + 1 < argc)
      policyFile = QFileInfo(QString::fromLocal8Bit(argv[i + 1])).absoluteFilePath();
#endif
  }
  if (atLogin && !(policyFile.isEmpty() ? followLoginStart(readSystemPolicy()) : readPolicyFile(policyFile)).connectAtLogin.value_or(false))
    return 0;
  // Toolkit, application names, command line, single instance.
  QGuiApplication app(argc, argv);
  startup::mark("toolkit application");
#ifdef Q_OS_WIN
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#endif
  // The product's name is what the tray item, the task bar and the screen reader show; the profile
  // folder keeps the program's name, as every earlier version had it.
  QGuiApplication::setApplicationName(QStringLiteral("Kiv B2B"));
  QGuiApplication::setOrganizationName(QStringLiteral("Kiv B2B"));
  paths::useProgramProfileFolder();
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Kiv B2B"));
  QGuiApplication::setApplicationVersion(QStringLiteral(KIV_VERSION));

  // The command line's help, errors and the profile refusal speak the system's language; the
  // screens' translator (which also follows the stored choice) replaces this one below.
  QTranslator commandLineTranslator;
  if (Language::resolve(QString::fromLatin1(Language::kSystem), QLocale::system().uiLanguages()) ==
          QLatin1String(Language::kRussian) &&
      commandLineTranslator.load(QStringLiteral(":/i18n/kivvpn_ru.qm")))
    QCoreApplication::installTranslator(&commandLineTranslator);

  QCommandLineParser parser;
  parser.setApplicationDescription(QCoreApplication::translate("Kiv", "Kiv B2B VPN client"));
  parser.addHelpOption();
  parser.addVersionOption();
  QCommandLineOption profileOption(QStringLiteral("profile"), QCoreApplication::translate("Kiv", "Profile directory (preferences, runtime files, telemetry)."),
                                   QStringLiteral("dir"));
  QCommandLineOption scenarioOption(QStringLiteral("automation-scenario"),
                                    QCoreApplication::translate("Kiv", "Run the automation scenario in this JSON file (enables automation)."),
                                    QStringLiteral("file"));
  parser.addOption(profileOption);
  parser.addOption(scenarioOption);
  const QCommandLineOption outputOption(QStringLiteral("automation-output"), QCoreApplication::translate("Kiv", "Folder for the scenario's screenshots and files (default: the scenario's folder)."), QStringLiteral("dir"));
  parser.addOption(outputOption);
  const QCommandLineOption loginOption(QStringLiteral("login"),
                                       QCoreApplication::translate("Kiv", "Started at login: when the organisation's policy asks for it, start in the tray and connect; otherwise exit."));
  parser.addOption(loginOption);
#if KIV_AUTOMATION
  const QCommandLineOption policyOption(QStringLiteral("policy"), QCoreApplication::translate("Kiv", "Read the managed policy from this file (tests)."),
                                        QStringLiteral("file"));
  parser.addOption(policyOption);
#endif
  parser.process(app);
  if (parser.isSet(profileOption)) paths::setProfileRoot(parser.value(profileOption));
  // Run as root or elevated, the client writes the profile with its rights and hands the cached
  // subscription to the engine: a profile another user can steer is refused before any use.
  if (const auto refused = profile_trust::refusal(paths::profileRoot())) {
    showStartupRefusal(*refused);
    return 3;
  }
  // A profile left readable by an earlier version (or copied in) becomes owner-only before use;
  // of a named folder that holds the user's own files, only what the client keeps there.
  paths::restrictProfileToOwner(paths::profileRoot(), paths::profileRootIsNamed());
  QCoreApplication::removeTranslator(&commandLineTranslator);
  startup::mark("command line");

  // One running client per user and profile; a listener of another user on the name is not obeyed.
  const single_instance::Claim instance = single_instance::claim(paths::profileRoot());
  const QString name = instance.serverName;
  if (instance.squatted) qWarning().noquote() << "the single-instance name is held by another program; starting anyway";
  // A first client that holds the claim may still be starting: it is asked for a while before
  // this start gives way to it.
  QDeadlineTimer patience(instance.running ? 3000 : 0);
  single_instance::Peer peer;
  for (;;) {
    peer = single_instance::forwardToRunningInstance(name);
    if (peer == single_instance::Peer::SameUser || !instance.running || patience.hasExpired()) break;
    QThread::msleep(100);
  }
  if (peer == single_instance::Peer::SameUser) return 0;
  if (peer == single_instance::Peer::OtherUser)
    qWarning().noquote() << "ignoring a listener of another user on the instance name";
  if (instance.running) {
    qWarning().noquote() << "another client of this user runs on this profile and did not answer";
    return 0;
  }
  QLocalServer::removeServer(name);  // a stale socket of a crashed instance
  QLocalServer instanceServer;
  instanceServer.setSocketOptions(QLocalServer::UserAccessOption);
  instanceServer.listen(name);
  startup::mark("single-instance check");

  // The telemetry service; its init runs once the window is on screen.
  installTelemetry(std::make_shared<TelemetryService>(TelemetrySettings::fromBuild()));
  startup::mark("telemetry service created");

  // Error hooks: the UI framework's errors and errors nobody awaited.
  setUncaughtErrorHandler([](std::exception_ptr error) {
    qWarning().noquote() << "Uncaught error:" << describeError(error).text;
    spawn(telemetry().captureException(error, kPlatformErrorEvent));
  });

  QQuickStyle::setStyle(QStringLiteral("Material"));  // a style's name, not shown
  if (parser.isSet(scenarioOption) && !submitScenarioFile(parser.value(scenarioOption), parser.value(outputOption))) return 2;

  // The user interface.
  auto policySource = std::make_shared<SystemPolicySource>(policyFile);
  KivVpnAppState root([policySource] { return makeVpnState(policySource); });
  QQmlApplicationEngine engine;
  QObject::connect(&engine, &QQmlApplicationEngine::warnings, &engine, [](const QList<QQmlError>& warnings) {
    for (const auto& w : warnings) {
      const QString text = w.toString();
      spawn(telemetry().captureException(ErrorInfo{QStringLiteral("Error"), text}, kFrameworkErrorEvent, {}));  // not shown
    }
  });
  root.build(engine);  // the spinner route: the state object does not exist yet
  startup::mark("QML loaded, window created");
  if (engine.rootObjects().isEmpty()) return 1;

  // The window comes first; telemetry's init (waited for) and the root state's start follow it.
  spawn([](QPointer<KivVpnAppState> root, QPointer<QQuickWindow> window) -> QCoro::Task<void> {
    co_await firstFrame(window, 1s);
    // The bundled icon for every window, once the first frame is out (Windows shows the
    // executable's icon resource until then). 128 pixels: the 512-pixel original would hold a
    // megabyte for a title bar.
    QGuiApplication::setWindowIcon(QIcon(QPixmap::fromImage(loadBundledPng(QStringLiteral(":/kiv/assets/icon.png"), QSize(128, 128)))));
    co_await telemetry().init(TelemetryContext{});
    startup::mark("telemetry init");
    if (root) root->initState();
    startup::mark("app state initState");
  }(&root, root.window()));

  if (atLogin) {
    // In the tray, and connected once the state object is ready with an account.
    if (QQuickWindow* w = root.window()) w->hide();
    VpnState* state = root.state();
    auto once = std::make_shared<QMetaObject::Connection>();
    const auto connectWhenReady = [state, once] {
      if (!*once || !state->initialized() || !state->isActivated() || state->isActivating()) return;
      QObject::disconnect(*once);
      *once = {};
      if (state->statusCode() == 0) state->requestConnect();
    };
    *once = QObject::connect(state, &VpnState::settingsChanged, state, connectWhenReady);
    QObject::connect(state, &VpnState::connectionChanged, state, connectWhenReady);
  }

  if (qEnvironmentVariableIsSet("KIV_REPORT_FIRST_FRAME") || startup::tracing()) {
    // Start-up benchmark: announce the first frame on standard output.
    if (QQuickWindow* w = root.window())
      QObject::connect(w, &QQuickWindow::frameSwapped, w, [] {
        static bool once = false;
        if (once) return;
        once = true;
        startup::mark("first frame");
        std::printf("first-frame\n");
        std::fflush(stdout);
      });
  }

  QObject::connect(&instanceServer, &QLocalServer::newConnection, &instanceServer, [&] {
    while (QLocalSocket* peer = instanceServer.nextPendingConnection()) {
      peer->deleteLater();
      if (QQuickWindow* w = root.window()) {
        w->showNormal();
        w->raise();
        w->requestActivate();
      }
    }
  });

  // Log-off and shutdown: the process ends when the end-of-session message returns, so the tray's
  // orderly quit runs inside it, within what Windows waits for a program that names its reason.
  SessionEndFilter sessionEnd(SessionEndFilter::platformHooks([&root] {
    root.endSession(4s, [](std::chrono::milliseconds left) {
#ifdef Q_OS_WIN
      engine_job::waitUntilEmpty(engine_job::clientJob(), static_cast<DWORD>(left.count()));
#else
      Q_UNUSED(left);
#endif
    });
  }));
  app.installNativeEventFilter(&sessionEnd);

  const int code = app.exec();
  root.dispose();
  return code;
}
