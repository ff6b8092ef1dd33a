// What the backend tells its caller, against the real engine and guard stand-ins: a typed cause
// for every failure, an engine API that hangs, and "Started" only once the engine answers.
#include <QElapsedTimer>
#include <QRegularExpression>
#include <csignal>

#include "support/backend_world.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

class BackendAnswers : public BackendWorld {
 protected:
  WindowsSingboxBackend& started() {
    auto& b = make();
    EXPECT_TRUE(await(b.saveConfig(QString::fromUtf8(singboxConfig()))));
    return b;
  }
};

// Every failed operation leaves a typed cause whose text a user can act on (the technical cause
// beside it), and the next success clears it.
TEST_F(BackendAnswers, AFailedOperationLeavesATypedCauseThatTheUserCanActOn) {
  using Kind = BackendFailure::Kind;
  auto& b = make();
  const auto failsWith = [&](Kind kind, const QString& what) {
    SCOPED_TRACE(what.toStdString());
    const BackendFailure& f = b.lastFailure();
    EXPECT_EQ(f.kind, kind) << f.userText.toStdString() << " | " << f.technical.toStdString();
    EXPECT_FALSE(f.userText.isEmpty());
    EXPECT_FALSE(f.technical.isEmpty());
    // Raw texts stay out of what the user reads: error-type prefixes and bare codes.
    static const QRegularExpression raw(
        QStringLiteral(R"(Exception:|Bad state:|TimeoutException|error \d|\b\d{3,}\b)"));
    EXPECT_FALSE(raw.match(f.userText).hasMatch()) << f.userText.toStdString();
  };
  EXPECT_FALSE(await(b.startVPN(false, QStringLiteral("singbox"))));
  failsWith(Kind::config, QStringLiteral("no configuration saved"));
  EXPECT_FALSE(await(b.startVPN(false, QStringLiteral("vkturn"))));
  failsWith(Kind::config, QStringLiteral("a method this build has no engine for"));
  EXPECT_FALSE(await(b.startVPN(false, QStringLiteral("xhttp"))));
  failsWith(Kind::config, QStringLiteral("XHTTP without its configuration"));
  ASSERT_TRUE(await(b.saveConfig(QString::fromUtf8(singboxConfig()))));
  EXPECT_EQ(b.lastFailure().kind, Kind::none);
  hooks({{QStringLiteral("KIV_STANDIN_CHECK_FAIL"), QStringLiteral("outbound[0]: broken on purpose")}});
  EXPECT_FALSE(await(b.startVPN(false, QStringLiteral("singbox"))));
  failsWith(Kind::config, QStringLiteral("the engine refuses the configuration"));
  EXPECT_TRUE(b.lastFailure().technical.contains(QStringLiteral("broken on purpose")));
  QFile::remove(settings.runtimeDirectory + QStringLiteral("/standin-hooks.json"));
  ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("singbox"))));
  EXPECT_EQ(b.lastFailure().kind, Kind::none);
  ASSERT_TRUE(await(b.stopVPN()));
  stopGuard();
  QTest::qWait(100);
  EXPECT_FALSE(await(b.startVPN(false, QStringLiteral("singbox"))));
  failsWith(Kind::unavailable, QStringLiteral("no protection service"));
  EXPECT_FALSE(await(b.setKillSwitch(true)));
  failsWith(Kind::unavailable, QStringLiteral("kill switch without the protection service"));
}

// The engine's API stops answering: a server switch ends in an error within the API's time
// limit, and the Disconnect queued behind it is carried out.
TEST_F(BackendAnswers, AHungEngineApiEndsInAnErrorAndHoldsNoOtherOperation) {
  settings.engineApiTimeLimit = 1000ms;
  auto& b = started();
  ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("singbox")))) << await(b.getLastError()).toStdString();
  const qint64 engine = b.singboxProcessId();
  hooks({{QStringLiteral("KIV_STANDIN_API"), QStringLiteral("hang")}});
  QTest::qWait(300);  // the engine reads its hooks again
  std::optional<bool> switched, stopped;
  std::exception_ptr switchError, stopError;
  awaitInto<bool>(b.selectOutbound(QStringLiteral("select"), QStringLiteral("direct")), &switched, &switchError);
  awaitInto<bool>(b.stopVPN(), &stopped, &stopError);
  const bool ended = QTest::qWaitFor([&] { return stopped.has_value() || stopError; }, 8000);
  if (!ended) ::kill(static_cast<pid_t>(engine), SIGKILL);  // ends the hung call
  ASSERT_TRUE(ended) << "a hung API call held the backend's queue";
  EXPECT_TRUE(switchError || (switched && !*switched));
  EXPECT_TRUE(stopped.value_or(false));
  EXPECT_EQ(b.singboxProcessId(), 0);
}

// An engine slow to come up: "Started" is reported when its API answers, not after a moment of
// process life.
TEST_F(BackendAnswers, StartedIsReportedWhenTheEngineAnswers) {
  hooks({{QStringLiteral("KIV_STANDIN_SLOW_START_MS"), QStringLiteral("2500")}});
  auto& b = started();
  QSignalSpy spy(&b, &VpnBackend::statusChanged);
  QElapsedTimer clock;
  clock.start();
  qint64 startedAt = -1;
  QObject::connect(&b, &VpnBackend::statusChanged, [&](const QVariantMap& e) {
    if (e.value(QStringLiteral("status")) == QLatin1String("Started") && startedAt < 0) startedAt = clock.elapsed();
  });
  ASSERT_TRUE(await(b.startVPN(false, QStringLiteral("singbox")))) << await(b.getLastError()).toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return startedAt >= 0; }, 10000))
      << statuses(spy).join(QLatin1Char(',')).toStdString();
  EXPECT_GE(startedAt, 2400) << "reported started before the engine answered";
  // Keys kept for listeners, with the new cause beside them.
  const QVariantMap last = spy.constLast().at(0).toMap();
  EXPECT_EQ(last.value(QStringLiteral("statusCode")).toInt(), 2);
}

}  // namespace
}  // namespace kiv::test
