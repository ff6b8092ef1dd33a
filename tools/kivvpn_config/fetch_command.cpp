#include "fetch_command.h"

#include <QCoreApplication>
#include <QFile>
#include <QCoro/QCoroTask>
#include <cstdio>
#include <memory>

#include "core/errors.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/profile_trust.h"
#include "core/preferences.h"
#include "panel/subscription_service.h"

namespace kiv {

namespace {

int usageError(const char* message) {
  std::fprintf(stderr, "kivvpn-config fetch: %s\nusage: kivvpn-config fetch URL [--profile DIR] [--ca FILE]\n", message);
  return 2;
}

QCoro::Task<int> fetchAndPrint(std::shared_ptr<SubscriptionService> service, QString url) {
  std::exception_ptr error;
  try {
    const Json document = co_await service->fetchConfig(url);
    const std::string text = document.dump(2, ' ', false, Json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    co_return 0;
  } catch (...) {
    error = std::current_exception();
  }
  const QByteArray text = describeError(error).text.toUtf8();
  std::fprintf(stderr, "%s\n", text.constData());
  co_return 1;
}

}  // namespace

int runFetchCommand(int argc, char** argv) {
  QString url;
  QString profile;
  QString caFile;
  for (int i = 2; i < argc; ++i) {
    const QString arg = QString::fromLocal8Bit(argv[i]);
    if (arg == QLatin1String("--profile") || arg == QLatin1String("--ca")) {
      if (i + 1 >= argc) return usageError("option needs a value");
      (arg == QLatin1String("--profile") ? profile : caFile) = QString::fromLocal8Bit(argv[++i]);
    } else if (arg.startsWith(QLatin1String("--"))) {
      return usageError("unknown option");
    } else if (url.isEmpty()) {
      url = arg;
    } else {
      return usageError("only one URL");
    }
  }
  if (url.isEmpty()) return usageError("URL missing");

  std::unique_ptr<QCoreApplication> app;
  static int fakeArgc = 1;
  static char name[] = "kivvpn-config";
  static char* fakeArgv[] = {name, nullptr};
  if (!QCoreApplication::instance()) app = std::make_unique<QCoreApplication>(fakeArgc, fakeArgv);

  if (!profile.isEmpty()) {
    paths::setProfileRoot(profile);
    Preferences::resetInstance();
  }
  // Run as root, a profile another user can steer would be written through and read back.
  if (const auto refused = profile_trust::refusal(paths::profileRoot())) {
    std::fprintf(stderr, "%s\n", refused->toLocal8Bit().constData());
    return 1;
  }
  PanelSettings settings = PanelSettings::fromBuild();
  if (!caFile.isEmpty()) {
    QFile f(caFile);
    if (!f.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "cannot read CA file %s\n", caFile.toLocal8Bit().constData());
      return 1;
    }
    settings.caPem = f.readAll();
  }
  auto service = std::make_shared<SubscriptionService>(std::move(settings));
  return QCoro::waitFor(fetchAndPrint(service, url));
}

}  // namespace kiv
