// Records events as fast as it can into the spool under argv[1] until it is killed.
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <cstdio>

#include "telemetry/telemetry_service.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return 2;
  kiv::TelemetrySettings s;
  s.rootDirectory = QString::fromLocal8Bit(argv[1]);
  s.version = QStringLiteral("1.4.2");
  s.buildNumber = QStringLiteral("57");
  s.preferences = [] { return std::shared_ptr<kiv::Preferences>(); };
  kiv::TelemetryService service(s);
  QCoro::waitFor(service.init(kiv::TelemetryContext{}));
  std::puts("ready");
  std::fflush(stdout);
  for (qint64 i = 0;; ++i) {
    kiv::EventArgs args;
    args.level = QStringLiteral("error");
    args.message = QStringLiteral("burst line %1 with some padding to make the lines longer than a few bytes").arg(i);
    args.fields = kiv::Json{{"phase", "start_vpn"}, {"seq", i}};
    args.metrics = kiv::Json{{"elapsed_ms", i}};
    service.logEvent(QStringLiteral("vpn_start_failed"), std::move(args));
  }
}
