#pragma once

#include <QDateTime>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>

#include "core/managed_policy.h"
#include "core/preferences.h"
#include "engines/vpn_backend.h"
#include "panel/panel_client.h"
#include "telemetry/diagnostics.h"

namespace kiv {

// Build settings and collaborators the state object is made with. `main` wires the real ones;
// tests inject fakes and their own preferences file.
struct VpnStateDeps {
  std::shared_ptr<VpnBackend> backend;
  std::shared_ptr<PanelClient> panel;
  std::shared_ptr<Diagnostics> diagnostics;
  std::function<std::shared_ptr<Preferences>()> preferences = [] { return Preferences::instance(); };
  QString defaultSubscriptionUrl;
  QString serviceBaseUrl;
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
  // The connectivity probe of the stall check (…/generate_204) and the certificates it trusts.
  QUrl egressProbeUrl;
  QList<QSslCertificate> egressProbeTrust;
  // When set, asked at each probe instead: a certificate store is not read at start-up.
  std::function<QList<QSslCertificate>()> egressProbeTrustSource;
  // The organisation's managed policy; none when unset.
  std::shared_ptr<PolicySource> policy;
};

// Waits and limits of the connection model; tests shorten them.
struct VpnStateTiming {
  std::chrono::milliseconds pingLimit{3000};
  std::chrono::milliseconds disconnectConfirmLimit{3000};
  std::chrono::milliseconds lastErrorDelay{1000};
  std::chrono::milliseconds protectionLimit{5000};
  std::chrono::milliseconds sharedDefaultReadLimit{1500};
  std::chrono::milliseconds debugTailDelay{3000};
  std::chrono::milliseconds autoLatencyDelay{2000};
  // Method switch: overall limit, the wait for the old engine to stop (polled, each query limited)
  // and the pause before the new engine starts.
  std::chrono::milliseconds methodSwitchLimit{75000};
  std::chrono::milliseconds nativeStopWait{5000};
  std::chrono::milliseconds nativeStopPoll{200};
  std::chrono::milliseconds nativeStatusQueryLimit{1000};
  std::chrono::milliseconds engineBoundarySettle{750};
  std::chrono::milliseconds trafficNotifyInterval{500};
  std::chrono::milliseconds subscriptionFetchDeadline{20000};
  // While the guard's state is unknown after a request it did not confirm, it is asked this often.
  std::chrono::milliseconds guardAskInterval{1000};

  // Automatic recovery: auto-reconnect, stall detection and the post-connect refresh.
  std::chrono::milliseconds autoReconnectBaseDelay{5000};  // attempt n (from 0) waits base × 2^n
  std::chrono::milliseconds autoReconnectStablePeriod{20000};  // connected this long resets the counter
  std::chrono::milliseconds stallGracePeriod{15000};       // after the tunnel came up, no stall signal counts
  std::chrono::milliseconds stallUploadOnlyPeriod{8000};   // upload without download that makes a stall
  std::chrono::milliseconds streamFailureWindow{10000};    // stream-open failures counted within this window
  std::chrono::milliseconds stallRecoverySpacing{90000};   // minimum time between two stall recoveries
  std::chrono::milliseconds stallRecoveryDelayBase{300};   // restart delay: base plus a uniform 0..jitter-1
  std::chrono::milliseconds stallRecoveryDelayJitter{900};
  std::chrono::milliseconds probeConnectTimeout{5000};     // egress probe: TCP and TLS
  std::chrono::milliseconds probeRequestTimeout{5000};     // egress probe: until the request is sent
  std::chrono::milliseconds probeResponseTimeout{8000};    // egress probe: until the response head (and again for the body)
  std::chrono::milliseconds postConnectRefreshDelay{5000};
  std::chrono::milliseconds bypassLiveApplyDelay{3000};
  std::chrono::milliseconds settingsPushDelay{2000};
};

}  // namespace kiv
