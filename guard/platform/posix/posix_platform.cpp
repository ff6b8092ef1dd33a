// POSIX stand-in for the guard's platform seam, rooted in one state directory
// ($KIV_GUARD_ROOT, else /run/kiv-guard). See README.md beside this file.
#include <curl/curl.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <type_traits>

#include "guard_build_config.h"
#include "platform/platform.h"

namespace kiv::guard {

namespace {

using json = nlohmann::ordered_json;

// Maps errno values onto the Windows-style codes the platform interface returns. ESRCH becomes
// kInvalidParameter, the same code processOpen gives for a pid outside its range, so callers see
// one answer for "no such process". Unlisted values fall to 31.
Error fromErrno(int e) {
  switch (e) {
    case 0: return 0;
    case ENOENT: return err::kFileNotFound;
    case EACCES:
    case EPERM: return err::kAccessDenied;
    case ESRCH: return err::kInvalidParameter;
    case ENOMEM: return 8;
    case ETIMEDOUT: return err::kTimeout;
    default: return 31;  // ERROR_GEN_FAILURE
  }
}

// An unset variable and one set to nothing both fall back to the default directory, so the root
// can't become "/" plus a file name by accident.
std::string stateRoot() {
  const char* env = std::getenv("KIV_GUARD_ROOT");
  return env && *env ? env : "/run/kiv-guard";
}

// On a failed open, out is left as it was, so callers must test the result before using the text.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// Write-then-rename so readers never see half a file.
bool writeFileAtomic(const std::string& path, const std::string& data) {
  // The temporary file sits beside the target, so rename stays within one file system and replaces
  // the target in one step. Process id and thread hash in the name keep concurrent writers from
  // sharing a temporary file.
  std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." +
                    std::to_string(static_cast<unsigned long>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char* p = data.data();
  std::size_t left = data.size();
  // write may accept fewer bytes than asked, so the loop moves p on and lowers left until nothing
  // remains. On an error the partial temporary file is removed and the target keeps its old
  // content.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// A process counts as running unless it is gone or a zombie.
bool pidAlive(long pid) {
  // kill gives zero and negative pids a special meaning (process groups, or every process), so
  // they are turned away before the call.
  if (pid <= 0) return false;
  // Signal 0 sends nothing and just tests for existence. EPERM still proves that the process
  // exists under another account, so it does not count as gone.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  std::string stat;
  if (!readFile("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
  // The command name in /proc/<pid>/stat is in parentheses and may itself hold spaces or ')'.
  // Searching from the end finds the real end of it: in "42 (a) b) S 1" the last ')' is followed
  // by a space, and close + 2 lands on 'S'.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char st = stat[close + 2];
  return st != 'Z' && st != 'X';
}

// Holds an flock on a file for the lifetime of the object; closing the descriptor releases it. The
// lock belongs to the open file description, so two FileLock objects on one path exclude each
// other even inside one process. The lock file itself stays on disk. A copy would close the same
// descriptor twice, so sessions keep theirs in a unique_ptr.
class FileLock {
 public:
  FileLock(const std::string& path, int op) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ::flock(fd_, op) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Indexed by FilterSpec::layer, 0 to 7; the order is part of the output, because filterJson looks
// up the name by number.
const char* kLayerNames[] = {"ALE_AUTH_CONNECT_V4",     "ALE_AUTH_CONNECT_V6",     "ALE_AUTH_RECV_ACCEPT_V4",
                             "ALE_AUTH_RECV_ACCEPT_V6", "OUTBOUND_IPPACKET_V4",    "OUTBOUND_IPPACKET_V6",
                             "INBOUND_IPPACKET_V4",     "INBOUND_IPPACKET_V6"};

// Turns one filter condition into its JSON form for the store and the dump. The fields table is
// indexed by the numeric value of c.field, so it must keep the same order and length as that enum.
json conditionJson(const FilterCondition& c) {
  static const char* fields[] = {"flags", "protocol", "local-port", "remote-port", "remote-address", "app-id",
                                 "local-interface"};
  json j;
  j["field"] = fields[static_cast<int>(c.field)];
  if (c.flagsAllSet) j["match"] = "flags-all-set";
  using V = FilterCondition::Value;
  // Writes the 16 bytes as eight groups of four hex digits without shortening zeros: bytes fe 80
  // 00 00 ... 00 01 give "fe80:0000:...:0001". A V6Mask with prefix length 10 then gets "/10"
  // appended.
  auto hex16 = [&] {
    char buf[40];
    std::string s;
    for (int i = 0; i < 16; i += 2) {
      std::snprintf(buf, sizeof buf, "%s%02x%02x", i ? ":" : "", c.bytes16[i], c.bytes16[i + 1]);
      s += buf;
    }
    return s;
  };
  switch (c.type) {
    case V::U8:
    case V::U16:
    case V::U32:
    case V::U64: j["value"] = c.number; break;
    case V::V6Mask: j["value"] = hex16() + "/" + std::to_string(c.prefixLength); break;
    case V::Bytes16: j["value"] = hex16(); break;
    // The bytes are taken as text. This suits the blobs made by fwAppId, which are the bytes of a
    // path.
    case V::Blob: j["value"] = std::string(c.blob.begin(), c.blob.end()); break;
  }
  return j;
}

json filterJson(const FilterSpec& f) {
  json j;
  j["number"] = f.number;
  j["layer"] = f.layer;
  // The mask keeps the index within the eight names whatever the value. fwAddFilter has already
  // refused layers outside 0 to 7, so for filters that came through it the name matches the
  // number.
  j["layerName"] = kLayerNames[f.layer & 7];
  j["action"] = f.permit ? "permit" : "block";
  j["weight"] = f.weight;
  j["kind"] = f.kind == FilterKind::Persistent ? "persistent" : f.kind == FilterKind::BootTime ? "boot-time" : "dynamic";
  // The owner's pid is what lets writeDumpLocked, running in another process, tell whether this
  // dynamic filter still has a living owner.
  if (f.kind == FilterKind::Dynamic) j["pid"] = static_cast<long>(getpid());
  json conds = json::array();
  for (const auto& c : f.conditions) conds.push_back(conditionJson(c));
  j["conditions"] = conds;
  return j;
}

// ---------------------------------------------------------------- stop event

class PosixStopEvent : public StopEvent {
 public:
  explicit PosixStopEvent(int fd) : fd_(fd) {}
  ~PosixStopEvent() override { ::close(fd_); }
  void set() override {
    std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  bool isSet() override { return wait(0); }
  bool wait(std::uint32_t ms) override {
    pollfd p{fd_, POLLIN, 0};
    int r;
    // The cast turns 0xffffffff into -1, which poll takes as no time limit; 0 makes it a plain
    // check, as isSet uses it. A signal interrupting the call starts the wait again and is not
    // reported as a timeout.
    do r = ::poll(&p, 1, static_cast<int>(ms));
    while (r < 0 && errno == EINTR);
    return r > 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// ---------------------------------------------------------------- health probe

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
    // A function-local static is initialised once even when threads race here. The outcome is kept
    // for the life of the process, so a failed load is not tried again and later callers keep
    // seeing ok == false.
    static const CurlApi api = [] {
      CurlApi a{};
      void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
      if (!lib) return a;
      auto sym = [&](auto& fn, const char* name) {
        // dlsym returns void*, so the result is cast to the exact type of the member passed in.
        // The && chain below stops at the first missing symbol, which leaves ok false.
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
        return fn != nullptr;
      };
      a.ok = sym(a.global_init, "curl_global_init") && sym(a.easy_init, "curl_easy_init") &&
             sym(a.easy_setopt, "curl_easy_setopt") && sym(a.easy_perform, "curl_easy_perform") &&
             sym(a.easy_getinfo, "curl_easy_getinfo") && sym(a.easy_cleanup, "curl_easy_cleanup") &&
             sym(a.slist_append, "curl_slist_append") && sym(a.slist_free_all, "curl_slist_free_all");
      // curl_global_init has to succeed before any other libcurl call, so ok becomes true only
      // after it. The library is not closed, because the pointers stay in use until the process
      // ends.
      if (a.ok) a.ok = a.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
      return a;
    }();
    return api;
  }
};

// Checks that an HTTPS request gets through the local proxy. One curl handle is kept between
// successful probes, so libcurl can reuse its connection; a failure or a new generation discards
// it.
class CurlProber : public Prober {
 public:
  ~CurlProber() override { reset(); }

  void reset() override {
    const CurlApi& c = CurlApi::get();
    if (!c.ok) return;
    // The easy handle goes first because libcurl keeps pointers to the two lists and does not copy
    // them. Nulling each member makes a repeated reset harmless, as when the destructor follows a
    // failed probe.
    if (easy_) c.easy_cleanup(easy_);
    easy_ = nullptr;
    if (headers_) c.slist_free_all(headers_);
    headers_ = nullptr;
    if (connectTo_) c.slist_free_all(connectTo_);
    connectTo_ = nullptr;
  }

  // Returns true only when the transfer succeeds and the answer is 204. The port and token are
  // applied only when a handle is built, so a caller that changes either must also pass a
  // different generation, or the old values stay in use.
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
      // libcurl copies string options such as the URL, proxy and password, so the local strings
      // may go out of scope after this block. The header and connect-to lists are not copied and
      // therefore live in members.
      c.easy_setopt(easy_, CURLOPT_URL, url.c_str());
      c.easy_setopt(easy_, CURLOPT_PROXY, proxy.c_str());
      c.easy_setopt(easy_, CURLOPT_NOPROXY, "");
      // Makes libcurl open a CONNECT tunnel through the proxy. The options that take a number need
      // a long, since easy_setopt is variadic and does not convert its arguments; hence the L
      // suffixes and the cast.
      c.easy_setopt(easy_, CURLOPT_HTTPPROXYTUNNEL, 1L);
      c.easy_setopt(easy_, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      c.easy_setopt(easy_, CURLOPT_PROXYUSERNAME, "kivhealth");
      c.easy_setopt(easy_, CURLOPT_PROXYPASSWORD, token.c_str());
      c.easy_setopt(easy_, CURLOPT_USERAGENT, "Kiv B2B health");
      // A redirect is not followed, so a 302 from something in between is seen as 302 and fails
      // the 204 test.
      c.easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
      // Stops libcurl from using signals for timeouts, which is needed because the probe runs in a
      // process with several threads.
      c.easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
      c.easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, 8000L);
      c.easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 24000L);
      // Without a write callback libcurl would print the body to stdout. Returning the full byte
      // count tells it the data was taken. The unary plus turns the lambda into a plain function
      // pointer, which a variadic call requires.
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
    long code = 0;
    bool ok = c.easy_perform(easy_) == CURLE_OK && c.easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
              code == 204;
    // Dropping the handle after a failure makes the next probe start with a fresh connection and
    // freshly applied options.
    if (!ok) reset();
    return ok;
  }

 private:
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* connectTo_ = nullptr;
  std::uint64_t generation_ = 0;
};

// ---------------------------------------------------------------- the platform

struct IfEntry {
  std::string alias;
  std::uint64_t luid = 0;
  std::uint32_t type = 0;
  bool up = false;
  bool operator==(const IfEntry&) const = default;
};

std::vector<IfEntry> parseInterfaces(const std::string& text) {
  std::vector<IfEntry> out;
  // With exceptions turned off, malformed text gives a discarded value, which is not an array, so
  // it yields an empty list just like a document of the wrong shape.
  json j = json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& o : j) {
    if (!o.is_object()) continue;
    IfEntry e;
    // A missing field or one of the wrong type keeps its default, and the entry is still added. An
    // object holding just "alias" gives luid 0, type 0 and up false.
    if (o.contains("alias") && o["alias"].is_string()) e.alias = o["alias"].get<std::string>();
    if (o.contains("luid") && o["luid"].is_number_integer()) e.luid = o["luid"].get<std::uint64_t>();
    if (o.contains("type") && o["type"].is_number_integer()) e.type = o["type"].get<std::uint32_t>();
    if (o.contains("up") && o["up"].is_boolean()) e.up = o["up"].get<bool>();
    out.push_back(std::move(e));
  }
  return out;
}

// Implements the platform seam on files in root_. Filters live in JSON files guarded by flock, the
// service is a detached process described by service.json and service-status.json, and the pipe is
// a Unix socket. State shared between threads is guarded by mu_ or, for interfaces, ifMu_.
class PosixPlatform : public Platform {
 public:
  PosixPlatform() : root_(stateRoot()) { ::mkdir(root_.c_str(), 0700); }
  ~PosixPlatform() override {
    // The watcher thread uses root_ and watchStop_, so it must be joined before the members go
    // away; destroying a joinable std::thread would end the program.
    unwatchInterfaces();
    std::lock_guard lk(mu_);
    for (auto& [id, p] : processes_) ::close(p.pidfd);
  }

  // Backslash is an ordinary file-name character here: nothing is folded.
  PathRules pathRules() const override { return kPosixPathRules; }
  bool pathsEqualIgnoringCase(std::string_view a, std::string_view b) const override {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Folds ASCII letters alone, independent of locale; bytes of multi-byte characters must
      // match exactly.
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }
  Error modulePath(std::string& out) override {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink adds no terminating zero, so the length n is used to build the string.
    if (n <= 0) return fromErrno(errno);
    out.assign(buf, static_cast<std::size_t>(n));
    return 0;
  }
  std::uint64_t tickCount() override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Milliseconds from the monotonic clock, which changes to the wall clock do not move: 12 s and
    // 345678901 ns give 12345. Use it for differences, not as a time of day.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
  }

  void reportError(Error code) override {
    // The whole line goes out in one write on an O_APPEND descriptor, so each record lands at the
    // current end of the file. Code 5 gives "5", a tab, then "Kiv B2B protection error 5". A
    // failure to log is dropped, as this is the reporting path itself.
    std::string line = std::to_string(code) + "\tKiv B2B protection error " + std::to_string(code) + "\n";
    int fd = ::open(path("events.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }

  // ---------------- filter engine

  Error fwOpen(bool dynamic, EngineHandle& out) override {
    std::lock_guard lk(mu_);
    // Pre-increment means 0 is never the first handle given out; fwClose and processClose treat 0
    // as "nothing to close". Engine and process handles draw from the same counter.
    EngineHandle id = ++nextId_;
    sessions_[id].dynamic = dynamic;
    out = id;
    writeDumpLocked();  // drops entries of processes that no longer run
    return 0;
  }
  void fwClose(EngineHandle h) override {
    if (h == 0) return;
    std::lock_guard lk(mu_);
    auto it = sessions_.find(h);
    if (it == sessions_.end()) return;
    bool hadFilters = !it->second.dyn.empty();
    // Closing with a transaction open amounts to an abort: the file lock is released, and txStore
    // and pending disappear with the session.
    it->second.lock.reset();
    sessions_.erase(it);
    // The session must be erased before this call, since the dump is built from sessions_. That is
    // how its dynamic filters leave filters.json.
    if (hadFilters) writeDumpLocked();
  }
  Error fwAddProvider(EngineHandle h) override { return addObject(h, "provider"); }
  Error fwAddSublayer(EngineHandle h) override { return addObject(h, "sublayer"); }

  Error fwGetFilter(EngineHandle h, std::uint32_t number, FilterInfo& out) override {
    std::lock_guard lk(mu_);
    auto* s = session(h);
    if (!s) return 6;  // ERROR_INVALID_HANDLE
    // Inside a transaction the caller sees its own uncommitted changes to the store; outside one
    // it sees the committed file.
    json store = s->inTx ? s->txStore : loadStore();
    for (const auto& f : store["filters"]) {
      if (f.value("number", 0u) != number) continue;
      out.block = f.value("action", "") == "block";
      out.persistent = f.value("kind", "") == "persistent";
      out.bootTime = f.value("kind", "") == "boot-time";
      return 0;
    }
    // Dynamic filters are not in the store, so those in force in any session of this process are
    // searched next. Filters still pending in a transaction and those of other processes are not
    // found here.
    for (auto& [id, other] : sessions_)
      for (const auto& f : other.dyn)
        if (f.number == number) {
          out = FilterInfo{!f.permit, false, false};
          return 0;
        }
    return err::kFwpFilterNotFound;
  }

  Error fwDeleteFilter(EngineHandle h, std::uint32_t number) override {
    std::lock_guard lk(mu_);
    auto* s = session(h);
    if (!s) return 6;
    // Outside a caller's transaction, the change gets one of its own that is committed or aborted
    // before returning. Inside one, it just edits txStore, and the caller decides its fate through
    // fwCommit or fwAbort.
    bool own = !s->inTx;
    if (own) beginLocked(*s);
    auto& filters = s->txStore["filters"];
    Error e = err::kFwpFilterNotFound;
    for (auto it = filters.begin(); it != filters.end(); ++it) {
      if (it->value("number", 0u) == number) {
        filters.erase(it);
        e = 0;
        break;
      }
    }
    if (own) {
      if (e == 0) e = commitLocked(*s);
      else abortLocked(*s);
    }
    return e;
  }

  Error fwAddFilter(EngineHandle h, const FilterSpec& spec) override {
    std::lock_guard lk(mu_);
    auto* s = session(h);
    if (!s) return 6;
    if (spec.layer < 0 || spec.layer > 7) return err::kInvalidParameter;
    bool own = !s->inTx;
    if (own) beginLocked(*s);
    Error e = 0;
    // Numbers must be unique among the stored filters and those waiting in this transaction. On a
    // clash nothing is added, and a transaction opened by the caller stays open.
    for (const auto& f : s->txStore["filters"])
      if (f.value("number", 0u) == spec.number) e = err::kFwpAlreadyExists;
    for (const auto& f : s->pending)
      if (f.number == spec.number) e = err::kFwpAlreadyExists;
    if (e == 0) {
      if (spec.kind == FilterKind::Dynamic) {
        // Dynamic filters need a session opened as dynamic, because they last only as long as that
        // session. They wait in pending until the commit, while the other kinds go into the store
        // copy.
        if (!s->dynamic) e = err::kInvalidParameter;
        else s->pending.push_back(spec);
      } else {
        s->txStore["filters"].push_back(filterJson(spec));
      }
    }
    if (own) {
      if (e == 0) e = commitLocked(*s);
      else abortLocked(*s);
    }
    return e;
  }

  Error fwBegin(EngineHandle h) override {
    std::lock_guard lk(mu_);
    auto* s = session(h);
    if (!s) return 6;
    // Transactions do not nest. A second begin would replace txStore and lose the edits made so
    // far.
    if (s->inTx) return 0x8032000Du;  // FWP_E_TXN_IN_PROGRESS
    beginLocked(*s);
    return 0;
  }
  Error fwCommit(EngineHandle h) override {
    std::lock_guard lk(mu_);
    auto* s = session(h);
    if (!s) return 6;
    if (!s->inTx) return 0x8032000Cu;  // FWP_E_NO_TXN_IN_PROGRESS
    // The transaction is over whatever this returns: commitLocked releases the lock and leaves
    // transaction state on failure too, so a later fwAbort gets the "no transaction" code.
    return commitLocked(*s);
  }
  Error fwAbort(EngineHandle h) override {
    std::lock_guard lk(mu_);
    auto* s = session(h);
    if (!s) return 6;
    if (!s->inTx) return 0x8032000Cu;
    abortLocked(*s);
    return 0;
  }
  Error fwAppId(const std::string& p, std::vector<std::uint8_t>& out) override {
    struct stat st{};
    // The file must exist, but the id is the path exactly as given: symbolic links are not
    // resolved, so two paths to one file give different ids.
    if (::stat(p.c_str(), &st) != 0) return fromErrno(errno);
    out.assign(p.begin(), p.end());
    return 0;
  }

  // ---------------- processes

  Error processOpen(std::uint32_t pid, ProcessHandle& out) override {
    // The upper bound also keeps the cast to pid_t positive.
    if (pid == 0 || pid > 0x3fffffff) return err::kInvalidParameter;
    // A pidfd stays tied to this one process, so the handle cannot drift to a newcomer when the
    // kernel reuses the pid number.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) return fromErrno(errno);
    std::lock_guard lk(mu_);
    ProcessHandle id = ++nextId_;
    processes_[id] = {pid, fd};
    out = id;
    return 0;
  }
  Error processImage(ProcessHandle h, std::string& out) override {
    Proc p;
    {
      // The entry is copied out so that the /proc lookup runs without mu_ held.
      std::lock_guard lk(mu_);
      auto it = processes_.find(h);
      if (it == processes_.end()) return 6;
      p = it->second;
    }
    char buf[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(p.pid) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return fromErrno(errno);
    // The check comes after readlink on purpose. If the opened process is still running now, its
    // pid was not free for reuse at the time of the read, so the path belongs to it.
    if (!running(p.pidfd)) return err::kInvalidParameter;  // the pid now names another process
    out.assign(buf, static_cast<std::size_t>(n));
    return 0;
  }
  bool processRunning(ProcessHandle h) override {
    std::lock_guard lk(mu_);
    auto it = processes_.find(h);
    return it != processes_.end() && running(it->second.pidfd);
  }
  void processClose(ProcessHandle h) override {
    if (h == 0) return;
    std::lock_guard lk(mu_);
    auto it = processes_.find(h);
    if (it == processes_.end()) return;
    ::close(it->second.pidfd);
    processes_.erase(it);
  }

  // ---------------- interfaces

  Error aliasToLuid(const std::string& alias, std::uint64_t& luid) override {
    std::lock_guard lk(ifMu_);
    refreshInterfacesLocked();
    for (const auto& e : ifCache_)
      if (e.alias == alias) {
        luid = e.luid;
        return 0;
      }
    return err::kInvalidParameter;
  }
  Error interfaceRow(std::uint64_t luid, InterfaceRow& out) override {
    std::lock_guard lk(ifMu_);
    refreshInterfacesLocked();
    for (const auto& e : ifCache_)
      if (e.luid == luid) {
        out = {e.type, e.up};
        return 0;
      }
    return err::kFileNotFound;
  }
  Error watchInterfaces(ChangeCallback cb) override {
    // Replaces an earlier watch, so one watcher thread exists at a time.
    unwatchInterfaces();
    int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0) return fromErrno(errno);
    // The directory is watched and not the file, because a file replaced by rename is a new inode
    // and a watch on the old one would go quiet. Such a replacement arrives as IN_MOVED_TO.
    if (::inotify_add_watch(in, root_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_CREATE) < 0) {
      Error e = fromErrno(errno);
      ::close(in);
      return e;
    }
    watchStop_ = ::eventfd(0, EFD_CLOEXEC);
    std::string text;
    // The baseline is read after the watch is in place. A change falling between the two steps is
    // then still queued as an event, whereas the other order could miss it.
    auto last = readFile(path("interfaces.json"), text) ? parseInterfaces(text) : std::vector<IfEntry>{};
    // The callback runs on this thread with no platform lock held, so it may call interfaceRow or
    // aliasToLuid. It must not call watchInterfaces or unwatchInterfaces, since those would join
    // the thread from itself.
    watcher_ = std::thread([this, in, cb = std::move(cb), last]() mutable {
      alignas(inotify_event) char buf[4096];
      for (;;) {
        pollfd p[2] = {{in, POLLIN, 0}, {watchStop_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[1].revents) break;
        bool relevant = false;
        ssize_t n;
        // The descriptor is non-blocking, so this drains everything queued and ends when read
        // finds no more. Many events then lead to one comparison.
        while ((n = ::read(in, buf, sizeof buf)) > 0) {
          for (char* q = buf; q < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(q);
            // Other files in the directory, including temporary ones and the filter store, also
            // raise events; the name test ignores them.
            if (ev->len && std::strcmp(ev->name, "interfaces.json") == 0) relevant = true;
            // Records vary in length: a fixed header followed by ev->len bytes of name.
            q += sizeof(inotify_event) + ev->len;
          }
        }
        if (!relevant) continue;
        std::string t;
        auto now = readFile(path("interfaces.json"), t) ? parseInterfaces(t) : std::vector<IfEntry>{};
        std::vector<std::uint64_t> changed;
        // Finds entries that are new or differ in some field, then the loop below finds luids that
        // vanished. With last = {1 up, 3 up} and now = {1 down, 2 up}, the first loop adds 1 and
        // 2, the second adds 3. A rewrite with equal content reports nothing.
        for (const auto& a : now) {
          bool same = false;
          for (const auto& b : last) same = same || a == b;
          if (!same) changed.push_back(a.luid);
        }
        for (const auto& b : last) {
          bool still = false;
          for (const auto& a : now) still = still || a.luid == b.luid;
          if (!still) changed.push_back(b.luid);
        }
        last = std::move(now);
        for (auto luid : changed) cb(luid);
      }
      ::close(in);
    });
    return 0;
  }
  void unwatchInterfaces() override {
    if (!watcher_.joinable()) return;
    std::uint64_t one = 1;
    (void)!::write(watchStop_, &one, sizeof one);
    // After the join no callback is running or will start, so the caller may then free what its
    // callback uses. The event descriptor is closed only afterwards, because the thread polls it.
    watcher_.join();
    ::close(watchStop_);
    watchStop_ = -1;
  }
  // The stand-in has no routing table: no route notifications are produced.
  Error watchRoutes(ChangeCallback) override { return 0; }
  void unwatchRoutes() override {}

  std::unique_ptr<StopEvent> createStopEvent(Error& error) override {
    int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) {
      error = fromErrno(errno);
      return nullptr;
    }
    return std::make_unique<PosixStopEvent>(fd);
  }
  std::unique_ptr<Prober> createProber() override { return std::make_unique<CurlProber>(); }

  // ---------------- pipe

  Error runPipeServer(StopEvent& stopEvent, const RequestHandler& handler) override {
    // The event must come from createStopEvent of this platform, since the cast is unchecked and
    // the loop needs its descriptor.
    auto& stop = static_cast<PosixStopEvent&>(stopEvent);
    // A server that cannot start logs the error and sets the stop event, so that others waiting on
    // the same event also wind down.
    auto failed = [&](Error e) {
      reportError(e);
      stop.set();
      return e;
    };
    // One owner of the name at a time: the lock lives as long as this server.
    int lockFd = ::open(path("pipe.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) return failed(fromErrno(errno));
    // The lock is taken before the socket file is unlinked. Without it a second server could
    // remove the name of one that is still serving; with it the second gets kAccessDenied. A
    // leftover socket from a process that died is cleared, as its lock went with it.
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
      ::close(lockFd);
      return failed(err::kAccessDenied);
    }
    std::string sockPath = path("pipe");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sockPath.size() >= sizeof addr.sun_path) {
      ::close(lockFd);
      return failed(206);  // ERROR_FILENAME_EXCED_RANGE
    }
    std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    ::unlink(sockPath.c_str());
    // SOCK_SEQPACKET keeps message boundaries, so one recv yields one whole request and no length
    // prefix is needed.
    int ls = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // bind creates the socket file with mode 0777 less the umask: 0777 & ~0177 = 0600, so the file
    // has its owner-only mode from the moment it appears. The previous mask is put back right
    // after.
    mode_t old = ::umask(0177);
    int rc = ls < 0 ? -1 : ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Kept because the later calls may change errno before it is reported.
    int bindErrno = errno;
    ::umask(old);
    if (rc != 0 || ::listen(ls, 16) != 0) {
      if (ls >= 0) ::close(ls);
      ::close(lockFd);
      return failed(fromErrno(rc != 0 ? bindErrno : errno));
    }
    char buf[4096];
    // Clients are served one after another on this thread: each gets one request and one reply,
    // then its connection is closed. The buffer can therefore be shared between rounds.
    for (;;) {
      pollfd p[2] = {{ls, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || p[1].revents) break;
      int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      // The kernel supplies the peer's credentials. A client that is not uid 0 is disconnected
      // without its request being read.
      bool trusted = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == 0;
      if (trusted && waitFd(c, POLLIN, 5000, stop)) {
        // MSG_TRUNC makes recv return the real length of the message even if it exceeds the
        // buffer. A 5000-byte request gives n = 5000 and is refused by the test below, not handled
        // in cut form.
        ssize_t n = ::recv(c, buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT);
        if (n >= 1 && n <= 4095) {
          std::string reply = handler(std::string_view(buf, static_cast<std::size_t>(n)));
          // MSG_NOSIGNAL turns a client that has already gone into an error return; a plain send
          // would raise SIGPIPE, which ends the process by default.
          if (waitFd(c, POLLOUT, 5000, stop)) (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      ::close(c);
      if (stop.isSet()) break;
    }
    ::close(ls);
    ::unlink(sockPath.c_str());
    ::close(lockFd);
    return 0;
  }

  Error relayTransact(const std::string& request, std::string& reply) override {
    std::string sockPath = path("pipe");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sockPath.size() >= sizeof addr.sun_path) return err::kFileNotFound;
    std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return fromErrno(errno);
    const std::uint64_t start = tickCount();
    for (;;) {
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
      int e = errno;
      // ENOENT means no socket file, ECONNREFUSED a file that nobody listens on. Both mean that
      // the service is not there, so waiting would not help.
      if (e == ENOENT || e == ECONNREFUSED) {
        ::close(s);
        return err::kFileNotFound;
      }
      if (e != EAGAIN && e != EINPROGRESS) {
        ::close(s);
        return fromErrno(e);
      }
      // EAGAIN means the server's backlog is full, so connect is tried again every 5 ms for up to
      // 5 s. The wait for the reply has its own limit of 5 s.
      if (tickCount() - start >= 5000) {
        ::close(s);
        return 121;  // ERROR_SEM_TIMEOUT: the pipe stayed busy
      }
      ::usleep(5000);
    }
    // Only the service's account (root) may answer: whoever else holds the name would
    // otherwise read the request, its health token included, and fake the reply.
    ucred cred{};
    socklen_t len = sizeof cred;
    // On the connecting side SO_PEERCRED describes the process that set up the listening socket.
    // The check must stay ahead of send, or the request would already be out.
    if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
      ::close(s);
      return err::kAccessDenied;
    }
    Error result = 0;
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
      result = fromErrno(errno);
    } else {
      pollfd p{s, POLLIN, 0};
      int r;
      do r = ::poll(&p, 1, 5000);
      while (r < 0 && errno == EINTR);
      if (r <= 0) {
        result = err::kTimeout;
      } else {
        char buf[4096];
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        // A length of 0 means that the server closed without answering, as it does for a request
        // longer than 4095 bytes.
        if (n <= 0) result = n == 0 ? 109 /* ERROR_BROKEN_PIPE */ : fromErrno(errno);
        else reply.assign(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(s);
    return result;
  }

  // ---------------- service control manager

  Error scmOpen() override {
    if (::mkdir(root_.c_str(), 0700) != 0 && errno != EEXIST) return fromErrno(errno);
    return 0;
  }
  void scmClose() override {}
  Error serviceOpen(bool& exists) override {
    struct stat st{};
    // A missing definition is not an error: the method returns 0 and tells the caller through
    // exists.
    exists = ::stat(path("service.json").c_str(), &st) == 0;
    return 0;
  }
  Error serviceCreate(const ServiceConfig& cfg) override {
    bool exists;
    serviceOpen(exists);
    if (exists) return 1073;  // ERROR_SERVICE_EXISTS
    json j;
    j["name"] = "KivB2BGuard";
    j["displayName"] = "Kiv B2B Internet Protection";
    j["type"] = "own-process";
    j["startType"] = "automatic";
    j["errorControl"] = "normal";
    j["binaryPath"] = cfg.binaryPath;
    j["account"] = "LocalSystem";
    j["dependencies"] = json::array({"BFE"});
    return writeFileAtomic(path("service.json"), j.dump(2)) ? 0 : fromErrno(errno);
  }
  Error serviceUpdate(const ServiceConfig& cfg) override {
    json j;
    // The file is loaded and changed in place, so keys not set here, such as failureActions,
    // survive an update.
    if (!loadJson("service.json", j)) return err::kServiceDoesNotExist;
    j["startType"] = "automatic";
    j["binaryPath"] = cfg.binaryPath;
    j["dependencies"] = json::array({"BFE"});
    return writeFileAtomic(path("service.json"), j.dump(2)) ? 0 : fromErrno(errno);
  }
  Error serviceSetFailureActions() override {
    json j;
    if (!loadJson("service.json", j)) return err::kServiceDoesNotExist;
    // Replaces earlier failure actions as a whole and leaves the other keys alone.
    j["failureActions"] = {{"resetPeriod", 86400},
                           {"actions", json::array({{{"type", "restart"}, {"delay", 5000}},
                                                    {{"type", "restart"}, {"delay", 5000}},
                                                    {{"type", "restart"}, {"delay", 15000}}})},
                           {"onNonCrashFailures", true}};
    return writeFileAtomic(path("service.json"), j.dump(2)) ? 0 : fromErrno(errno);
  }

  Error serviceStart() override {
    json svc;
    if (!loadJson("service.json", svc)) return err::kServiceDoesNotExist;
    ServiceStatus st;
    long pid = 0;
    readStatus(st, pid);
    // readStatus reports a service whose process has died as stopped, so a stale status file does
    // not block a new start.
    if (st.state != ServiceState::Stopped) return err::kServiceAlreadyRunning;
    std::string bin = svc.value("binaryPath", "");
    // Removes one pair of surrounding quotes: "\"/opt/x/guard\"" becomes /opt/x/guard. What
    // remains is used whole as the path for execv; no arguments are split off. The size test keeps
    // a lone quote from matching both ends.
    if (bin.size() >= 2 && bin.front() == '"' && bin.back() == '"') bin = bin.substr(1, bin.size() - 2);
    int fds[2];
    // The pipe reports a failed execv. O_CLOEXEC closes the child's write end when execv succeeds,
    // so the parent reads end-of-file; on failure the child writes its errno first.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fromErrno(errno);
    std::string logPath = path("service.log");
    std::string statusPath = path("service-status.json");
    pid_t mid = ::fork();
    if (mid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return fromErrno(errno);
    }
    if (mid == 0) {
      ::setsid();
      // The second fork leaves the service in a session it does not lead, so it cannot pick up a
      // controlling terminal. The middle process exits at once, which hands the service to init
      // and lets the parent reap the middle one without waiting for the service.
      pid_t svcPid = ::fork();
      if (svcPid != 0) _exit(svcPid < 0 ? 1 : 0);
      // The service process: detached, with its output in the state directory.
      int nul = ::open("/dev/null", O_RDONLY);
      int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (nul >= 0) ::dup2(nul, 0);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      ::setenv("KIV_GUARD_SERVICE", "1", 1);
      // A signal mask survives execv, so signals blocked by the starting thread would stay blocked
      // in the service unless cleared here.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      std::string status = "{\"state\":2,\"exitCode\":0,\"pid\":" + std::to_string(getpid()) + "}";
      // Written before execv, which keeps the pid, so a status query finds a living process even
      // before the service reports for itself.
      writeFileAtomic(statusPath, status);
      char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
      ::execv(bin.c_str(), argv);
      int e = errno;
      std::string failed =
          "{\"state\":1,\"exitCode\":" + std::to_string(fromErrno(e)) + ",\"pid\":" + std::to_string(getpid()) + "}";
      // Overwrites the status written above, so a query after a failed start sees the error code
      // and not a service about to run.
      writeFileAtomic(statusPath, failed);
      (void)!::write(fds[1], &e, sizeof e);
      _exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(mid, &status, 0);
    int childErr = 0;
    // This blocks until execv has succeeded or failed. The parent's own write end must be closed
    // by then, or the read would never see end-of-file.
    ssize_t n = ::read(fds[0], &childErr, sizeof childErr);
    ::close(fds[0]);
    if (n == sizeof childErr) return fromErrno(childErr);
    return 0;
  }

  Error serviceQuery(ServiceStatus& out) override {
    long pid = 0;
    readStatus(out, pid);
    return 0;
  }
  Error serviceStop() override {
    ServiceStatus st;
    long pid = 0;
    readStatus(st, pid);
    if (st.state == ServiceState::Stopped) return err::kServiceNotActive;
    // Asks for a stop and returns without waiting; the control thread in serviceDispatch picks up
    // the signal. Callers learn of the actual end through serviceQuery.
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return fromErrno(errno);
    return 0;
  }
  Error serviceDelete() override {
    // Removes just the definition. The status file remains, and a running service process is not
    // signalled.
    if (::unlink(path("service.json").c_str()) != 0) return fromErrno(errno);
    return 0;
  }

  // Runs the service body on the calling thread and returns when it is finished. A process not
  // launched by serviceStart lacks the environment marker and gets
  // kFailedServiceControllerConnect. The marker is then removed so that child processes do not
  // take themselves for the service.
  Error serviceDispatch(ServiceMain main) override {
    const char* env = std::getenv("KIV_GUARD_SERVICE");
    if (!env || std::strcmp(env, "1") != 0) return err::kFailedServiceControllerConnect;
    ::unsetenv("KIV_GUARD_SERVICE");
    // Controls arrive as signals: SIGTERM = stop, SIGINT = shutdown. Blocked here so every
    // thread inherits the mask and only the control thread receives them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // SIGUSR1 is not a control; it is there to wake the control thread once main has returned.
    sigaddset(&set, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::atomic<bool> done{false};
    std::thread control([&] {
      for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        if (done.load()) return;
        ControlHandler h;
        {
          std::lock_guard lk(mu_);
          // The handler is copied under the lock and called without it, because mu_ is not
          // recursive and the handler may call back into methods that take it.
          h = handler_;
        }
        // Handlers get the control numbers 1 for SIGTERM and 5 for SIGINT. A signal that arrives
        // before a handler is registered is dropped.
        if (h && (sig == SIGTERM || sig == SIGINT)) h(sig == SIGTERM ? 1 : 5);
      }
    });
    main();
    // done must be set before the signal is sent, since the thread checks it on waking and would
    // otherwise go back to waiting, leaving join stuck.
    done = true;
    ::pthread_kill(control.native_handle(), SIGUSR1);
    control.join();
    return 0;
  }
  Error serviceRegisterHandler(ControlHandler handler) override {
    std::lock_guard lk(mu_);
    handler_ = std::move(handler);
    return 0;
  }
  void serviceReportStatus(ServiceState state, bool acceptStop, Error exitCode) override {
    json j;
    j["state"] = static_cast<std::uint32_t>(state);
    j["exitCode"] = exitCode;
    // readStatus uses this pid to tell whether the service still lives, and serviceStop sends its
    // signal to it.
    j["pid"] = static_cast<long>(getpid());
    j["acceptsStop"] = acceptStop;
    writeFileAtomic(path("service-status.json"), j.dump());
  }

 private:
  // State behind one engine handle. txStore, pending and lock matter between begin and commit or
  // abort; dyn lasts until the handle is closed.
  struct Session {
    bool dynamic = false;
    bool inTx = false;
    json txStore;
    std::vector<FilterSpec> pending;  // dynamic filters added in the open transaction
    std::vector<FilterSpec> dyn;      // dynamic filters in force, owned by this handle
    std::unique_ptr<FileLock> lock;
  };
  struct Proc {
    std::uint32_t pid = 0;
    int pidfd = -1;
  };

  std::string path(const char* name) const { return root_ + "/" + name; }

  bool loadJson(const char* name, json& out) const {
    std::string text;
    if (!readFile(path(name), text)) return false;
    out = json::parse(text, nullptr, false);
    // Text that does not parse, or whose top level is not an object, counts as a failed load, so
    // callers can index by key.
    return !out.is_discarded() && out.is_object();
  }

  void readStatus(ServiceStatus& st, long& pid) const {
    st = {};
    json j;
    if (!loadJson("service-status.json", j)) return;
    st.state = static_cast<ServiceState>(j.value("state", 1u));
    st.exitCode = j.value("exitCode", 0u);
    pid = j.value("pid", 0L);
    // A process that crashed cannot update its own status. If the file claims a state other than
    // stopped but the pid is dead, the answer becomes stopped with kProcessAborted.
    if (st.state != ServiceState::Stopped && !pidAlive(pid)) st = {ServiceState::Stopped, err::kProcessAborted};
  }

  static bool running(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    // A pidfd becomes readable when its process ends, so a poll that times out at once with 0
    // means that it still runs.
    return ::poll(&p, 1, 0) == 0;
  }

  static bool waitFd(int fd, short events, int ms, PosixStopEvent& stop) {
    pollfd p[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
    int r;
    do r = ::poll(p, 2, ms);
    while (r < 0 && errno == EINTR);
    // True only if the wanted event came and no stop is pending. A timeout, a stop or a bare
    // hang-up gives false, so the server moves on to closing the client.
    return r > 0 && !p[1].revents && (p[0].revents & events);
  }

  Session* session(EngineHandle h) {
    auto it = sessions_.find(h);
    return it == sessions_.end() ? nullptr : &it->second;
  }

  // The store as last written, re-read only when the file changed (status requests look it up
  // eight times each).
  json loadStore() const {
    struct stat st{};
    // A missing file keeps the default stamp, whose size of -1 no real file has, so absent and
    // empty files are told apart. Each rewrite goes through rename and so brings in a new file,
    // which changes the stamp. Callers hold mu_, which guards the cache.
    Stamp now;
    if (::stat(path("filter-store.json").c_str(), &st) == 0)
      now = {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
    // The flag is needed for the first call: with no store file, now equals the untouched
    // storeStamp_, and a null storeCache_ would be returned.
    if (storeCached_ && now == storeStamp_) return storeCache_;
    json j;
    if (!loadJson("filter-store.json", j)) j = json::object();
    // Fills in missing keys so that callers can index provider, sublayer and filters without
    // checking. An absent or unreadable store thus acts as an empty one.
    if (!j.contains("provider")) j["provider"] = false;
    if (!j.contains("sublayer")) j["sublayer"] = false;
    if (!j.contains("filters") || !j["filters"].is_array()) j["filters"] = json::array();
    storeCache_ = j;
    storeStamp_ = now;
    storeCached_ = true;
    return j;
  }

  void beginLocked(Session& s) {
    // The lock comes before the load, so the copy being edited includes whatever the previous
    // holder committed. It is kept until commit or abort, and other processes wait for it
    // meanwhile, so transactions should be short.
    s.lock = std::make_unique<FileLock>(path("store.lock"), LOCK_EX);
    s.txStore = loadStore();
    s.pending.clear();
    s.inTx = true;
  }
  Error commitLocked(Session& s) {
    Error e = 0;
    // An unchanged store is not rewritten, as when a transaction adds dynamic filters alone. The
    // comparison and the write both happen with the store lock still in the session.
    if (s.txStore != loadStore() && !writeFileAtomic(path("filter-store.json"), s.txStore.dump(1))) e = fromErrno(errno);
    // Pending filters come into force only once the store is written, so a failed write leaves
    // neither half of the transaction applied.
    if (e == 0) s.dyn.insert(s.dyn.end(), s.pending.begin(), s.pending.end());
    s.pending.clear();
    s.inTx = false;
    s.lock.reset();
    if (e == 0) writeDumpLocked();
    return e;
  }
  void abortLocked(Session& s) {
    s.pending.clear();
    s.inTx = false;
    s.lock.reset();
  }

  Error addObject(EngineHandle h, const char* key) {
    std::lock_guard lk(mu_);
    auto* s = session(h);
    if (!s) return 6;
    bool own = !s->inTx;
    if (own) beginLocked(*s);
    // loadStore guarantees that the key exists. If the object is already there, a transaction of
    // our own is aborted, while a caller's transaction stays open and unchanged.
    Error e = s->txStore[key].get<bool>() ? err::kFwpAlreadyExists : 0;
    s->txStore[key] = true;
    if (own) {
      if (e == 0) e = commitLocked(*s);
      else abortLocked(*s);
    }
    return e;
  }

  // filters.json: the persistent store plus every live process's dynamic filters.
  void writeDumpLocked() {
    // Covers the whole read, merge and write below. Two processes doing this at once could
    // otherwise each write a dump lacking the other's dynamic filters.
    FileLock lock(path("dump.lock"), LOCK_EX);
    json out = json::array();
    const json store = loadStore();
    for (const auto& f : store["filters"]) out.push_back(f);
    std::string text;
    // Other processes' dynamic filters are known only from the previous dump, so they are carried
    // over from it, provided their owner still runs.
    if (readFile(path("filters.json"), text)) {
      json old = json::parse(text, nullptr, false);
      if (old.is_array())
        for (const auto& f : old)
          if (f.is_object() && f.value("kind", "") == "dynamic") {
            long pid = f.value("pid", 0L);
            // This process's old entries are skipped because they are added afresh from sessions_
            // below; keeping them would produce duplicates and bring back filters of closed
            // sessions.
            if (pid != getpid() && pidAlive(pid)) out.push_back(f);
          }
    }
    for (const auto& [id, s] : sessions_)
      for (const auto& f : s.dyn) out.push_back(filterJson(f));
    // Orders the dump by filter number. The sort is stable, so entries with equal numbers keep the
    // order they were gathered in: store first, then other processes, then this one.
    std::stable_sort(out.begin(), out.end(),
                     [](const json& a, const json& b) { return a.value("number", 0u) < b.value("number", 0u); });
    writeFileAtomic(path("filters.json"), out.dump(1));
  }

  void refreshInterfacesLocked() {
    struct stat st{};
    if (::stat(path("interfaces.json").c_str(), &st) != 0) {
      ifCache_.clear();
      // Resetting the stamp together with the cache makes a file that appears later count as
      // changed, so it is read.
      ifStamp_ = {};
      return;
    }
    Stamp now{st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
    if (now == ifStamp_) return;
    std::string text;
    ifCache_ = readFile(path("interfaces.json"), text) ? parseInterfaces(text) : std::vector<IfEntry>{};
    ifStamp_ = now;
  }

  // Identifies one version of a file by inode, modification time and size, to decide whether a
  // cached parse is still valid.
  struct Stamp {
    ino_t ino = 0;
    time_t sec = 0;
    long nsec = 0;
    off_t size = -1;
    bool operator==(const Stamp&) const = default;
  };

  mutable json storeCache_;
  mutable Stamp storeStamp_;
  mutable bool storeCached_ = false;
  std::string root_;
  // Guards the sessions, processes, handle counter, control handler and store cache. It is not
  // recursive: helpers ending in Locked, and session() and loadStore(), expect it to be held
  // already.
  std::mutex mu_;
  std::uintptr_t nextId_ = 0;
  std::map<EngineHandle, Session> sessions_;
  std::map<ProcessHandle, Proc> processes_;
  ControlHandler handler_;
  // Separate from mu_, so interface lookups do not have to wait while a filter call holds mu_ and
  // waits for a file lock. refreshInterfacesLocked expects this one.
  std::mutex ifMu_;
  std::vector<IfEntry> ifCache_;
  Stamp ifStamp_;
  std::thread watcher_;
  // Open while a watcher thread exists. Writing to it is how unwatchInterfaces ends that thread's
  // endless poll.
  int watchStop_ = -1;
};

}  // namespace

std::unique_ptr<Platform> createPlatform() { return std::make_unique<PosixPlatform>(); }

}  // namespace kiv::guard
