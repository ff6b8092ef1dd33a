// The end of the Windows session, through a stand-in for the system's messages: the session is
// held with a reason from the question on, the orderly stop runs once and inside the end message
// (the process ends when it returns), and a cancelled end leaves the client running.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include "app.h"
#include "app_tray.h"
#include "support/shell_world.h"

using namespace kiv;
using namespace kiv::test;
using namespace std::chrono_literals;

namespace {

constexpr unsigned Q = SessionEndFilter::kQueryEndSession;
constexpr unsigned E = SessionEndFilter::kEndSession;

struct Message {
  int window;
  unsigned message;
  quintptr wParam;
};

void* windowFor(int n) { return reinterpret_cast<void*>(static_cast<quintptr>(0x1000 * n)); }

}  // namespace

TEST(SessionEnd, TheSessionIsHeldFromTheQuestionAndStoppedOnceInsideTheEnd) {
  const struct Case {
    const char* name;
    std::vector<Message> messages;
    QStringList expected;
  } cases[] = {
      {"shutdown, asked of two windows", {{1, Q, 0}, {2, Q, 0}, {1, E, 1}, {2, E, 1}}, {"block 1", "stop", "unblock 1"}},
      {"cancelled by another program, then a shutdown",
       {{1, Q, 0}, {1, E, 0}, {1, Q, 0}, {1, E, 1}},
       {"block 1", "unblock 1", "block 1", "stop", "unblock 1"}},
      {"an end that was not asked first", {{1, E, 1}, {1, E, 1}}, {"stop"}},
      {"no window to hold the session with", {{0, Q, 0}, {1, E, 1}}, {"stop"}},
      {"other messages", {{1, 0x0010, 1}, {1, 0x0002, 1}, {1, 0x0012, 1}}, {}},
      // The stop turns the event loop, where the other windows' end messages arrive: they are kept
      // from Qt (whose quit would end the stop's loop), and the session stays held until the stop
      // is over.
      {"an end message during the stop", {{1, Q, 0}, {1, E, 1}}, {"block 1", "stop", "inner end kept from Qt", "stop done", "unblock 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QStringList log;
    const auto name = [](void* w) { return QString::number(reinterpret_cast<quintptr>(w) / 0x1000); };
    SessionEndFilter* self = nullptr;
    const bool nested = QString::fromLatin1(c.name).contains("during");
    SessionEndFilter filter({
        [&](void* w, const QString& reason) {
          EXPECT_FALSE(reason.isEmpty());
          log << "block " + name(w);
        },
        [&](void* w) { log << "unblock " + name(w); },
        [&] {
          log << "stop";
          if (nested) {
            log << (self->onMessage(windowFor(2), E, 1) ? "inner end kept from Qt" : "inner end passed to Qt");
            log << "stop done";
          }
        },
    });
    self = &filter;
    for (const Message& m : c.messages)
      EXPECT_FALSE(filter.onMessage(m.window ? windowFor(m.window) : nullptr, m.message, m.wParam));
    EXPECT_EQ(log, c.expected);
  }
}

namespace {

// An enrolled client, connected.
struct Client : ShellWorld {
  Client() {
    timing = VpnStateTiming{};
    enroll();
    root = std::make_unique<KivVpnAppState>(factory());
    waitBlocking(root->state()->init());
    emit backend->statusChanged({{"status", "Started"}, {"statusCode", 2}});
    waitBlocking(sleep(20ms));
  }
  ~Client() {
    root.reset();
    // The quit the end posts would end the next test's waits.
    QCoreApplication::removePostedEvents(qApp, QEvent::MetaCall);
  }
};

}  // namespace

// Nothing runs after the end message returns: the disconnect, the engines' stop request and the
// wait for them have all happened by then, the whole bounded by the limit.
TEST(SessionEnd, EndingTheSessionDisconnectsAndStopsTheEnginesBeforeItReturns) {
  const struct Case {
    const char* name;
    std::chrono::milliseconds stopDelay;
    std::chrono::milliseconds limit;
    bool disconnected;
  } cases[] = {
      {"a disconnect that ends", 100ms, 4000ms, true},
      {"a disconnect that hangs", 20000ms, 300ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_EQ(client.root->state()->statusCode(), 2);
    client.backend->stopDelay = c.stopDelay;
    std::optional<std::chrono::milliseconds> waited;
    bool disposedBeforeWait = false;
    // From inside the application's loop, as the system's message arrives (a quit posted there
    // ends every loop of the thread, the stop's own among them).
    QTimer::singleShot(0, qApp, [&] {
      client.root->endSession(c.limit, [&](std::chrono::milliseconds left) {
        waited = left;
        disposedBeforeWait = client.backend->disposed;
      });
      QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    });
    QElapsedTimer whole;
    whole.start();
    QTimer::singleShot(c.limit + 3s, qApp, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_LT(whole.elapsed(), c.limit.count() + 1500);
    EXPECT_EQ(client.backend->stopCount, 1);
    EXPECT_EQ(client.root->state()->statusCode() == 0, c.disconnected);
    EXPECT_TRUE(client.backend->disposed);
    ASSERT_TRUE(waited.has_value());
    EXPECT_TRUE(disposedBeforeWait);  // the engines are asked to end, then waited for
    EXPECT_LE(*waited, c.limit);
    if (c.disconnected) EXPECT_GT(waited->count(), 0);
    EXPECT_TRUE(applicationQuitting());
  }
}
