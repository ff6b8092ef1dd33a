// The health probe: libcurl through the health proxy.
#include "platform/posix/posix_common.h"

#include <atomic>
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <type_traits>

#include "guard_build_config.h"

namespace kiv::guard::posix {

namespace {

// libcurl is loaded on first use: only the service's health thread needs it, and the relay,
// started for every request, should not pay for loading it and its dependencies.
struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  bool ok = false;

  static const CurlApi& get() {
    static const CurlApi api = [] {
      CurlApi a{};
      void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
      if (!lib) return a;
      auto sym = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
        return fn != nullptr;
      };
      a.ok = sym(a.global_init, "curl_global_init") && sym(a.easy_init, "curl_easy_init") &&
             sym(a.easy_setopt, "curl_easy_setopt") && sym(a.easy_perform, "curl_easy_perform") &&
             sym(a.easy_getinfo, "curl_easy_getinfo") && sym(a.easy_cleanup, "curl_easy_cleanup") &&
             sym(a.slist_append, "curl_slist_append") && sym(a.slist_free_all, "curl_slist_free_all");
      if (a.ok) a.ok = a.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
      return a;
    }();
    return api;
  }
};

class CurlProber : public Prober {
 public:
  ~CurlProber() override { reset(); }

  void reset() override {
    const CurlApi& c = CurlApi::get();
    if (!c.ok) return;
    if (easy_) c.easy_cleanup(easy_);
    easy_ = nullptr;
    if (headers_) c.slist_free_all(headers_);
    headers_ = nullptr;
    if (connectTo_) c.slist_free_all(connectTo_);
    connectTo_ = nullptr;
  }

  bool probe(std::uint64_t generation, std::uint16_t healthPort, const std::string& token) override {
    const CurlApi& c = CurlApi::get();
    if (!c.ok) return false;
    if (easy_ && generation != generation_) reset();
    if (!easy_) {
      easy_ = c.easy_init();
      if (!easy_) return false;
      generation_ = generation;
      std::string url = std::string("https://") + KIV_GUARD_PROBE_HOST + "/generate_204";
      std::string proxy = "http://127.0.0.1:" + std::to_string(healthPort);
      c.easy_setopt(easy_, CURLOPT_URL, url.c_str());
      c.easy_setopt(easy_, CURLOPT_PROXY, proxy.c_str());
      c.easy_setopt(easy_, CURLOPT_NOPROXY, "");
      c.easy_setopt(easy_, CURLOPT_HTTPPROXYTUNNEL, 1L);
      c.easy_setopt(easy_, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      c.easy_setopt(easy_, CURLOPT_PROXYUSERNAME, "kivhealth");
      c.easy_setopt(easy_, CURLOPT_PROXYPASSWORD, token.c_str());
      c.easy_setopt(easy_, CURLOPT_USERAGENT, "Kiv B2B health");
      c.easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
      c.easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
      c.easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, 8000L);
      c.easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 24000L);
      curl_write_callback discard = +[](char*, size_t s, size_t n, void*) { return s * n; };
      c.easy_setopt(easy_, CURLOPT_WRITEFUNCTION, discard);
      headers_ = c.slist_append(nullptr, "Cache-Control: no-store");
      c.easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
      if (const char* ca = std::getenv("KIV_GUARD_PROBE_CA"); ca && *ca) {
        c.easy_setopt(easy_, CURLOPT_CAINFO, ca);
        c.easy_setopt(easy_, CURLOPT_CAPATH, "/etc/ssl/certs");
      }
      if (const char* to = std::getenv("KIV_PROBE_CONNECT_TO"); to && *to) {
        connectTo_ = c.slist_append(nullptr, to);
        c.easy_setopt(easy_, CURLOPT_CONNECT_TO, connectTo_);
      }
    }
    if (cancelled_) return false;
    // Checked by libcurl several times a second: a non-zero answer aborts the transfer.
    curl_xferinfo_callback progress = +[](void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
      return static_cast<CurlProber*>(self)->cancelled_.load() ? 1 : 0;
    };
    c.easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, progress);
    c.easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    c.easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    long code = 0;
    bool ok = c.easy_perform(easy_) == CURLE_OK && c.easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
              code == 204;
    if (!ok) reset();
    return ok;
  }
  void cancel() override { cancelled_ = true; }

 private:
  std::atomic<bool> cancelled_{false};
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* connectTo_ = nullptr;
  std::uint64_t generation_ = 0;
};

class CurlHealthProbe : public HealthProbe {
 public:
  std::unique_ptr<Prober> createProber() override { return std::make_unique<CurlProber>(); }
};

}  // namespace

std::unique_ptr<HealthProbe> createHealthProbe() { return std::make_unique<CurlHealthProbe>(); }

}  // namespace kiv::guard::posix
