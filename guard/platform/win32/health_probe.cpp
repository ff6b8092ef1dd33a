// The health probe: WinHTTP through the health proxy.
#include "platform/win32/win32_common.h"

#include <winhttp.h>

#include <mutex>

#include "guard_build_config.h"

namespace kiv::guard::win32 {

namespace {

class WinHttpProber : public Prober {
 public:
  ~WinHttpProber() override { reset(); }
  void reset() override {
    if (connection_) WinHttpCloseHandle(connection_);
    if (root_) WinHttpCloseHandle(root_);
    connection_ = root_ = nullptr;
  }
  bool probe(std::uint64_t generation, std::uint16_t healthPort, const std::string& token) override {
    if (root_ && generation != generation_) reset();
    if (!root_) {
      std::wstring proxy = L"127.0.0.1:" + std::to_wstring(healthPort);
      root_ = WinHttpOpen(L"Kiv B2B health", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0);
      if (!root_) return false;
      WinHttpSetTimeouts(root_, 8000, 8000, 8000, 8000);
      connection_ = WinHttpConnect(root_, wide(KIV_GUARD_PROBE_HOST).c_str(), 443, 0);
      if (!connection_) {
        reset();
        return false;
      }
      generation_ = generation;
    }
    HINTERNET request = WinHttpOpenRequest(connection_, L"GET", L"/generate_204", nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE | WINHTTP_FLAG_REFRESH);
    {
      // Published for cancel(), which closes it to end the blocking calls below at once.
      std::lock_guard lk(mu_);
      if (cancelled_ && request) {
        WinHttpCloseHandle(request);
        request = nullptr;
      }
      request_ = request;
    }
    bool ok = false;
    if (request) {
      DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
      std::wstring password = wide(token);
      DWORD status = 0, size = sizeof status;
      ok = WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features) &&
           WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, L"kivhealth",
                                 password.c_str(), nullptr) &&
           WinHttpSendRequest(request, L"Cache-Control: no-store\r\n", static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA,
                              0, 0, 0) &&
           WinHttpReceiveResponse(request, nullptr) &&
           WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX) &&
           status == 204;
      SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
      std::lock_guard lk(mu_);
      if (request_) WinHttpCloseHandle(request_);  // not yet closed by cancel()
      request_ = nullptr;
    }
    if (!ok) reset();
    return ok;
  }
  void cancel() override {
    std::lock_guard lk(mu_);
    cancelled_ = true;
    if (request_) WinHttpCloseHandle(request_);
    request_ = nullptr;
  }

 private:
  std::mutex mu_;
  bool cancelled_ = false;
  HINTERNET request_ = nullptr;
  HINTERNET root_ = nullptr, connection_ = nullptr;
  std::uint64_t generation_ = 0;
};

class WinHttpHealthProbe : public HealthProbe {
 public:
  std::unique_ptr<Prober> createProber() override { return std::make_unique<WinHttpProber>(); }
};

}  // namespace

std::unique_ptr<HealthProbe> createHealthProbe() { return std::make_unique<WinHttpHealthProbe>(); }

}  // namespace kiv::guard::win32
