// Interfaces from interfaces.json in the state directory; any change of it becomes change
// notifications (inotify). There is no routing table: no route notifications.
#include "platform/posix/posix_common.h"

#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv::guard::posix {

namespace {

struct IfEntry {
  std::string alias;
  std::uint64_t luid = 0;
  std::uint32_t type = 0;
  bool up = false;
  bool operator==(const IfEntry&) const = default;
};

std::vector<IfEntry> parseInterfaces(const std::string& text) {
  std::vector<IfEntry> out;
  json j = json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& o : j) {
    if (!o.is_object()) continue;
    IfEntry e;
    if (o.contains("alias") && o["alias"].is_string()) e.alias = o["alias"].get<std::string>();
    if (o.contains("luid") && o["luid"].is_number_integer()) e.luid = o["luid"].get<std::uint64_t>();
    if (o.contains("type") && o["type"].is_number_integer()) e.type = o["type"].get<std::uint32_t>();
    if (o.contains("up") && o["up"].is_boolean()) e.up = o["up"].get<bool>();
    out.push_back(std::move(e));
  }
  return out;
}

class PosixInterfaces : public Interfaces {
 public:
  ~PosixInterfaces() override { unwatchInterfaces(); }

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
    unwatchInterfaces();
    int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0) return fromErrno(errno);
    if (::inotify_add_watch(in, root_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_CREATE) < 0) {
      Error e = fromErrno(errno);
      ::close(in);
      return e;
    }
    watchStop_ = ::eventfd(0, EFD_CLOEXEC);
    std::string text;
    auto last = readFile(path("interfaces.json"), text) ? parseInterfaces(text) : std::vector<IfEntry>{};
    watcher_ = std::thread([this, in, cb = std::move(cb), last]() mutable {
      alignas(inotify_event) char buf[4096];
      for (;;) {
        pollfd p[2] = {{in, POLLIN, 0}, {watchStop_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[1].revents) break;
        bool relevant = false;
        ssize_t n;
        while ((n = ::read(in, buf, sizeof buf)) > 0) {
          for (char* q = buf; q < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(q);
            if (ev->len && std::strcmp(ev->name, "interfaces.json") == 0) relevant = true;
            q += sizeof(inotify_event) + ev->len;
          }
        }
        if (!relevant) continue;
        std::string t;
        auto now = readFile(path("interfaces.json"), t) ? parseInterfaces(t) : std::vector<IfEntry>{};
        std::vector<std::uint64_t> changed;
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
    watcher_.join();
    ::close(watchStop_);
    watchStop_ = -1;
  }
  // The stand-in has no routing table: no route notifications are produced.
  Error watchRoutes(ChangeCallback) override { return 0; }
  void unwatchRoutes() override {}

 private:
  std::string path(const char* name) const { return statePath(root_, name); }

  void refreshInterfacesLocked() {
    struct stat st{};
    if (::stat(path("interfaces.json").c_str(), &st) != 0) {
      ifCache_.clear();
      ifStamp_ = {};
      return;
    }
    Stamp now{st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
    if (now == ifStamp_) return;
    std::string text;
    ifCache_ = readFile(path("interfaces.json"), text) ? parseInterfaces(text) : std::vector<IfEntry>{};
    ifStamp_ = now;
  }

  std::string root_ = stateRoot();
  std::mutex ifMu_;
  std::vector<IfEntry> ifCache_;
  Stamp ifStamp_;
  std::thread watcher_;
  int watchStop_ = -1;
};

}  // namespace

std::unique_ptr<Interfaces> createInterfaces() { return std::make_unique<PosixInterfaces>(); }

}  // namespace kiv::guard::posix
