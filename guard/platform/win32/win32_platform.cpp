// The real Windows side of the guard's platform seam: SCM, event log, named pipe, WFP,
// WinHTTP and IP Helper. Text crosses the seam as UTF-8 and is UTF-16 here.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <rpc.h>
#include <fwpmu.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <sddl.h>
#include <winhttp.h>

#include <array>
#include <map>
#include <mutex>
#include <vector>

#include "guard_build_config.h"
#include "platform/platform.h"
#include "platform/win32/wfp_defs.h"

namespace kiv::guard {

namespace {

constexpr wchar_t kServiceName[] = L"KivB2BGuard";
constexpr wchar_t kDisplayName[] = L"Kiv B2B Internet Protection";
constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\KivB2BGuard-v1";
constexpr wchar_t kFilterName[] = L"Kiv B2B Kill Switch";
constexpr wchar_t kDynamicSessionName[] = L"Kiv B2B temporary permits";

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* s, int len = -1) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
  if (len < 0 && !out.empty()) out.pop_back();  // the terminator
  return out;
}

const GUID& layerGuid(int index) {
  static const GUID* layers[] = {&wfp::kLayerAleAuthConnectV4,    &wfp::kLayerAleAuthConnectV6,
                                 &wfp::kLayerAleAuthRecvAcceptV4, &wfp::kLayerAleAuthRecvAcceptV6,
                                 &wfp::kLayerOutboundIppacketV4,  &wfp::kLayerOutboundIppacketV6,
                                 &wfp::kLayerInboundIppacketV4,   &wfp::kLayerInboundIppacketV6};
  return *layers[index & 7];
}

const GUID& fieldGuid(CondField f) {
  switch (f) {
    case CondField::Flags: return wfp::kConditionFlags;
    case CondField::IpProtocol: return wfp::kConditionIpProtocol;
    case CondField::LocalPort: return wfp::kConditionIpLocalPort;
    case CondField::RemotePort: return wfp::kConditionIpRemotePort;
    case CondField::RemoteAddress: return wfp::kConditionIpRemoteAddress;
    case CondField::AppId: return wfp::kConditionAleAppId;
    case CondField::LocalInterface: return wfp::kConditionIpLocalInterface;
  }
  return wfp::kConditionFlags;
}

class Win32StopEvent : public StopEvent {
 public:
  explicit Win32StopEvent(HANDLE h) : h_(h) {}
  ~Win32StopEvent() override { CloseHandle(h_); }
  void set() override { SetEvent(h_); }
  bool isSet() override { return wait(0); }
  bool wait(std::uint32_t ms) override { return WaitForSingleObject(h_, ms) == WAIT_OBJECT_0; }
  HANDLE handle() const { return h_; }

 private:
  HANDLE h_;
};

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
      WinHttpCloseHandle(request);
    }
    if (!ok) reset();
    return ok;
  }

 private:
  HINTERNET root_ = nullptr, connection_ = nullptr;
  std::uint64_t generation_ = 0;
};

// Overlapped I/O that also ends on the stop event; false on time-out, stop or error.
bool finishIo(HANDLE h, OVERLAPPED& ov, BOOL started, HANDLE stop, DWORD ms, DWORD& bytes) {
  if (!started) {
    DWORD e = GetLastError();
    if (e != ERROR_IO_PENDING) return false;
    HANDLE waits[2] = {ov.hEvent, stop};
    DWORD r = WaitForMultipleObjects(2, waits, FALSE, ms);
    if (r != WAIT_OBJECT_0) {
      CancelIo(h);
      GetOverlappedResult(h, &ov, &bytes, TRUE);
      return false;
    }
  }
  return GetOverlappedResult(h, &ov, &bytes, FALSE) != FALSE;
}

class Win32Platform;
Win32Platform* g_platform = nullptr;

class Win32Platform : public Platform {
 public:
  Win32Platform() { g_platform = this; }
  ~Win32Platform() override {
    unwatchInterfaces();
    unwatchRoutes();
    scmClose();
    g_platform = nullptr;
  }

  PathRules pathRules() const override { return kWindowsPathRules; }
  bool pathsEqualIgnoringCase(std::string_view a, std::string_view b) const override {
    std::wstring wa = wide(a), wb = wide(b);
    return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()),
                                TRUE) == CSTR_EQUAL;
  }
  Error modulePath(std::string& out) override {
    std::vector<wchar_t> buf(32768);
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    out = narrow(buf.data(), static_cast<int>(n));
    return 0;
  }
  std::uint64_t tickCount() override { return GetTickCount64(); }

  void reportError(Error code) override {
    HANDLE source = RegisterEventSourceW(nullptr, kServiceName);
    if (!source) return;
    std::wstring text = L"Kiv B2B protection error " + std::to_wstring(code);
    LPCWSTR strings[1] = {text.c_str()};
    ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, code, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
  }

  // ---------------- filter engine

  Error fwOpen(bool dynamic, EngineHandle& out) override {
    FWPM_SESSION0 session{};
    session.displayData.name = const_cast<wchar_t*>(kDynamicSessionName);
    session.flags = wfp::kSessionFlagDynamic;
    HANDLE h = nullptr;
    DWORD e = FwpmEngineOpen0(nullptr, wfp::kRpcAuthnWinnt, nullptr, dynamic ? &session : nullptr, &h);
    if (e == 0) out = reinterpret_cast<EngineHandle>(h);
    return e;
  }
  void fwClose(EngineHandle h) override {
    if (h) FwpmEngineClose0(reinterpret_cast<HANDLE>(h));
  }
  Error fwAddProvider(EngineHandle h) override {
    FWPM_PROVIDER0 p{};
    p.providerKey = wfp::kProviderKey;
    p.displayData.name = const_cast<wchar_t*>(kFilterName);
    p.flags = wfp::kProviderFlagPersistent;
    return FwpmProviderAdd0(reinterpret_cast<HANDLE>(h), &p, nullptr);
  }
  Error fwAddSublayer(EngineHandle h) override {
    FWPM_SUBLAYER0 s{};
    GUID provider = wfp::kProviderKey;
    s.subLayerKey = wfp::kSublayerKey;
    s.displayData.name = const_cast<wchar_t*>(kFilterName);
    s.flags = wfp::kSublayerFlagPersistent;
    s.providerKey = &provider;
    s.weight = 0xFFF0;
    return FwpmSubLayerAdd0(reinterpret_cast<HANDLE>(h), &s, nullptr);
  }
  Error fwGetFilter(EngineHandle h, std::uint32_t number, FilterInfo& out) override {
    GUID key = wfp::filterKey(number);
    FWPM_FILTER0* f = nullptr;
    DWORD e = FwpmFilterGetByKey0(reinterpret_cast<HANDLE>(h), &key, &f);
    if (e != 0) return e;
    out.block = f->action.type == FWP_ACTION_BLOCK;
    out.persistent = (f->flags & wfp::kFilterFlagPersistent) != 0;
    out.bootTime = (f->flags & wfp::kFilterFlagBoottime) != 0;
    FwpmFreeMemory0(reinterpret_cast<void**>(&f));
    return 0;
  }
  Error fwDeleteFilter(EngineHandle h, std::uint32_t number) override {
    GUID key = wfp::filterKey(number);
    return FwpmFilterDeleteByKey0(reinterpret_cast<HANDLE>(h), &key);
  }
  Error fwAddFilter(EngineHandle h, const FilterSpec& spec) override {
    std::size_t n = spec.conditions.size();
    std::vector<FWPM_FILTER_CONDITION0> conds(n);
    std::vector<FWP_V6_ADDR_AND_MASK> masks(n);
    std::vector<FWP_BYTE_ARRAY16> arrays(n);
    std::vector<FWP_BYTE_BLOB> blobs(n);
    std::vector<UINT64> wide64(n);
    for (std::size_t i = 0; i < n; ++i) {
      const FilterCondition& c = spec.conditions[i];
      FWPM_FILTER_CONDITION0& w = conds[i];
      w.fieldKey = fieldGuid(c.field);
      w.matchType = c.flagsAllSet ? FWP_MATCH_FLAGS_ALL_SET : FWP_MATCH_EQUAL;
      using V = FilterCondition::Value;
      switch (c.type) {
        case V::U8:
          w.conditionValue.type = FWP_UINT8;
          w.conditionValue.uint8 = static_cast<UINT8>(c.number);
          break;
        case V::U16:
          w.conditionValue.type = FWP_UINT16;
          w.conditionValue.uint16 = static_cast<UINT16>(c.number);
          break;
        case V::U32:
          w.conditionValue.type = FWP_UINT32;
          w.conditionValue.uint32 = static_cast<UINT32>(c.number);
          break;
        case V::U64:
          wide64[i] = c.number;
          w.conditionValue.type = FWP_UINT64;
          w.conditionValue.uint64 = &wide64[i];
          break;
        case V::V6Mask:
          memcpy(masks[i].addr, c.bytes16, 16);
          masks[i].prefixLength = c.prefixLength;
          w.conditionValue.type = FWP_V6_ADDR_MASK;
          w.conditionValue.v6AddrMask = &masks[i];
          break;
        case V::Bytes16:
          memcpy(arrays[i].byteArray16, c.bytes16, 16);
          w.conditionValue.type = FWP_BYTE_ARRAY16_TYPE;
          w.conditionValue.byteArray16 = &arrays[i];
          break;
        case V::Blob:
          blobs[i].size = static_cast<UINT32>(c.blob.size());
          blobs[i].data = const_cast<UINT8*>(c.blob.data());
          w.conditionValue.type = FWP_BYTE_BLOB_TYPE;
          w.conditionValue.byteBlob = &blobs[i];
          break;
      }
    }
    GUID provider = wfp::kProviderKey;
    UINT64 weight = spec.weight;
    FWPM_FILTER0 f{};
    f.filterKey = wfp::filterKey(spec.number);
    f.displayData.name = const_cast<wchar_t*>(kFilterName);
    f.flags = spec.kind == FilterKind::Persistent ? wfp::kFilterFlagPersistent
              : spec.kind == FilterKind::BootTime ? wfp::kFilterFlagBoottime
                                                   : 0;
    f.providerKey = &provider;
    f.layerKey = layerGuid(spec.layer);
    f.subLayerKey = wfp::kSublayerKey;
    f.weight.type = FWP_UINT64;
    f.weight.uint64 = &weight;
    f.numFilterConditions = static_cast<UINT32>(n);
    f.filterCondition = n ? conds.data() : nullptr;
    f.action.type = spec.permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
    return FwpmFilterAdd0(reinterpret_cast<HANDLE>(h), &f, nullptr, nullptr);
  }
  Error fwBegin(EngineHandle h) override { return FwpmTransactionBegin0(reinterpret_cast<HANDLE>(h), 0); }
  Error fwCommit(EngineHandle h) override { return FwpmTransactionCommit0(reinterpret_cast<HANDLE>(h)); }
  Error fwAbort(EngineHandle h) override { return FwpmTransactionAbort0(reinterpret_cast<HANDLE>(h)); }
  Error fwAppId(const std::string& path, std::vector<std::uint8_t>& out) override {
    FWP_BYTE_BLOB* blob = nullptr;
    DWORD e = FwpmGetAppIdFromFileName0(wide(path).c_str(), &blob);
    if (e != 0) return e;
    out.assign(blob->data, blob->data + blob->size);
    FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
    return 0;
  }

  // ---------------- processes

  Error processOpen(std::uint32_t pid, ProcessHandle& out) override {
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return GetLastError();
    out = reinterpret_cast<ProcessHandle>(h);
    return 0;
  }
  Error processImage(ProcessHandle h, std::string& out) override {
    std::vector<wchar_t> buf(32768);
    DWORD size = static_cast<DWORD>(buf.size());
    if (!QueryFullProcessImageNameW(reinterpret_cast<HANDLE>(h), 0, buf.data(), &size)) return GetLastError();
    out = narrow(buf.data(), static_cast<int>(size));
    return 0;
  }
  bool processRunning(ProcessHandle h) override {
    return h && WaitForSingleObject(reinterpret_cast<HANDLE>(h), 0) == WAIT_TIMEOUT;
  }
  void processClose(ProcessHandle h) override {
    if (h) CloseHandle(reinterpret_cast<HANDLE>(h));
  }

  // ---------------- interfaces

  Error aliasToLuid(const std::string& alias, std::uint64_t& luid) override {
    NET_LUID l{};
    DWORD e = ConvertInterfaceAliasToLuid(wide(alias).c_str(), &l);
    if (e == 0) luid = l.Value;
    return e;
  }
  Error interfaceRow(std::uint64_t luid, InterfaceRow& out) override {
    MIB_IF_ROW2 row{};
    row.InterfaceLuid.Value = luid;
    DWORD e = GetIfEntry2(&row);
    if (e != 0) return e;
    out.type = row.Type;
    out.up = row.OperStatus == IfOperStatusUp;
    return 0;
  }
  Error watchInterfaces(ChangeCallback cb) override {
    interfaceCallback_ = std::move(cb);
    return NotifyIpInterfaceChange(AF_UNSPEC, &Win32Platform::onInterface, this, FALSE, &interfaceNotify_);
  }
  void unwatchInterfaces() override {
    if (interfaceNotify_) CancelMibChangeNotify2(interfaceNotify_);
    interfaceNotify_ = nullptr;
  }
  Error watchRoutes(ChangeCallback cb) override {
    routeCallback_ = std::move(cb);
    return NotifyRouteChange2(AF_UNSPEC, &Win32Platform::onRoute, this, FALSE, &routeNotify_);
  }
  void unwatchRoutes() override {
    if (routeNotify_) CancelMibChangeNotify2(routeNotify_);
    routeNotify_ = nullptr;
  }

  std::unique_ptr<StopEvent> createStopEvent(Error& error) override {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!h) {
      error = GetLastError();
      return nullptr;
    }
    return std::make_unique<Win32StopEvent>(h);
  }
  std::unique_ptr<Prober> createProber() override { return std::make_unique<WinHttpProber>(); }

  // ---------------- pipe

  // A pool of instances that are never closed between clients: each one is disconnected and
  // listens again, so the name never vanishes while the service runs and waiting relays never
  // see 2. Clients are served one at a time.
  Error runPipeServer(StopEvent& stopEvent, const RequestHandler& handler) override {
    HANDLE stop = static_cast<Win32StopEvent&>(stopEvent).handle();
    auto failed = [&](Error e) {
      if (e == 0) e = ERROR_GEN_FAILURE;
      reportError(e);
      SetEvent(stop);
      return e;
    };
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1, &sd,
                                                              nullptr))
      return failed(GetLastError());
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    std::array<PipeInstance, kPipeInstances> pool;
    Error result = 0;
    for (std::size_t i = 0; i < pool.size(); ++i) {
      // Only the very first instance claims the name: creation fails when anyone else holds it.
      Error e = pool[i].open(sa, i == 0);
      if (e != 0 && i == 0) {
        result = failed(e);
        break;
      }
      if (e != 0) reportError(e);  // fewer instances still serve
    }
    char buf[4096];
    while (result == 0) {
      std::vector<HANDLE> waits{stop};
      std::vector<PipeInstance*> live;
      for (auto& in : pool) {
        if (in.pipe == INVALID_HANDLE_VALUE) continue;
        waits.push_back(in.event);
        live.push_back(&in);
      }
      if (live.empty()) {
        result = failed(lastListenError_);
        break;
      }
      DWORD r = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
      if (r == WAIT_OBJECT_0) break;
      if (r < WAIT_OBJECT_0 + 1 || r >= WAIT_OBJECT_0 + waits.size()) {
        result = failed(GetLastError());
        break;
      }
      PipeInstance& in = *live[r - WAIT_OBJECT_0 - 1];
      DWORD bytes = 0;
      bool connected = in.connected || GetOverlappedResult(in.pipe, &in.ov, &bytes, FALSE);
      in.pending = false;
      if (connected) serveClient(in, stop, handler, buf, sizeof buf);
      if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) break;
      DisconnectNamedPipe(in.pipe);
      relisten(in);
    }
    for (auto& in : pool) in.close();
    LocalFree(sd);
    return result;
  }

  Error relayTransact(const std::string& request, std::string& reply) override {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    if (Error e = openPipe(pipe)) return e;
    Error result = checkPipeServer(pipe);
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (result == 0 && !SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) result = GetLastError();
    OVERLAPPED ov{};
    if (result == 0) {
      ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (!ov.hEvent) result = GetLastError();
    }
    char buf[4096];
    DWORD bytes = 0;
    if (result == 0) {
      BOOL done = TransactNamedPipe(pipe, const_cast<char*>(request.data()), static_cast<DWORD>(request.size()), buf,
                                    sizeof buf, nullptr, &ov);
      if (!done) {
        DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING) {
          result = e;
        } else if (WaitForSingleObject(ov.hEvent, 5000) != WAIT_OBJECT_0) {
          CancelIo(pipe);
          GetOverlappedResult(pipe, &ov, &bytes, TRUE);
          result = ERROR_TIMEOUT;
        }
      }
      if (result == 0 && !GetOverlappedResult(pipe, &ov, &bytes, FALSE)) result = GetLastError();
      if (result == 0) reply.assign(buf, bytes);
    }
    if (ov.hEvent) CloseHandle(ov.hEvent);
    CloseHandle(pipe);
    return result;
  }

  // ---------------- service control manager

  Error scmOpen() override {
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    return scm_ ? 0 : GetLastError();
  }
  void scmClose() override {
    if (service_) CloseServiceHandle(service_);
    if (scm_) CloseServiceHandle(scm_);
    service_ = scm_ = nullptr;
  }
  Error serviceOpen(bool& exists) override {
    service_ = OpenServiceW(scm_, kServiceName, SERVICE_ALL_ACCESS);
    exists = service_ != nullptr;
    if (exists) return 0;
    DWORD e = GetLastError();
    return e == ERROR_SERVICE_DOES_NOT_EXIST ? 0 : e;
  }
  Error serviceCreate(const ServiceConfig& cfg) override {
    service_ = CreateServiceW(scm_, kServiceName, kDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, wide(cfg.binaryPath).c_str(), nullptr, nullptr,
                              L"BFE\0", nullptr, nullptr);
    return service_ ? 0 : GetLastError();
  }
  Error serviceUpdate(const ServiceConfig& cfg) override {
    return ChangeServiceConfigW(service_, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                                wide(cfg.binaryPath).c_str(), nullptr, nullptr, L"BFE\0", nullptr, nullptr, nullptr)
               ? 0
               : GetLastError();
  }
  Error serviceSetFailureActions() override {
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 15000}};
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = 86400;
    fa.lpRebootMsg = const_cast<wchar_t*>(L"");
    fa.lpCommand = const_cast<wchar_t*>(L"");
    fa.cActions = 3;
    fa.lpsaActions = actions;
    if (!ChangeServiceConfig2W(service_, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) return GetLastError();
    // Also restart after a stop with a non-zero exit code (a pipe the service could not
    // create), not only after a crash.
    // A service manager without this setting (wine answers ERROR_INVALID_LEVEL) still has the
    // restarts after a crash.
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    if (ChangeServiceConfig2W(service_, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) return 0;
    Error e = GetLastError();
    return e == ERROR_INVALID_LEVEL ? 0 : e;
  }
  Error serviceStart() override { return StartServiceW(service_, 0, nullptr) ? 0 : GetLastError(); }
  Error serviceQuery(ServiceStatus& out) override {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed))
      return GetLastError();
    switch (st.dwCurrentState) {
      case SERVICE_STOPPED: out.state = ServiceState::Stopped; break;
      case SERVICE_RUNNING: out.state = ServiceState::Running; break;
      case SERVICE_STOP_PENDING: out.state = ServiceState::StopPending; break;
      default: out.state = ServiceState::StartPending; break;
    }
    out.exitCode = st.dwWin32ExitCode;
    return 0;
  }
  Error serviceStop() override {
    SERVICE_STATUS st{};
    return ControlService(service_, SERVICE_CONTROL_STOP, &st) ? 0 : GetLastError();
  }
  Error serviceDelete() override { return DeleteService(service_) ? 0 : GetLastError(); }

  Error serviceDispatch(ServiceMain main) override {
    main_ = std::move(main);
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kServiceName), &Win32Platform::serviceMainEntry},
                                    {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : GetLastError();
  }
  Error serviceRegisterHandler(ControlHandler handler) override {
    {
      std::lock_guard lk(mu_);
      control_ = std::move(handler);
    }
    statusHandle_ = RegisterServiceCtrlHandlerExW(kServiceName, &Win32Platform::controlEntry, this);
    return statusHandle_ ? 0 : GetLastError();
  }
  void serviceReportStatus(ServiceState state, bool acceptStop, Error exitCode) override {
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = static_cast<DWORD>(state);
    st.dwControlsAccepted = acceptStop ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) : 0;
    st.dwWin32ExitCode = exitCode;
    SetServiceStatus(statusHandle_, &st);
  }

 private:
  static void WINAPI serviceMainEntry(DWORD, LPWSTR*) {
    if (g_platform && g_platform->main_) g_platform->main_();
  }
  static DWORD WINAPI controlEntry(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto* self = static_cast<Win32Platform*>(context);
    ControlHandler h;
    {
      std::lock_guard lk(self->mu_);
      h = self->control_;
    }
    return h ? h(control) : ERROR_CALL_NOT_IMPLEMENTED;
  }
  static void NETIOAPI_API_ onInterface(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE) {
    auto* self = static_cast<Win32Platform*>(context);
    if (row && self->interfaceCallback_) self->interfaceCallback_(row->InterfaceLuid.Value);
  }
  static void NETIOAPI_API_ onRoute(PVOID context, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE) {
    auto* self = static_cast<Win32Platform*>(context);
    if (row && row->DestinationPrefix.PrefixLength == 0 && self->routeCallback_)
      self->routeCallback_(row->InterfaceLuid.Value);
  }

  static constexpr std::size_t kPipeInstances = 4;

  struct PipeInstance {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED ov{};
    bool pending = false;    // a ConnectNamedPipe is outstanding on ov
    bool connected = false;  // a client connected before the wait began

    Error open(SECURITY_ATTRIBUTES& sa, bool first) {
      event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (!event) return GetLastError();
      DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
      pipe = CreateNamedPipeW(kPipeName, openMode,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              static_cast<DWORD>(kPipeInstances), 4096, 4096, 0, &sa);
      if (pipe == INVALID_HANDLE_VALUE) {
        Error e = GetLastError();
        close();
        return e;
      }
      Error e = listen();
      if (e != 0) close();
      return e;
    }
    // Starts waiting for the next client; the event is set once one is connected.
    Error listen() {
      ov = OVERLAPPED{};
      ov.hEvent = event;
      ResetEvent(event);
      connected = false;
      if (ConnectNamedPipe(pipe, &ov)) {
        connected = true;
      } else {
        DWORD e = GetLastError();
        if (e == ERROR_IO_PENDING) {
          pending = true;
          return 0;
        }
        if (e != ERROR_PIPE_CONNECTED) return e;
        connected = true;
      }
      SetEvent(event);
      return 0;
    }
    void close() {
      if (pipe != INVALID_HANDLE_VALUE) {
        if (pending) {
          DWORD bytes = 0;
          CancelIoEx(pipe, &ov);
          GetOverlappedResult(pipe, &ov, &bytes, TRUE);
          pending = false;
        }
        CloseHandle(pipe);
        pipe = INVALID_HANDLE_VALUE;
      }
      if (event) CloseHandle(event);
      event = nullptr;
    }
  };

  // After a served client: listen again, once more after a disconnect (a client that came and
  // went answers ERROR_NO_DATA), else give the instance up.
  void relisten(PipeInstance& in) {
    Error e = in.listen();
    if (e != 0) {
      DisconnectNamedPipe(in.pipe);
      e = in.listen();
    }
    if (e != 0) {
      reportError(e);
      lastListenError_ = e;
      in.close();
    }
  }

  void serveClient(PipeInstance& in, HANDLE stop, const RequestHandler& handler, char* buf, DWORD size) {
    auto io = [&](bool write, void* data, DWORD len, DWORD& bytes) {
      in.ov = OVERLAPPED{};
      in.ov.hEvent = in.event;
      ResetEvent(in.event);
      BOOL started = write ? WriteFile(in.pipe, data, len, nullptr, &in.ov) : ReadFile(in.pipe, data, len, nullptr, &in.ov);
      return finishIo(in.pipe, in.ov, started, stop, 5000, bytes);
    };
    DWORD bytes = 0;
    if (!io(false, buf, size, bytes) || bytes < 1 || bytes > 4095) return;
    std::string reply = handler(std::string_view(buf, bytes));
    if (!io(true, reply.data(), static_cast<DWORD>(reply.size()), bytes)) return;
    // Disconnecting discards what the client has not read yet: wait (bounded) until it closes
    // its end, which ends this read with an error.
    char rest[1];
    io(false, rest, sizeof rest, bytes);
  }

  // Waits for a free instance within the relay's 5-second budget. A name that vanished for a
  // moment (2) or an instance another relay took first (231) is tried again.
  static Error openPipe(HANDLE& out) {
    const ULONGLONG start = GetTickCount64();
    Error last = ERROR_FILE_NOT_FOUND;
    for (;;) {
      const ULONGLONG spent = GetTickCount64() - start;
      if (spent >= 5000) return last;
      const DWORD left = static_cast<DWORD>(5000 - spent);
      if (WaitNamedPipeW(kPipeName, left)) {
        // Identification only: the server may learn who calls, never act as the caller.
        out = CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (out != INVALID_HANDLE_VALUE) return 0;
      }
      last = GetLastError();
      if (last != ERROR_FILE_NOT_FOUND && last != ERROR_PIPE_BUSY) return last;
      if (last == ERROR_FILE_NOT_FOUND) Sleep(left < 20 ? left : 20);
    }
  }

  // The server end must belong to LocalSystem (the service's account) or an elevated
  // administrator: the accounts the pipe's own access list admits. Anyone else who took the
  // name while the service was down gets neither the request nor a say in the reply.
  // First the server process's token; where that cannot be read, the pipe object's owner,
  // which a process without those rights cannot set to either of them.
  static Error checkPipeServer(HANDLE pipe) {
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &pid)) return GetLastError();
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    HANDLE token = nullptr;
    if (process) {
      if (!OpenProcessToken(process, TOKEN_QUERY, &token)) token = nullptr;
      CloseHandle(process);
    }
    bool trusted;
    if (token) {
      trusted = tokenIsSystemOrAdmin(token);
      CloseHandle(token);
    } else {
      trusted = pipeOwnerIsSystemOrAdmins(pipe);
    }
    return trusted ? 0 : ERROR_ACCESS_DENIED;
  }

  struct WellKnownSids {
    BYTE system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
    bool ok = false;
    WellKnownSids() {
      DWORD n1 = sizeof system, n2 = sizeof admins;
      ok = CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &n1) &&
           CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &n2);
    }
  };

  static bool tokenIsSystemOrAdmin(HANDLE token) {
    WellKnownSids sids;
    if (!sids.ok) return false;
    auto query = [&](TOKEN_INFORMATION_CLASS cls, std::vector<BYTE>& out) {
      DWORD needed = 0;
      GetTokenInformation(token, cls, nullptr, 0, &needed);
      if (needed == 0 || needed > 65536) return false;
      out.resize(needed);
      return GetTokenInformation(token, cls, out.data(), needed, &needed) != FALSE;
    };
    std::vector<BYTE> data;
    if (!query(TokenUser, data)) return false;
    if (EqualSid(reinterpret_cast<TOKEN_USER*>(data.data())->User.Sid, sids.system)) return true;
    if (!query(TokenGroups, data)) return false;
    const auto* groups = reinterpret_cast<TOKEN_GROUPS*>(data.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
      const SID_AND_ATTRIBUTES& g = groups->Groups[i];
      // A filtered (not elevated) token carries the group for deny only.
      if ((g.Attributes & SE_GROUP_ENABLED) && !(g.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) &&
          EqualSid(g.Sid, sids.admins))
        return true;
    }
    return false;
  }

  static bool pipeOwnerIsSystemOrAdmins(HANDLE pipe) {
    WellKnownSids sids;
    if (!sids.ok) return false;
    DWORD needed = 0;
    GetKernelObjectSecurity(pipe, OWNER_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (needed == 0 || needed > 65536) return false;
    std::vector<BYTE> sd(needed);
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetKernelObjectSecurity(pipe, OWNER_SECURITY_INFORMATION, sd.data(), needed, &needed) ||
        !GetSecurityDescriptorOwner(sd.data(), &owner, &defaulted) || !owner)
      return false;
    return EqualSid(owner, sids.system) || EqualSid(owner, sids.admins);
  }

  Error lastListenError_ = ERROR_GEN_FAILURE;
  std::mutex mu_;
  SC_HANDLE scm_ = nullptr, service_ = nullptr;
  SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
  ServiceMain main_;
  ControlHandler control_;
  ChangeCallback interfaceCallback_, routeCallback_;
  HANDLE interfaceNotify_ = nullptr, routeNotify_ = nullptr;
};

}  // namespace

std::unique_ptr<Platform> createPlatform() { return std::make_unique<Win32Platform>(); }

}  // namespace kiv::guard
