// Seeded random sequences of user operations and faults against the real state object, the real
// engine backend, the guard stand-in (fresh KIV_GUARD_ROOT per sequence) and the engine
// stand-ins, with shortened timing. Each step either settles or overlaps the next one (which then
// lands mid-transition); after it settles, what the screen says is checked against what runs
// and what the guard enforces; once no fault lasts, the client must converge to the user's last
// word. Every sequence ends with all faults over, a Connect that must reach a forwarding tunnel
// and a Disconnect that must stop it. A failure is shrunk and printed with a replay line.
//
//   KIV_TRUTH_SEQUENCES  number of sequences (default 3)
//   KIV_TRUTH_STEPS      steps per sequence (default 8)
//   KIV_TRUTH_SEED       first seed (default: fixed, so the test command is repeatable)
//   KIV_TRUTH_SHRINK     reruns allowed for shrinking each failure (default 30)
//   KIV_TRUTH_REPLAY     a printed sequence to run instead of seeded ones, for example
//                        KIV_TRUTH_REPLAY='connect killSwitchOn+100 guardPause disconnect guardResume'
//                        ("+N": the next step starts N ms later without waiting to settle)
//   KIV_TRUTH_IGNORE     kinds of violation to go past, comma-separated (for long runs)
//   KIV_TRUTH_COVERAGE   print which operation was driven in which state
//   KIV_TRUTH_VERBOSE    print each step as it runs
//
// Known failures (a cause outside the client, mended elsewhere) are listed in kKnown below with
// their reason: a violation they match is printed as KNOWN and does not fail the test.
#include <QDirIterator>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <map>

#include "sequence_world.h"

namespace kiv::test {
namespace {

using namespace truth;

int envInt(const char* name, int fallback) {
  bool ok = false;
  const int v = qEnvironmentVariableIntValue(name, &ok);
  return ok ? v : fallback;
}


// Which operation was driven in which state: state name → op → count.
std::map<QString, std::map<int, int>>& coverage() {
  static std::map<QString, std::map<int, int>> c;
  return c;
}
const QStringList kStates = {QStringLiteral("down"),      QStringLiteral("error"),   QStringLiteral("reconnect-wait"),
                             QStringLiteral("connecting"), QStringLiteral("connected"), QStringLiteral("blocked"),
                             QStringLiteral("switching"), QStringLiteral("disconnecting")};

// Kinds of violation to note and go past (KIV_TRUTH_IGNORE=kind,kind), so that a long run gets
// beyond a known fault to the next one.
bool ignored(const QString& kind) {
  static const QStringList kinds = qEnvironmentVariable("KIV_TRUTH_IGNORE").split(QLatin1Char(','), Qt::SkipEmptyParts);
  return kinds.contains(kind);
}


class TruthRandomised : public RecoveryWorld {};

Outcome SequenceWorld::run(const std::vector<Step>& steps) {
  Outcome outcome;
  SequenceWorld& w = *this;
  const bool verbose = qEnvironmentVariableIsSet("KIV_TRUTH_VERBOSE");
  auto& s = w.state();
  std::vector<CompletionPtr> operations;
  // The user's last word as the model knows it; unknown after an operation whose effect on it
  // depends on timing (a routing change mid-transition), until the next Connect or Disconnect.
  bool wantUp = false;
  bool wordKnown = true;
  bool failedOpSinceIntent = false;
  QElapsedTimer clock;
  clock.start();
  qint64 disconnectAt = -1;  // a Disconnect not yet obeyed (engine down) nor explained (error)
  QString kind, seen;

  const auto fail = [&](const char* k, const QString& text) {
    if (kind.isEmpty() && !ignored(QString::fromLatin1(k))) {
      kind = QString::fromLatin1(k);
      seen = text;
    }
    return false;
  };
  const auto settled = [&] {
    for (const auto& c : operations)
      if (!c->isCompleted()) return false;
    return !s.isConnecting() && !s.isSwitching() && !s.killSwitchBusy() && s.statusCode() != 1 &&
           s.statusCode() != 3 && !s.isReasserting();
  };
  // Runs on every poll: a Disconnect is obeyed or explained within its bound.
  const auto watch = [&] {
    if (disconnectAt < 0) return;
    if (!w.engineRuns() || s.hasError()) {
      disconnectAt = -1;
    } else if (clock.elapsed() - disconnectAt > kDisconnectBound.count()) {
      fail("disconnect-ignored", QStringLiteral("the engine still runs %1 s after Disconnect and the screen says nothing")
                                     .arg(kDisconnectBound.count() / 1000));
    }
  };
  // Polls until `condition` holds; false at the limit or when the watch saw a violation.
  const auto pump = [&](const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return w.waitUntil(
               [&] {
                 watch();
                 return !kind.isEmpty() || condition();
               },
               limit) &&
           kind.isEmpty();
  };

  // Invariants of a settled state: (kind, what was seen), kind empty when they hold.
  const auto hit = [&](const char* k) { return !ignored(QString::fromLatin1(k)); };
  const auto check = [&]() -> std::pair<const char*, QString> {
    const bool runs = w.engineRuns();
    const QString label = w.buttonLabel();
    const bool shownConnected = label == QLatin1String("Connected");
    const auto processes = w.engineProcesses();
    if (hit("engines") && (processes.size() > 1)) return {"engines", QStringLiteral("%1 engine processes run at once").arg(processes.size())};
    if (hit("connected-no-engine") && ((s.statusCode() == 2 || shownConnected) && !runs)) return {"connected-no-engine", QStringLiteral("status says connected, no engine runs")};
    // Except an engine that never answered, whose stop waits for the guard: the screen says why.
    if (hit("down-engine-runs") && (s.statusCode() == 0 && runs) &&
        !(!w.guardAnswers() && s.errorMessageText().contains(QLatin1String("did not answer")) && !w.selectedByEngine()))
      return {"down-engine-runs", QStringLiteral("status says disconnected while an engine runs")};
    static const QRegularExpression raw(QStringLiteral("Exception|Bad state|error \\d+\\s*$|phase="));
    if (hit("raw-text") && (raw.match(s.errorMessageText()).hasMatch())) return {"raw-text", QStringLiteral("raw text on screen: %1").arg(s.errorMessageText())};
    if (w.guardAnswers()) {
      // The screen against the guard.
      const bool blocking = w.blockingFiltersStay();
      const bool forwarding = w.forwarding();
      if (hit("connected-while-blocked") && (shownConnected && blocking && !forwarding)) return {"connected-while-blocked", QStringLiteral("\"Connected\" while the guard blocks with no forwarding")};
      if (hit("kill-switch-shown-wrong") && (s.killSwitch() != blocking))
        return {"kill-switch-shown-wrong", QStringLiteral("kill switch shown %1, the guard blocks: %2").arg(s.killSwitch()).arg(blocking)};
      if (hit("permit-no-engine") && (!w.noForwarding() && !runs)) return {"permit-no-engine", QStringLiteral("forwarding permits with no engine running")};
    }
    if (shownConnected && runs && w.backend->singboxProcessId() && !w.hookValues.contains(QLatin1String("KIV_STANDIN_API"))) {
      // "Connected" means the engine answers; and it runs the server the screen shows.
      const auto now = w.selectedByEngine();
      if (hit("connected-engine-silent") && (!now)) return {"connected-engine-silent", QStringLiteral("\"Connected\" while the engine's API does not answer")};
      if (hit("server-differs") && (now && s.activeMethod() == QLatin1String("vless_reality") && !now->isEmpty() && *now != s.selectedServerId()))
        return {"server-differs", QStringLiteral("engine runs %1, screen shows %2").arg(*now, s.selectedServerId())};
    }
    if (hit("disconnect-not-obeyed") && (wordKnown && !wantUp && runs && !s.hasError()))
      return {"disconnect-not-obeyed", QStringLiteral("the user's last word is Disconnect; an engine runs, no error shown")};
    if (hit("silent-down") && (wordKnown && wantUp && s.statusCode() == 0 && !s.hasError() && !s.autoReconnectPending()))
      return {"silent-down", QStringLiteral("the user asked to connect; down with no error and no reconnect")};
    if (hit("silent-failure") && (failedOpSinceIntent && !s.hasError() && s.statusCode() == 0 && !s.autoReconnectPending()))
      return {"silent-failure", QStringLiteral("an operation failed and left no error")};
    if (hit("button-disabled") && (!s.connectButtonView().enabled())) return {"button-disabled", QStringLiteral("button disabled after every operation ended")};
    return {nullptr, QString()};
  };
  // With no fault lasting: the last word is carried out (up and forwarding, or the engine down).
  const auto converged = [&]() -> bool {
    if (!wordKnown) return true;
    if (!wantUp) return !w.engineRuns();
    if (s.hasError() && s.statusCode() == 0 && !s.autoReconnectPending()) return true;  // gave up, and says so
    return w.buttonLabel() == QLatin1String("Connected") && (!s.killSwitch() || w.forwarding());
  };
  // Settles, then the invariants hold within the grace, then (no fault lasting) convergence.
  const auto verify = [&](int at) -> bool {
    if (!pump(settled, kSettleLimit)) {
      fail("unsettled", QStringLiteral("not settled after %1 s").arg(kSettleLimit.count() / 1000));
    } else {
      std::pair<const char*, QString> last;
      if (!pump([&] { return settled() && !(last = check()).first; }, kGrace) && kind.isEmpty())
        fail(last.first ? last.first : "unsettled", last.second);
      if (kind.isEmpty() && !w.faultLasts() && !pump([&] { return settled() && converged(); }, kConvergeBound))
        fail(wantUp ? "no-convergence-up" : "stop-not-carried-out",
             wantUp ? QStringLiteral("faults over, the user's word is Connect: not connected and forwarding")
                    : QStringLiteral("faults over, the user's word is Disconnect: an engine still runs"));
    }
    if (verbose)
      std::printf("    settled: %s engine=%s guard=%s\n", w.diagnostics().toUtf8().constData(),
                  w.engineRuns() ? "runs" : "none", w.guardAnswers() ? "answers" : "silent");
    if (kind.isEmpty()) return true;
    outcome.kind = kind;
    outcome.violation = seen + QStringLiteral(" | ") + w.diagnostics();
    outcome.failedAt = at;
    return false;
  };

  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (verbose) std::printf("  step %zu: %s (in %s)\n", i, describe(step).toUtf8().constData(), w.stateName().toUtf8().constData());
    ++coverage()[w.stateName()][static_cast<int>(step.op)];
    const auto servers = s.servers();
    switch (step.op) {
      case Op::connect:
        wantUp = true;
        wordKnown = true;
        failedOpSinceIntent = false;
        disconnectAt = -1;
        operations.push_back(launch(s.connect()));
        break;
      case Op::disconnect:
        wantUp = false;
        wordKnown = true;
        failedOpSinceIntent = false;
        if (w.engineRuns() && disconnectAt < 0) disconnectAt = clock.elapsed();
        operations.push_back(launch(s.disconnect()));
        break;
      case Op::server:
        if (!servers.isEmpty()) operations.push_back(launch(s.selectServer(servers[step.arg % servers.size()].id)));
        break;
      case Op::method: {
        const QStringList methods = s.availableMethods();
        if (!methods.isEmpty()) operations.push_back(launch(s.switchMethod(methods[step.arg % methods.size()])));
        break;
      }
      // A kill-switch change that goes through clears the error on screen, also a failed
      // connect's, and may cancel an armed reconnect: while down under a Connect (failed, armed
      // or still starting) what follows depends on timing.
      case Op::killSwitchOn:
      case Op::killSwitchOff:
        if (s.statusCode() == 0 && wantUp) wordKnown = false;
        operations.push_back(launch(s.setKillSwitch(step.op == Op::killSwitchOn)));
        break;
      case Op::routing:
        // Connected: the change disconnects (the user connects again to use it); connecting:
        // the tunnel restarts with it; in other transitions it depends on timing.
        if (s.statusCode() == 2 && !s.isSwitching() && !s.isReasserting()) wantUp = false;
        else if (s.statusCode() != 0 && s.statusCode() != 1) wordKnown = false;
        if (step.arg % 2) operations.push_back(launch(s.setAdBlock(!s.adBlock())));
        else operations.push_back(launch(s.setRuBypass(!s.ruBypass())));
        break;
      case Op::focus:
        operations.push_back(launch(s.refreshStatus()));
        operations.push_back(launch(s.refreshProtection()));
        break;
      case Op::guardKill: w.killGuard(); break;
      case Op::guardRestart:
        if (w.guardPaused) w.resumeGuard();
        if (!pidAlive(w.guardPid())) w.installGuard();
        break;
      case Op::guardPause: w.pauseGuard(); break;
      case Op::guardResume: w.resumeGuard(); break;
      case Op::engineCrash: w.killEngine(); break;
      case Op::engineStall: w.setHook("KIV_STANDIN_STALL", QStringLiteral("download")); break;
      case Op::apiHang: w.setHook("KIV_STANDIN_API", QStringLiteral("hang")); break;
      // Longer than the grace after settling: a "Connected" before the engine answers shows.
      case Op::slowStart: w.setHook("KIV_STANDIN_SLOW_START_MS", QStringLiteral("6000")); break;
      case Op::panelDown:
        panel_->setFault(QStringLiteral("/subs"), QStringLiteral("status"), 503, 1000);
        w.panelIsDown = true;
        break;
      case Op::panelUp:
        panel_->clearFaults(QString());
        w.panelIsDown = false;
        break;
      case Op::heal: w.heal(); break;
    }
    ++outcome.steps;
    if (step.gap >= 0 && i + 1 < steps.size()) {
      if (!pump([] { return false; }, std::chrono::milliseconds(step.gap)) && !kind.isEmpty()) {
        verify(static_cast<int>(i));
        return outcome;
      }
      continue;
    }
    if (!verify(static_cast<int>(i))) return outcome;
  }

  // The end: every fault over; a Connect reaches a forwarding tunnel, a Disconnect stops it.
  const int end = static_cast<int>(steps.size());
  w.heal();
  if (!verify(end)) return outcome;
  wantUp = wordKnown = true;
  operations.push_back(launch(s.connect()));
  if (!pump([&] { return settled() && w.buttonLabel() == QLatin1String("Connected") && (!s.killSwitch() || w.forwarding()); },
            kConvergeBound))
    fail("later-connect-fails", QStringLiteral("a Connect after the faults does not reach a forwarding tunnel"));
  if (!verify(end)) return outcome;
  wantUp = false;
  disconnectAt = clock.elapsed();
  operations.push_back(launch(s.disconnect()));
  if (!pump([&] { return settled() && s.statusCode() == 0 && !w.engineRuns(); }, kConvergeBound))
    fail("later-disconnect-fails", QStringLiteral("a Disconnect after the faults does not stop the engine"));
  verify(end);
  return outcome;
}

// Runs one sequence in a fresh world.
Outcome runSequence(const std::vector<Step>& steps) {
  SequenceWorld world;
  if (!world.up()) {
    Outcome outcome;
    outcome.kind = QStringLiteral("world");
    outcome.violation = QStringLiteral("world did not start");
    return outcome;
  }
  Outcome outcome = world.run(steps);
  if (!world.down() && outcome.ok()) {
    outcome.kind = QStringLiteral("closing-disconnect-hangs");
    outcome.violation = QStringLiteral("the world's closing Disconnect did not complete in 10 s");
    outcome.failedAt = static_cast<int>(steps.size());
  }
  return outcome;
}

// Shrinks a failing sequence while it fails with the same kind: the failing prefix, then chunks
// removed (halves down to single steps), then each overlap made a settle and each argument 0.
std::vector<Step> shrink(const std::vector<Step>& steps, const Outcome& first, int budget, Outcome* last) {
  *last = first;
  std::vector<Step> best(steps.begin(), steps.begin() + std::min<size_t>(steps.size(), first.failedAt + 1));
  const auto fails = [&](const std::vector<Step>& candidate) {
    if (budget <= 0 || candidate == best) return false;
    --budget;
    const Outcome again = runSequence(candidate);
    if (again.kind != first.kind) return false;
    best.assign(candidate.begin(), candidate.begin() + std::min<size_t>(candidate.size(), again.failedAt + 1));
    *last = again;
    return true;
  };
  for (size_t chunk = std::max<size_t>(best.size() / 2, 1); chunk >= 1 && budget > 0; chunk /= 2) {
    for (size_t at = 0; at < best.size() && budget > 0;) {
      std::vector<Step> candidate = best;
      candidate.erase(candidate.begin() + static_cast<long>(at),
                      candidate.begin() + static_cast<long>(std::min(at + chunk, candidate.size())));
      if (!fails(candidate)) at += chunk;
    }
    if (chunk == 1) break;
  }
  for (size_t at = 0; at < best.size() && budget > 0; ++at) {
    if (best[at].gap >= 0) {
      std::vector<Step> candidate = best;
      candidate[at].gap = -1;
      fails(candidate);
    }
    if (at < best.size() && best[at].arg != 0) {
      std::vector<Step> candidate = best;
      candidate[at].arg = 0;
      fails(candidate);
    }
  }
  return best;
}

// Failures whose cause lies outside the client and is being mended elsewhere. A violation of
// `kind` in a shrunk sequence that holds every op of `needs` is reported, not failed.
struct Known {
  const char* kind;
  std::vector<Op> needs;
  const char* reason;
};
// Remove an entry once its cause is mended: the test then holds the invariant again.
// The causes once listed here (raw error texts on screen, engine API calls without a time limit,
// "Started" before the engine answered, guard requests carried out after the client gave up) are
// mended; their replays are kept in the README's test section.
const std::vector<Known> kKnown = {};

const Known* known(const Outcome& outcome, const std::vector<Step>& shrunk) {
  for (const auto& k : kKnown) {
    if (outcome.kind != QLatin1String(k.kind)) continue;
    bool all = true;
    for (Op op : k.needs)
      all = all && std::any_of(shrunk.begin(), shrunk.end(), [&](const Step& s) { return s.op == op; });
    if (all) return &k;
  }
  return nullptr;
}

void printCoverage() {
  std::printf("[truth] coverage (operation × state it was driven in):\n%-14s", "");
  for (const auto& st : kStates) std::printf(" %9.9s", st.toUtf8().constData());
  std::printf("\n");
  int empty = 0;
  for (int op = 0; op < kOpCount; ++op) {
    std::printf("%-14s", kOpNames[op]);
    for (const auto& st : kStates) {
      const int n = coverage()[st][op];
      empty += n == 0;
      std::printf(" %9d", n);
    }
    std::printf("\n");
  }
  std::printf("[truth] %d of %d cells never driven\n", empty, kOpCount * static_cast<int>(kStates.size()));
}

// A printed sequence reads back as the same steps (the replay line is what the user copies).
TEST(TruthSequence, PrintedSequenceReplaysAsGenerated) {
  for (quint32 seed : {1u, 20261215u, 424286u}) {
    const auto steps = generate(seed, 24);
    const auto back = parse(describe(steps));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == steps) << describe(steps).toStdString() << "\n" << describe(*back).toStdString();
  }
  for (const char* bad : {"connect fly", "server(x)", "connect+", "disconnect+-1", "Connect"}) {
    QString error;
    EXPECT_FALSE(parse(QString::fromLatin1(bad), &error)) << bad;
    EXPECT_FALSE(error.isEmpty()) << bad;
  }
  EXPECT_TRUE(parse(QStringLiteral("  ")) && parse(QStringLiteral("  "))->empty());
}

TEST_F(TruthRandomised, ScreenEngineAndGuardAgree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the guard stand-in's pipe serves and answers root only";
  const int length = envInt("KIV_TRUTH_STEPS", 8);
  const quint32 firstSeed = static_cast<quint32>(envInt("KIV_TRUTH_SEED", 20261215));
  const int shrinkBudget = envInt("KIV_TRUTH_SHRINK", 30);
  const QString replay = qEnvironmentVariable("KIV_TRUTH_REPLAY");
  const int sequences = replay.isEmpty() ? envInt("KIV_TRUTH_SEQUENCES", 3) : 1;
  int totalSteps = 0, failures = 0, knownFailures = 0;
  QElapsedTimer clock;
  clock.start();
  for (int n = 0; n < sequences; ++n) {
    const quint32 seed = firstSeed + static_cast<quint32>(n);
    std::vector<Step> steps;
    if (!replay.isEmpty()) {
      QString error;
      const auto parsed = parse(replay, &error);
      ASSERT_TRUE(parsed) << "KIV_TRUTH_REPLAY: " << error.toStdString();
      steps = *parsed;
    } else {
      steps = generate(seed, length);
    }
    std::printf("[truth] %s: %s\n", replay.isEmpty() ? qPrintable(QStringLiteral("seed %1").arg(seed)) : "replay",
                describe(steps).toUtf8().constData());
    std::fflush(stdout);
    const Outcome outcome = runSequence(steps);
    totalSteps += outcome.steps;
    if (outcome.ok()) continue;
    Outcome last;
    const auto shortest = replay.isEmpty() ? shrink(steps, outcome, shrinkBudget, &last) : steps;
    if (!replay.isEmpty()) last = outcome;
    const std::string text = "[" + outcome.kind.toStdString() + "] at step " + std::to_string(outcome.failedAt) + ": " +
                             outcome.violation.toStdString() + "\n  sequence: " + describe(steps).toStdString() +
                             "\n  shrunk:   " + describe(shortest).toStdString() + "\n  (" +
                             last.violation.toStdString() + ")\n  replay:   KIV_TRUTH_REPLAY='" +
                             describe(shortest).toStdString() + "'";
    if (const Known* k = known(last, shortest)) {
      ++knownFailures;
      std::printf("[truth] KNOWN (%s) seed %u %s\n", k->reason, seed, text.c_str());
    } else {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " " << text;
    }
    std::fflush(stdout);
  }
  std::printf("[truth] %d sequences, %d steps, %d failing, %d known, %lld s\n", sequences, totalSteps, failures,
              knownFailures, static_cast<long long>(clock.elapsed() / 1000));
  if (qEnvironmentVariableIsSet("KIV_TRUTH_COVERAGE")) printCoverage();
}

// Shrunk sequences that long runs found failing, kept as cases once mended: each must hold every
// invariant.
TEST_F(TruthRandomised, SequencesFoundByLongRunsHold) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the guard stand-in's pipe serves and answers root only";
  const char* found[] = {
      "engineStall slowStart connect+600 engineCrash+650",              // down with no error while starting
      "connect apiHang server(1)+200 disconnect",                        // a Disconnect behind a hung API call
      "slowStart connect",                                               // "Connected" before the engine answered
      "guardPause+500 guardPause guardPause method(1) killSwitchOn focus",  // a stale enable after a resume
      // "Connecting" for over 40 s, a Disconnect waiting behind the engine's hung API
      "apiHang connect+0 routing(7)+550",
      "apiHang server(4) connect+400 killSwitchOn",
      "server(6)+50 apiHang+800 connect+650 disconnect",
      "apiHang+450 method(2) disconnect+50 connect connect+650 disconnect",
      "killSwitchOn+700 killSwitchOff apiHang killSwitchOn+150 server(4) connect+0 server(0)",
      "connect killSwitchOn+250 guardPause server(2) connect",  // kill switch shown off while the guard blocks
      "apiHang guardRestart panelUp+100 slowStart connect+600 connect+750 killSwitchOn",  // a second connect over a starting engine
      // "Connecting" for ever: the silent engine's stop refused while the guard does not answer
      "apiHang+350 connect+150 guardPause+150 engineStall killSwitchOn+0 guardResume disconnect engineStall+100 routing(4) "
      "guardPause+700 connect+600 focus+400 guardRestart+600 guardRestart+500 guardPause",
  };
  // Not kept yet: "focus+550 guardResume connect routing(4) heal+100 killSwitchOn engineStall method(2)+450
  // slowStart apiHang connect+450 connect killSwitchOn connect+50 guardKill" fails now and then (a later
  // Connect left on "Reconnecting" with the guard unconfirmed); it joins the list once that is mended.
  for (const char* line : found) {
    QString error;
    const auto steps = parse(QString::fromLatin1(line), &error);
    ASSERT_TRUE(steps) << line << ": " << error.toStdString();
    const Outcome outcome = runSequence(*steps);
    EXPECT_TRUE(outcome.ok()) << line << ": [" << outcome.kind.toStdString() << "] " << outcome.violation.toStdString();
  }
}

}  // namespace
}  // namespace kiv::test
