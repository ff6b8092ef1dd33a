/*
 * Talks to the panel for the connection state: it fetches, checks and caches the subscription
 * document, reads settings bodies and uploads diagnostics. A call passes through two nested
 * fallbacks, the dial target outside and the port inside, down to _exchange, which attaches trust
 * and the connect limit and runs panelExchange. Error kinds steer the whole path: network kinds
 * move on to the next candidate, while HTTP refusals and invalid documents stop at once. When all
 * candidates of a subscription fetch fail on the network, the last stored document is validated
 * again and returned with a "_warning".
 */
#include "panel/subscription_service.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrlQuery>

#include "build_settings.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/telemetry.h"
#include "core/trust_policy.h"
#include "panel/panel_detail.h"
#include "panel/panel_redaction.h"
#include "engine_config/subscription_validation.h"

namespace kiv {

using namespace panel_detail;

// ---------------------------------------------------------------------------------------------
// settings

PanelSettings PanelSettings::fromBuild() {
  PanelSettings s;
  s.serviceBaseUrl = QStringLiteral(KIV_SERVICE_BASE_URL);
  s.defaultSubscriptionUrl = QStringLiteral(KIV_DEFAULT_SUBSCRIPTION_URL);
  s.dialTargets = QStringLiteral(KIV_DIAL_TARGETS);
  s.caPath = QStringLiteral(KIV_CA_RESOURCE);
  return s;
}

// dialTable_ is parsed from settings_, because the `settings` parameter has already been moved
// from. This requires settings_ to be declared before dialTable_ in the class, as members are
// initialised in declaration order.
SubscriptionService::SubscriptionService(PanelSettings settings)
    : settings_(std::move(settings)), dialTable_(PanelDialTable::parse(settings_.dialTargets)) {
  if (!settings_.remoteDeliveryAllowed) {
    auto prefs = settings_.preferences;
    // The remote-delivery flag follows the acceptance of the privacy notice.
    settings_.remoteDeliveryAllowed = [prefs] {
      return prefs()->getBool(QStringLiteral("privacy_disclosure_v1")).value_or(false);
    };
  }
}

// The hook in the settings replaces the system clock when present. Cache times are written and
// compared through this one function, so both sides use the same clock.
qint64 SubscriptionService::_nowMs() const {
  return settings_.nowMs ? settings_.nowMs() : QDateTime::currentMSecsSinceEpoch();
}

// Bytes given directly in the settings win over the file path. Only a non-empty result is
// remembered, so after a failure the next call reads the file again.
QByteArray SubscriptionService::_getCaPemBytes() {
  if (caPem_) return *caPem_;
  QByteArray bytes = settings_.caPem;
  if (bytes.isEmpty() && !settings_.caPath.isEmpty()) {
    QFile f(settings_.caPath);
    if (f.open(QIODevice::ReadOnly)) bytes = f.readAll();
  }
  if (bytes.isEmpty()) throw KivError::plain(QStringLiteral("Unable to load asset: assets/kivvpn_ca.crt"));
  caPem_ = bytes;
  return bytes;
}

// The common gate for requests: the scheme must be http or https and the host non-empty, and a
// fixed address needs https. panelExchange then applies its own checks, including the lookup in
// the dial table.
QCoro::Task<PanelResponse> SubscriptionService::_exchange(PanelRequest request) {
  const QString scheme = request.url.scheme().toLower();
  if (!request.url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")) ||
      request.url.host().isEmpty())
    throw KivError::argument(QStringLiteral("Unsupported panel URL: ") + _redactUri(request.url));
  if (request.dialTarget && scheme != QLatin1String("https"))
    throw KivError::state(QStringLiteral("Untrusted panel address"));
  QList<QSslCertificate> trust;
  if (scheme == QLatin1String("https")) {
    // The certificates are parsed at the first https request and then reused. If loading throws,
    // trust_ stays empty and the next request tries again.
    if (!trust_) trust_ = panelTrustAnchors(_getCaPemBytes());
    trust = *trust_;
  }
  // Overwrites the default from PanelRequest, so the connect limit is the same for all requests
  // made here, while _panelRequest sets the response limit per call.
  request.connectTimeout = settings_.connectTimeout;
  co_return co_await panelExchange(std::move(request), dialTable_, std::move(trust));
}

// ---------------------------------------------------------------------------------------------
// transport helpers

QList<QUrl> SubscriptionService::_bootstrapCandidateUris(const QUrl& url) const {
  if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) return {url};
  const int port = url.port();
  auto withPort = [&url](int p) {
    QUrl u = url;
    // 443 is written as "no port" (-1), which keeps it out of the URL text.
    u.setPort(p == 443 ? -1 : p);
    return u;
  };
  if (port == settings_.alternatePort) return {withPort(settings_.standardPort), url};
  if (port >= 0 && port != settings_.standardPort && port != 443) return {url};
  return {withPort(settings_.standardPort), withPort(settings_.alternatePort)};
}

bool SubscriptionService::_isAlternateBootstrapCandidate(const QUrl& requested, const QUrl& candidate) {
  return requested.scheme() == candidate.scheme() && requested.host() == candidate.host() &&
         requested.path() == candidate.path() && requested.query() == candidate.query() &&
         requested.fragment() == candidate.fragment() && effectivePort(requested) != effectivePort(candidate);
}

// Describes a URL for telemetry without its path or query, where tokens are found: the path is
// reduced to a class. The prefix allows two endpoints in one record, as in "original_host" and
// "alternate_host".
Json SubscriptionService::_endpointFields(const QUrl& url, const QString& prefix) {
  const std::string p = toStd(prefix);
  Json out = Json::object();
  out[p + "_scheme"] = url.scheme();
  out[p + "_host"] = url.host();
  out[p + "_port"] = effectivePort(url);
  out[p + "_path_class"] = _pathClass(url.path());
  return out;
}

QString SubscriptionService::_pathClass(const QString& path) {
  if (path.contains(QLatin1String("/subs/"))) return QStringLiteral("subscription");
  if (path.contains(QLatin1String("/activate/"))) return QStringLiteral("activation");
  return QStringLiteral("other");
}

QString SubscriptionService::_redactUri(const QUrl& url) { return redactPanelUri(url); }
QString SubscriptionService::_redactToken(const QString& token) { return redactToken(token); }

// The outer fallback: runs `attempt` for each dial target in turn, by name first and then by fixed
// address. With two fixed addresses and two ports, up to 3 x 2 = 6 exchanges can take place. Each
// failure is captured, including those a later target makes up for.
QCoro::Task<Json> SubscriptionService::_withPanelAddressFallback(QUrl url, Attempt attempt) {
  const auto targets = panelDialTargets(url);
  std::exception_ptr error;
  for (int i = 0; i < targets.size(); ++i) {
    try {
      co_return co_await attempt(targets[i]);
    } catch (...) {
      error = std::current_exception();
    }
    capture(error, QStringLiteral("panel_connection_failed"));
    const ErrorKind kind = kindOf(error);
    // A certificate that fails for the name fails for the address too.
    if (kind == ErrorKind::Certificate) std::rethrow_exception(error);
    // Only network kinds justify another address: an HTTP refusal or an invalid body came from a
    // panel that was reached. On the last target the error goes out as it is.
    if (isNetworkKind(kind) && i + 1 < targets.size()) continue;
    std::rethrow_exception(error);
  }
  std::rethrow_exception(error);
}

// The inner fallback: tries the candidate ports for one dial target. The candidate list holds one
// or two URLs, and the loop leaves by return or throw on the last of them.
QCoro::Task<Json> SubscriptionService::_fetchWithPortFallback(QUrl url, std::optional<QString> dialTarget,
                                                              PortAttempt fetch) {
  const auto candidates = _bootstrapCandidateUris(url);
  std::exception_ptr error;
  for (int i = 0; i < candidates.size(); ++i) {
    const QUrl& candidate = candidates[i];
    if (i > 0 && _isAlternateBootstrapCandidate(url, candidate))
      _noteAlternateCandidate(url, candidate, QStringLiteral("Retrying via alternate panel port "),
                              QStringLiteral("panel_fetch_retrying_alternate_port"));
    try {
      co_return co_await fetch(candidate, dialTarget);
    } catch (...) {
      error = std::current_exception();
    }
    const ErrorKind kind = kindOf(error);
    // A certificate failure also leads to the next port here, unlike in _fetchFromNetwork. If the
    // last port fails in that way too, _withPanelAddressFallback ends the search.
    if (i + 1 < candidates.size() && (isNetworkKind(kind) || kind == ErrorKind::Certificate)) continue;
    std::rethrow_exception(error);
  }
  std::rethrow_exception(error);
}

// Builds another path on the subscription's own scheme, host and port, so the request goes to the
// panel that issued the account. The query and fragment are carried over in encoded form, so they
// are not encoded twice.
QUrl SubscriptionService::_sameOriginUrl(const QString& subscriptionUrl, const QString& path) const {
  const QUrl source(subscriptionUrl);
  QUrl out;
  out.setScheme(source.scheme());
  out.setHost(source.host());
  out.setPort(source.port());
  out.setPath(path, QUrl::TolerantMode);
  if (source.hasQuery()) out.setQuery(source.query(QUrl::FullyEncoded), QUrl::TolerantMode);
  if (source.hasFragment()) out.setFragment(source.fragment(QUrl::FullyEncoded), QUrl::TolerantMode);
  return out;
}

// ---------------------------------------------------------------------------------------------
// subscription

QString SubscriptionService::_extractSubscriptionToken(const QString& subscriptionUrl) {
  // Expects ".../subs/TOKEN/config.json". "/subs/T/config.json" splits into "", "subs", "T",
  // "config.json", so i is 1, the token is at 2 and the file name at 3. The path stays
  // percent-encoded, so an escaped slash inside the token does not split it.
  const QUrl url(subscriptionUrl);
  const QStringList segments = url.path(QUrl::FullyEncoded).split(QLatin1Char('/'));
  const int i = segments.indexOf(QStringLiteral("subs"));
  if (url.isValid() && i >= 0 && i + 2 < segments.size() && segments[i + 2] == QLatin1String("config.json")) {
    const QString token = segments[i + 1];
    // "/subs//config.json" has the right shape but an empty token; it gets its own error message.
    if (token.isEmpty() || token == QLatin1String("config.json"))
      throw KivError::plain(QStringLiteral("Invalid subscription URL: empty user token"));
    return token;
  }
  throw KivError::plain(QStringLiteral("Invalid subscription URL: cannot derive user token"));
}

// Returns the stored id if it is exactly 32 lower-case hex digits. Anything else, including a
// missing value, is replaced: 16 random bytes give 32 digits from toHex(), so the new id passes
// the same test next time.
QString SubscriptionService::_getOrCreateInstallationId() {
  static const QRegularExpression valid(QStringLiteral("^[a-f0-9]{32}$"));
  auto prefs = settings_.preferences();
  const QString key = QStringLiteral("vk_turn_installation_id");
  const QString stored = prefs->getString(key).value_or(QString());
  if (valid.match(stored).hasMatch()) return stored;
  QByteArray bytes(16, Qt::Uninitialized);
  QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
  const QString id = QString::fromLatin1(bytes.toHex());
  prefs->setString(key, id);
  return id;
}

// Adds device_id only to URLs with "subs" directly followed by "v2" in the path; others come back
// unchanged, and no installation id is created for them. A device_id already in the query is kept
// and not duplicated.
QString SubscriptionService::_appendDeviceIdForV2(const QString& urlText) {
  QUrl url(urlText);
  if (!url.isValid() || url.scheme().isEmpty()) return urlText;
  const QStringList segments = url.path().split(QLatin1Char('/'));
  bool v2 = false;
  for (int i = 0; i + 1 < segments.size(); ++i)
    if (segments[i] == QLatin1String("subs") && segments[i + 1] == QLatin1String("v2")) v2 = true;
  if (!v2) return urlText;
  QUrlQuery query(url);
  if (query.hasQueryItem(QStringLiteral("device_id"))) return urlText;
  query.addQueryItem(QStringLiteral("device_id"), _getOrCreateInstallationId());
  url.setQuery(query);
  return url.toString(QUrl::FullyEncoded);
}

void SubscriptionService::_validateConfig(const Json& document) {
  try {
    validateSubscriptionConfig(document);
  } catch (const KivError&) {
    throw;
  } catch (const std::exception& e) {
    // Type mismatches in a hostile document end as a validation message, never as a crash.
    throw KivError::plain(QString::fromUtf8(e.what()));
  }
}

// The checks run from bytes to meaning: UTF-8, JSON, object, then the subscription rules. An empty
// body passes the first one, since its length 0 is still an engaged optional, and fails as invalid
// JSON. The errors are Plain, so an answer that fails here is neither retried on another port nor
// replaced by the cache.
Json SubscriptionService::parseSubscriptionBody(const QByteArray& body) {
  if (!strictUtf8Length(body)) throw KivError::plain(QStringLiteral("Invalid subscription response: body is not valid UTF-8"));
  auto doc = parseJson(body);
  if (!doc) throw KivError::plain(QStringLiteral("Invalid subscription response: body is not valid JSON"));
  if (!doc->is_object()) throw KivError::plain(QStringLiteral("Invalid subscription response: expected a JSON object"));
  _validateConfig(*doc);
  return std::move(*doc);
}

// Checks the form only: unlike the subscription body, the content is returned without validating
// its fields.
Json SubscriptionService::parseActivationBody(const QByteArray& body) {
  if (!strictUtf8Length(body)) throw KivError::plain(QStringLiteral("Invalid activation response: body is not valid UTF-8"));
  auto doc = parseJson(body);
  if (!doc) throw KivError::plain(QStringLiteral("Invalid activation response: body is not valid JSON"));
  if (!doc->is_object()) throw KivError::plain(QStringLiteral("Invalid activation response: expected a JSON object"));
  return std::move(*doc);
}

// The URL is encoded as URL-safe Base64, so the key holds none of its slashes or question marks
// and different URLs get different keys. The time and the seal use the same encoding under their
// own prefixes, so the three entries belong together through the exact URL text.
QString SubscriptionService::cacheKey(const QString& url) {
  return QStringLiteral("cached_sub_config_") +
         QString::fromLatin1(url.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
}

QString SubscriptionService::cacheMetaKey(const QString& url) {
  return QStringLiteral("cached_sub_config_meta_") +
         QString::fromLatin1(url.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
}

QString SubscriptionService::cacheSealKeyName(const QString& url) {
  return QStringLiteral("cached_sub_config_seal_") +
         QString::fromLatin1(url.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
}

// Shows at most two units and rounds down: 59999 ms gives "59s", and 3725000 ms is 3725 s or 62
// min, so "1h 2m". A negative age, possible after the clock was set back, gives "0s".
QString SubscriptionService::formatCacheAge(qint64 ageMs) {
  const qint64 seconds = std::max<qint64>(0, ageMs / 1000);
  if (seconds < 60) return QString::number(seconds) + QLatin1Char('s');
  const qint64 minutes = seconds / 60;
  if (minutes < 60) return QString::number(minutes) + QLatin1Char('m');
  return QString::number(minutes / 60) + QStringLiteral("h ") + QString::number(minutes % 60) + QLatin1Char('m');
}

void SubscriptionService::_saveCache(const QString& url, const Json& document) {
  try {
    auto prefs = settings_.preferences();
    // Three cases: no key (nullopt) stores the entry unsealed, an empty key stores nothing, and a
    // real key stores the entry with its seal.
    const auto key = settings_.cacheSealKey ? settings_.cacheSealKey() : std::nullopt;
    if (key && key->isEmpty()) return;  // a seal is needed and none can be kept: no cache
    const QString text = dumpJsonText(document);
    prefs->setString(cacheKey(url), text);
    prefs->setInt(cacheMetaKey(url), _nowMs());
    // The seal covers the URL and the exact text that was stored, so an entry copied under another
    // URL's key does not match.
    if (key) prefs->setString(cacheSealKeyName(url), cache_seal::seal(*key, url, text));
  } catch (...) {
    // A cache that cannot be written only costs the offline fallback.
  }
}

// Any problem, from a missing entry to a failed validation or an exception, is reported as "no
// entry", so callers have a single case to handle.
std::optional<CachedConfigEntry> SubscriptionService::loadCacheEntry(const QString& url) {
  try {
    auto prefs = settings_.preferences();
    const QString text = prefs->getString(cacheKey(url)).value_or(QString());
    if (text.isEmpty()) return std::nullopt;
    // Sealed where others could write the profile: an entry without its seal is not ours.
    if (const auto key = settings_.cacheSealKey ? settings_.cacheSealKey() : std::nullopt) {
      const QString stored = prefs->getString(cacheSealKeyName(url)).value_or(QString());
      // The seal is recomputed from the stored text before that text is parsed. An entry saved
      // without a seal has an empty stored value and is refused once a key is in use.
      if (key->isEmpty() || !cache_seal::matches(stored, cache_seal::seal(*key, url, text))) return std::nullopt;
    }
    auto doc = parseJson(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    // Validated again because the rules may have changed since the document was stored, and the
    // text comes from storage and not from the panel.
    _validateConfig(*doc);
    return CachedConfigEntry{std::move(*doc), prefs->getInt(cacheMetaKey(url))};
  } catch (...) {
    return std::nullopt;
  }
}

// Reads the cache alone and adds no "_warning"; that mark is set by fetchConfig when it falls
// back.
QCoro::Task<std::optional<Json>> SubscriptionService::cachedConfigFor(QString subscriptionUrl) {
  auto entry = loadCacheEntry(subscriptionUrl);
  if (!entry) co_return std::nullopt;
  co_return std::move(entry->config);
}

// Joins the two fallbacks: for each dial target, all candidate ports are tried before the next
// target. `url` and `attempt` are captured by value because the lambda is called again for later
// targets.
QCoro::Task<Json> SubscriptionService::_throughPanelFallbacks(QUrl url, PortAttempt attempt) {
  co_return co_await _withPanelAddressFallback(url, [this, url, attempt](std::optional<QString> dial) {
    return _fetchWithPortFallback(url, std::move(dial), attempt);
  });
}

// Leaves one trace in the log and one in telemetry when the port changes. The different prefixes
// keep the second set of fields from overwriting the first in update().
void SubscriptionService::_noteAlternateCandidate(const QUrl& original, const QUrl& candidate, const QString& logText,
                                                  const QString& event) const {
  _log(logText + _redactUri(candidate));
  Json fields = _endpointFields(original, QStringLiteral("original"));
  fields.update(_endpointFields(candidate, QStringLiteral("alternate")));
  record(event, {.level = QStringLiteral("warning"), .fields = std::move(fields)});
}

PanelRequest SubscriptionService::_panelRequest(QUrl url, std::optional<QString> dialTarget,
                                                std::chrono::milliseconds responseTimeout, QString replyName,
                                                QByteArray method, const Json* body) {
  PanelRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.dialTarget = std::move(dialTarget);
  // The body is serialised right here, so the pointer need not stay valid after the call. A null
  // `body` leaves both the body and the content type unset.
  if (body) {
    request.body = dumpJson(*body);
    request.headers = {{"content-type", "application/json"}};
  }
  request.responseTimeout = responseTimeout;
  request.replyName = std::move(replyName);
  return request;
}

namespace {
// A certificate the panel's name or address fails is final wherever it is met: reported, then thrown on.
void throwIfCertificate(ErrorKind kind, const std::exception_ptr& error) {
  // Returns normally for all other kinds, so callers can place it before their own retry rules.
  if (kind != ErrorKind::Certificate) return;
  capture(error, QStringLiteral("subscription_tls_failed"));
  std::rethrow_exception(error);
}
}  // namespace

// Tries the candidate ports for one dial target itself, without _fetchWithPortFallback, because
// its rules differ: a certificate failure ends the loop, and each retry against a fixed address is
// recorded.
QCoro::Task<Json> SubscriptionService::_fetchFromNetwork(QUrl requested, std::optional<QString> dialTarget) {
  const auto candidates = _bootstrapCandidateUris(requested);
  std::exception_ptr error;
  for (const QUrl& candidate : candidates) {
    if (dialTarget) {
      _log(QStringLiteral("Retrying subscription fetch against pinned address ") + *dialTarget +
           QStringLiteral(" for ") + _redactUri(candidate));
      Json fields = _endpointFields(candidate, QStringLiteral("candidate"));
      fields["dial_address"] = *dialTarget;
      record(QStringLiteral("subscription_fetch_retrying_pinned_address"),
             {.level = QStringLiteral("warning"), .fields = std::move(fields)});
    }
    if (_isAlternateBootstrapCandidate(requested, candidate))
      _noteAlternateCandidate(requested, candidate, QStringLiteral("Retrying subscription fetch via alternate bootstrap "),
                              QStringLiteral("subscription_fetch_retrying_alternate_bootstrap"));
    try {
      QElapsedTimer stopwatch;
      stopwatch.start();
      const PanelResponse response = co_await _exchange(
          _panelRequest(candidate, dialTarget, settings_.subscriptionTimeout, QStringLiteral("subscription")));
      // Any status but 200 is a Plain error, so a refusal by the panel is not hidden by another
      // port or by the cached document.
      if (response.status != 200)
        throw KivError::plain(QStringLiteral("Failed to fetch subscription: ") + QString::number(response.status));
      if (const auto length = strictUtf8Length(response.body))
        _log(QStringLiteral("Fetched in ") + QString::number(stopwatch.elapsed()) + QStringLiteral("ms (") +
             QString::number(*length) + QStringLiteral(" bytes)"));
      co_return parseSubscriptionBody(response.body);
    } catch (...) {
      error = std::current_exception();
    }
    const ErrorKind kind = kindOf(error);
    throwIfCertificate(kind, error);
    if (kind == ErrorKind::Handshake) {
      capture(error, QStringLiteral("subscription_handshake_interrupted"));
      continue;
    }
    // Other kinds, such as Plain for a bad status or Format for an oversize body, go out at once:
    // the panel was reached and another port would not change its answer.
    if (kind == ErrorKind::Socket || kind == ErrorKind::Timeout || kind == ErrorKind::Tls) continue;
    std::rethrow_exception(error);
  }
  // Reached when the last candidate failed with a kind worth retrying. The error goes to
  // _withPanelAddressFallback, which can then try the next address.
  std::rethrow_exception(error);
}

QCoro::Task<Json> SubscriptionService::fetchConfig(QString subscriptionUrl) {
  // Refused before the cache too: a plain-HTTP account must not look like a working one.
  requireSecurePanelUrl(QUrl(subscriptionUrl));
  QElapsedTimer stopwatch;
  stopwatch.start();
  const QUrl parsed(subscriptionUrl);
  const bool parses = parsed.isValid() && !parsed.scheme().isEmpty();
  record(QStringLiteral("subscription_fetch_started"),
         {.level = QStringLiteral("info"),
          .fields = parses ? _endpointFields(parsed) : Json{{"target_parse_error", true}}});
  // The device id is added to the requested URL only. The cache keeps using `subscriptionUrl` as
  // the caller passed it, so saving here and reading through cachedConfigFor meet at the same key.
  const QUrl target(_appendDeviceIdForV2(subscriptionUrl));
  const QString targetHost = parses ? parsed.host() : QStringLiteral("(unparseable)");
  const int targetPort = parses ? effectivePort(parsed) : 0;

  std::exception_ptr error;
  try {
    // Uses the address fallback alone, since _fetchFromNetwork already goes through the ports;
    // adding _fetchWithPortFallback would run that list twice.
    Json document = co_await _withPanelAddressFallback(
        target, [this, target](std::optional<QString> dial) { return _fetchFromNetwork(target, std::move(dial)); });
    // Saved after validation and before any "_warning" is added, so the stored copy is the
    // document as the panel sent it.
    _saveCache(subscriptionUrl, document);
    record(QStringLiteral("subscription_fetch_succeeded"),
           {.level = QStringLiteral("info"), .metrics = Json{{"elapsed_ms", stopwatch.elapsed()}}});
    co_return document;
  } catch (...) {
    error = std::current_exception();
  }
  const ErrorKind kind = kindOf(error);
  throwIfCertificate(kind, error);
  // Only failures to reach the panel may fall back to the cache. A disabled account or an invalid
  // document must surface as an error and not continue on an old configuration.
  if (!(kind == ErrorKind::Socket || kind == ErrorKind::Timeout || kind == ErrorKind::Handshake ||
        kind == ErrorKind::Tls))
    std::rethrow_exception(error);

  record(QStringLiteral("subscription_fetch_failed"),
         {.level = QStringLiteral("warning"),
          .message = describeError(error).text,
          .fields = Json{{"error_kind", errorKindWord(kind)}, {"target_host", targetHost}, {"target_port", targetPort}},
          .metrics = Json{{"elapsed_ms", stopwatch.elapsed()}}});
  auto cached = loadCacheEntry(subscriptionUrl);
  // Without a usable entry the caller gets the original network error and nothing about the cache.
  if (!cached) std::rethrow_exception(error);
  Json document = std::move(cached->config);
  // The age is known only when the time entry exists. A copy stored 425000 ms ago is 425 s old and
  // reads "Using cached config (7m)".
  if (cached->storedAtMs) {
    document["_warning"] = QStringLiteral("Using cached config (") + formatCacheAge(_nowMs() - *cached->storedAtMs) +
                           QStringLiteral(") — live endpoint unavailable");
  } else {
    document["_warning"] = QStringLiteral("Using cached config — live endpoint unavailable");
  }
  _log(QStringLiteral("using cached config after ") + describeError(error).text);
  co_return document;
}

// ---------------------------------------------------------------------------------------------
// settings body

Json SubscriptionService::parseSettingsBody(const QByteArray& body) {
  // Bodies that are not UTF-8 or JSON throw Format errors, while valid JSON that is not an object
  // gives a JSON null, which callers must be ready for. Missing or mistyped settings fall back to
  // defaults: no domains and ai_bypass true.
  if (!strictUtf8Length(body))
    throw KivError::format(QStringLiteral("Invalid settings response: body is not valid UTF-8"));
  const auto doc = parseJson(body);
  if (!doc) throw KivError::format(QStringLiteral("Invalid settings response: body is not valid JSON"));
  if (!doc->is_object()) return Json(nullptr);
  Json out = Json::object();
  QStringList domains;
  bool aiBypass = true;
  const auto settings = doc->find("settings");
  if (settings != doc->end() && settings->is_object()) {
    const auto list = settings->find("bypass_domains");
    if (list != settings->end() && list->is_array())
      for (const auto& v : *list) domains << fieldText(v);
    const auto ai = settings->find("ai_bypass");
    // Only a real boolean false turns this off; the string "false" or the number 0 leaves the
    // default true.
    if (ai != settings->end() && ai->is_boolean() && !ai->get<bool>()) aiBypass = false;
  }
  out["ai_bypass"] = aiBypass;
  out["bypass_domains"] = domains;
  const auto stamp = doc->find("updated_at");
  // An absent stamp and an explicit null mean the same. Another type is an error, as the stamp is
  // handed on as a string and must not be guessed.
  if (stamp == doc->end() || stamp->is_null()) {
    out["updated_at"] = nullptr;
  } else if (stamp->is_string()) {
    out["updated_at"] = *stamp;
  } else {
    throw KivError::format(QStringLiteral("Invalid settings response: updated_at must be a string"));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// diagnostics

QCoro::Task<void> SubscriptionService::_postJson(QUrl url, Json body, std::optional<QString> dialTarget, QString label,
                                                 std::chrono::milliseconds responseTimeout) {
  // `body` belongs to this coroutine and is serialised inside _panelRequest before the exchange
  // starts, so passing its address is enough.
  const PanelResponse response = co_await _exchange(
      _panelRequest(url, std::move(dialTarget), responseTimeout, QStringLiteral("diagnostics"), "POST", &body));
  // The whole 2xx range counts as success, so a 204 without a body is accepted too; the reply's
  // content is not read.
  if (response.status < 200 || response.status > 299)
    throw KivError::plain(label + QStringLiteral(" failed: ") + QString::number(response.status));
}

namespace {
// The address fallback expects attempts that yield Json; this turns a task without a result into
// one by returning null, which submitDiagnostics ignores.
QCoro::Task<Json> asJsonTask(QCoro::Task<void> task) {
  co_await std::move(task);
  co_return Json(nullptr);
}
}  // namespace

QCoro::Task<void> SubscriptionService::submitDiagnostics(QString subscriptionUrl, Json record) {
  // Consent is checked before the token is read or a request is built, so without it nothing is
  // sent and no error is raised.
  if (!settings_.remoteDeliveryAllowed()) co_return;
  const QString token = _extractSubscriptionToken(subscriptionUrl);
  requireSecurePanelUrl(QUrl(subscriptionUrl));
  const QUrl url = _sameOriginUrl(subscriptionUrl, QStringLiteral("/api/diagnostics"));
  Json body = Json::object();
  body["user_token"] = token;
  // The token from the URL is written first and a "user_token" in the record is skipped, so a
  // record cannot be filed under another account. A record that is not an object sends the token
  // alone.
  if (record.is_object())
    for (auto it = record.begin(); it != record.end(); ++it)
      if (it.key() != "user_token") body[it.key()] = it.value();
  const auto timeout = settings_.diagnosticsTimeout;
  co_await _withPanelAddressFallback(url, [this, url, body, timeout](std::optional<QString> dial) {
    return asJsonTask(_postJson(url, body, std::move(dial), QStringLiteral("Diagnostics upload"), timeout));
  });
  // A missing value stays null: the log prints "null" for the connect time, and telemetry gets -1
  // for it and 0 for the duration. A numeric string such as "12" is logged as 12 but still gives
  // -1, since it is not a JSON number.
  const Json connectMs = record.is_object() && record.contains("connect_time_ms") ? record["connect_time_ms"] : Json();
  const Json durationS =
      record.is_object() && record.contains("session_duration_s") ? record["session_duration_s"] : Json();
  _log(QStringLiteral("Submitted diagnostics token=") + _redactToken(token) + QStringLiteral(" connect=") +
       (connectMs.is_null() ? QStringLiteral("null") : fieldText(connectMs)) + QStringLiteral("ms"));
  // The parameter named record hides the helper record() in this method, so the event is spawned
  // directly.
  spawn(telemetry().logEvent(QStringLiteral("diagnostics_uploaded"),
                             {.level = QStringLiteral("info"),
                              .metrics = Json{{"connect_time_ms", connectMs.is_number() ? connectMs : Json(-1)},
                                              {"session_duration_s", durationS.is_number() ? durationS : Json(0)}}}));
}

}  // namespace kiv
