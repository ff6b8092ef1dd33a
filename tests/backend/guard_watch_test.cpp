// The guard's pushes heard by the client, with the real guard stand-in: a change arrives soon,
// and a guard that restarts is heard again without anyone asking.
#include <QElapsedTimer>
#include <QSignalSpy>

#include "support/backend_world.h"
#include "protection/guard_watch.h"

namespace kiv::test {
namespace {

using GuardPushes = BackendWorld;

bool lastEnabled(const QSignalSpy& spy) {
  const auto doc = QJsonDocument::fromJson(spy.last().at(0).toByteArray());
  return doc.object().value(QStringLiteral("enabled")).toBool();
}

TEST_F(GuardPushes, AChangeArrivesAndARestartedGuardIsHeardAgain) {
  installGuard();
  GuardWatch watch;
  QSignalSpy pushes(&watch, &GuardWatch::pushed);
  ASSERT_TRUE(QTest::qWaitFor([&] { return pushes.count() >= 1; }, 5000)) << "no status at the start";
  EXPECT_FALSE(lastEnabled(pushes));

  // Through the backend, which listens only while asked to.
  auto& b = make();
  QSignalSpy told(&b, &VpnBackend::protectionPushed);
  b.watchProtection(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return told.count() >= 1; }, 5000));
  QElapsedTimer clock;
  clock.start();
  const int before = pushes.count();
  ASSERT_TRUE(await(b.setKillSwitch(true)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return pushes.count() > before && lastEnabled(pushes); }, 2000));
  std::printf("push heard %lld ms after the kill switch was asked on\n", static_cast<long long>(clock.elapsed()));
  EXPECT_TRUE(QTest::qWaitFor([&] { return told.count() >= 2; }, 2000)) << "the backend did not pass the push on";

  // The guard killed and started again: both ends subscribe again by themselves.
  const int toldBefore = told.count();
  stopGuard();
  installGuard();
  ASSERT_TRUE(QTest::qWaitFor([&] { return watch.subscriptions() >= 2; }, 20000)) << "not subscribed again";
  ASSERT_TRUE(QTest::qWaitFor([&] { return told.count() > toldBefore; }, 10000));
  EXPECT_TRUE(lastEnabled(pushes)) << "the kill switch outlives the guard's restart";
  b.watchProtection(false);
}

}  // namespace
}  // namespace kiv::test
