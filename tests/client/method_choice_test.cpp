// The connection methods of the state object: the offered ones, and switching between them, over
// a scriptable engine side.
#include <gtest/gtest.h>

#include "catalog_fixture.h"

using namespace kiv;
using namespace kiv::test;

// ---------------------------------------------------------------------------------------------
// methods

TEST(MethodRules, NormalisingOfferedMethods) {
  // One list as a subscription might give it, with the list expected from it or no value where
  // normalising must throw.
  struct Case {
    QStringList input;
    // Decides what happens when no supported method is left: true gives both methods, false is an
    // error.
    bool legacyDefault;
    std::optional<QStringList> result;  // nothing: fails
  };
  // Names are trimmed, lower-cased and stripped of repeats, and unsupported ones are dropped. The
  // result has a fixed order: {"xhttp", "DIRECT"} gives direct first. The default is applied after
  // this filtering, so a list of nothing but unsupported names is treated like an empty one.
  const Case cases[] = {
      {{" XHTTP ", "direct", "direct", "vkturn"}, true, QStringList{"direct", "xhttp"}},
      {{"xhttp"}, false, QStringList{"xhttp"}},
      {{"xhttp", "DIRECT"}, false, QStringList{"direct", "xhttp"}},
      {{}, true, QStringList{"direct", "xhttp"}},
      {{"vkturn", "dns_tunnel", "  "}, true, QStringList{"direct", "xhttp"}},
      {{}, false, std::nullopt},
      {{"vkturn"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.join(',').toStdString());
    if (c.result) {
      EXPECT_EQ(VpnState::_normalizeAvailableMethods(c.input, c.legacyDefault), *c.result);
    } else {
      // Caught by hand because the message is checked as well as the throw. ADD_FAILURE marks the
      // case where the call returns normally.
      try {
        VpnState::_normalizeAvailableMethods(c.input, c.legacyDefault);
        ADD_FAILURE() << "no failure";
      } catch (const std::exception& e) {
        EXPECT_EQ(describeError(e).text,
                  "Exception: Invalid subscription config: available_methods must include at least one supported method");
      }
    }
  }
  EXPECT_EQ(VpnState::_normalizeBypassMethod("xhttp"), "xhttp");
  // A single unsupported choice falls back to "direct" without an error, unlike a list that has no
  // supported method left.
  EXPECT_EQ(VpnState::_normalizeBypassMethod("vkturn"), "direct");
  EXPECT_TRUE(VpnState::_isXhttpEngineBoundarySwitch("direct", "xhttp"));
  EXPECT_TRUE(VpnState::_isXhttpEngineBoundarySwitch("xhttp", "direct"));
  EXPECT_FALSE(VpnState::_isXhttpEngineBoundarySwitch("direct", "direct"));
}

// Applies one document per row to the same state object and checks the offered methods, the
// choice, the error and whether the choice was saved.
TEST_F(Catalog, OfferedMethodsFromADocument) {
  struct Case {
    const char* document;
    QString choiceBefore;
    QStringList offered;  // after
    QString choice;       // after
    QString failure;      // empty: none
  };
  // A missing or null member means both methods, while an empty list is an error. A refused
  // document leaves the offered methods and the choice as they were.
  const Case cases[] = {
      {R"({"available_methods":[" XHTTP ","direct","direct","vkturn"]})", "xhttp", {"direct", "xhttp"}, "xhttp", ""},
      {R"({"available_methods":["xhttp"]})", "direct", {"xhttp"}, "direct", ""},
      {R"({"available_methods":["direct"]})", "xhttp", {"direct"}, "direct", ""},
      {R"({"available_methods":null})", "xhttp", {"direct", "xhttp"}, "xhttp", ""},
      {R"({})", "xhttp", {"direct", "xhttp"}, "xhttp", ""},
      {R"({"available_methods":[]})", "direct", {"direct", "xhttp"}, "direct",
       "Exception: Invalid subscription config: available_methods must include at least one supported method"},
      {R"({"available_methods":["vkturn"]})", "direct", {"direct", "xhttp"}, "direct",
       "Exception: Invalid subscription config: available_methods must include at least one supported method"},
      {R"({"available_methods":"direct,xhttp"})", "direct", {"direct", "xhttp"}, "direct",
       "Exception: Invalid subscription config: available_methods must be a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    // Every row starts from both methods and its own choice, or results would carry over from the
    // row before. Removing the saved key makes its presence afterwards proof that this row wrote
    // it.
    CatalogTestAccess::setAvailableMethods(*state, {"direct", "xhttp"});
    CatalogTestAccess::setBypassMethod(*state, c.choiceBefore);
    prefs->remove("bypass_method");
    QString failure;
    try {
      waitBlocking(CatalogTestAccess::applyMethods(*state, Json::parse(c.document)));
    } catch (const std::exception& e) {
      failure = describeError(e).text;
    }
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(state->availableMethods(), c.offered);
    EXPECT_EQ(state->bypassMethod(), c.choice);
    // The choice is written when it was not offered, even when it already was "direct".
    EXPECT_EQ(prefs->contains("bypass_method"), c.failure.isEmpty() && !c.offered.contains(c.choiceBefore));
  }
  // The fallback is "direct" even when only "xhttp" is offered, and connect then runs sing-box.
  waitBlocking(CatalogTestAccess::applyMethods(*state, Json::parse(R"({"available_methods":["xhttp"]})")));
  EXPECT_EQ(state->bypassMethod(), "direct");
  EXPECT_EQ(state->_resolveMode(), "singbox");
}

TEST_F(Catalog, SwitchingMethodWhileDisconnected) {
  // An unknown method and a known one that is not offered, as in the next step, are turned down
  // with the same message.
  waitBlocking(state->switchMethod("vkturn"));
  EXPECT_EQ(state->errorMessageText(), "Unsupported method: vkturn");
  CatalogTestAccess::setAvailableMethods(*state, {"direct"});
  waitBlocking(state->switchMethod("xhttp"));
  EXPECT_EQ(state->errorMessageText(), "Unsupported method: xhttp");
  CatalogTestAccess::setAvailableMethods(*state, {"direct", "xhttp"});

  waitBlocking(state->switchMethod("xhttp"));
  EXPECT_EQ(state->bypassMethod(), "xhttp");
  EXPECT_EQ(prefs->getString("bypass_method").value_or(""), "xhttp");
  EXPECT_TRUE(backend->sharedWrites.contains("bypass_method=xhttp"));
  // The complete list of calls is compared: with no connection up, a switch must neither stop nor
  // start an engine.
  EXPECT_EQ(backend->calls, QStringList{"clearRuntimeState"});
  EXPECT_FALSE(state->isSwitching());
  EXPECT_TRUE(telemetry->find("method_switched"));
  EXPECT_FALSE(telemetry->find("mode_switch_completed"));
}

TEST_F(Catalog, EngineThatDoesNotStopFailsTheSwitchAndTheChoiceReturns) {
  connected();
  // Holds the reported status at "Connected", so the switch never sees the stop confirmed and has
  // to give up waiting.
  backend->stuckStatus = "Connected";
  bool sawSwitching = false;
  // The flag is back to false once the switch has ended, so it is sampled at each signal while the
  // switch runs.
  QObject::connect(state.get(), &VpnState::connectionChanged, [&] { sawSwitching |= state->isSwitching(); });
  waitBlocking(state->switchMethod("xhttp"));
  EXPECT_TRUE(sawSwitching);
  EXPECT_FALSE(state->isSwitching());
  EXPECT_EQ(state->bypassMethod(), "direct");
  EXPECT_EQ(prefs->getString("bypass_method").value_or(""), "direct");
  // The shared settings may already have received "xhttp", so the last write is the one that must
  // carry the old choice again.
  EXPECT_EQ(backend->sharedWrites.filter("bypass_method=").last(), "bypass_method=direct");
  EXPECT_EQ(state->errorMessageText(),
            "Could not switch the connection method. The VPN did not stop in time. Try again.");
  const auto* timeout = telemetry->find("mode_switch_native_stop_timeout");
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->fields["last_native_status"], "Connected");
  EXPECT_GE(timeout->metrics["wait_ms"].get<qint64>(), 300);
  EXPECT_TRUE(telemetry->find("mode_switch_failed"));
  // The new engine must not be started as long as the old one has not been seen to stop.
  EXPECT_EQ(backend->count("startVPN"), 0);
}

TEST_F(Catalog, SwitchPastItsTimeLimitFailsWithTheTimeOut) {
  // The limits are chosen so that the one for the whole switch ends first: 100 ms, against a
  // status answer after 400 ms and a query limit of 1000 ms. With a larger methodSwitchLimit
  // another limit could produce the error.
  VpnStateTiming timing;
  timing.lastErrorDelay = 1ms;
  timing.debugTailDelay = 1ms;
  timing.autoLatencyDelay = 1h;
  timing.disconnectConfirmLimit = 50ms;
  timing.methodSwitchLimit = 100ms;
  timing.nativeStatusQueryLimit = 1000ms;
  timing.engineBoundarySettle = 10ms;
  state->setTiming(timing);
  connected();
  backend->statusDelay = 400ms;  // the first stop check outlives the limit
  waitBlocking(state->switchMethod("xhttp"));
  EXPECT_EQ(state->errorMessageText(),
            "Could not switch the connection method. No answer came in time. Check your internet connection and try again.");
  EXPECT_EQ(state->bypassMethod(), "direct");
  EXPECT_FALSE(state->isSwitching());
  // The status answer is due about 300 ms after the switch gave up, so this wait lets it arrive
  // while the fixture still exists.
  waitBlocking(sleep(600ms));  // the abandoned restart ends on its own
}

TEST_F(Catalog, SecondSwitchWhileOneRunsIsIgnored) {
  connected();
  backend->stuckStatus = "Connected";
  // Kept without waiting for it. The call runs up to its first suspension at once, so
  // isSwitching() is already true on the next line.
  auto first = state->switchMethod("xhttp");
  ASSERT_TRUE(state->isSwitching());
  // Clears the first switch's events, so that a method_selected found later could come only from
  // the second call.
  telemetry->events.clear();
  waitBlocking(state->switchMethod("xhttp"));
  EXPECT_FALSE(telemetry->find("method_selected"));
  // The first switch must finish before the test ends, because it still works on the fixture's
  // state.
  waitBlocking(std::move(first));
  EXPECT_FALSE(state->isSwitching());
}
