// The filter engine: persistent and boot-time objects in filter-store.json, written atomically
// per committed transaction; dynamic sessions in this process's memory; filters.json, the table
// in force, for tests.
#include "platform/posix/posix_common.h"

#include <sys/file.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace kiv::guard::posix {

namespace {

const char* kLayerNames[] = {"ALE_AUTH_CONNECT_V4",     "ALE_AUTH_CONNECT_V6",     "ALE_AUTH_RECV_ACCEPT_V4",
                             "ALE_AUTH_RECV_ACCEPT_V6", "OUTBOUND_IPPACKET_V4",    "OUTBOUND_IPPACKET_V6",
                             "INBOUND_IPPACKET_V4",     "INBOUND_IPPACKET_V6"};

json conditionJson(const FilterCondition& c) {
  static const char* fields[] = {"flags", "protocol", "local-port", "remote-port", "remote-address", "app-id",
                                 "local-interface"};
  json j;
  j["field"] = fields[static_cast<int>(c.field)];
  if (c.flagsAllSet) j["match"] = "flags-all-set";
  using V = FilterCondition::Value;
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
    case V::Blob: j["value"] = std::string(c.blob.begin(), c.blob.end()); break;
  }
  return j;
}

json filterJson(const FilterSpec& f) {
  json j;
  j["number"] = f.number;
  j["layer"] = f.layer;
  j["layerName"] = kLayerNames[f.layer & 7];
  j["action"] = f.permit ? "permit" : "block";
  j["weight"] = f.weight;
  j["kind"] = f.kind == FilterKind::Persistent ? "persistent" : f.kind == FilterKind::BootTime ? "boot-time" : "dynamic";
  if (f.kind == FilterKind::Dynamic) j["pid"] = static_cast<long>(getpid());
  json conds = json::array();
  for (const auto& c : f.conditions) conds.push_back(conditionJson(c));
  j["conditions"] = conds;
  return j;
}

bool isBootTime(const json& f) { return f.value("kind", "") == "boot-time"; }

class PosixFilterEngine : public FilterEngine {
 public:
  Error open(bool dynamic, EngineHandle& out) override {
    std::lock_guard lk(mu_);
    EngineHandle id = ++nextId_;
    sessions_[id].dynamic = dynamic;
    out = id;
    writeDumpLocked();  // drops entries of processes that no longer run
    return 0;
  }
  void close(EngineHandle h) override {
    if (h == 0) return;
    std::lock_guard lk(mu_);
    auto it = sessions_.find(h);
    if (it == sessions_.end()) return;
    bool hadFilters = !it->second.dyn.empty();
    it->second.lock.reset();
    sessions_.erase(it);
    if (hadFilters) writeDumpLocked();
  }
  Error addProvider(EngineHandle h) override { return addObject(h, "provider"); }
  Error addSublayer(EngineHandle h) override { return addObject(h, "sublayer"); }

  Error getFilter(EngineHandle h, std::uint32_t number, FilterInfo& out) override {
    std::lock_guard lk(mu_);
    auto* s = session(h);
    if (!s) return 6;  // ERROR_INVALID_HANDLE
    const json& store = s->inTx ? s->txStore : loadStore();
    for (const auto& f : store["filters"]) {
      if (f.value("number", 0u) != number) continue;
      // A running Windows filter engine does not answer for boot-time filters by key.
      if (isBootTime(f)) break;
      out.block = f.value("action", "") == "block";
      out.persistent = f.value("kind", "") == "persistent";
      out.bootTime = f.value("kind", "") == "boot-time";
      return 0;
    }
    for (auto& [id, other] : sessions_)
      for (const auto& f : other.dyn)
        if (f.number == number) {
          out = FilterInfo{!f.permit, false, false};
          return 0;
        }
    return err::kFwpFilterNotFound;
  }

  // As the Windows filter engine enumerates: only the flags it knows, not both boot-time ones,
  // and boot-time filters only when a boot-time flag asks for them.
  Error enumFilters(EngineHandle h, std::uint32_t flags, std::vector<FilterEntry>& out) override {
    using namespace enum_flags;
    std::lock_guard lk(mu_);
    auto* s = session(h);
    if (!s) return 6;
    out.clear();
    constexpr std::uint32_t known = kBestTerminatingMatch | kSorted | kBootTimeOnly | kIncludeBootTime | kIncludeDisabled;
    if ((flags & ~known) != 0 || (flags & kBootTimeOnly && flags & kIncludeBootTime)) return err::kInvalidParameter;
    const json& store = s->inTx ? s->txStore : loadStore();
    for (const auto& f : store["filters"]) {
      const bool boot = isBootTime(f);
      if (boot ? !(flags & (kBootTimeOnly | kIncludeBootTime)) : (flags & kBootTimeOnly) != 0) continue;
      const std::uint32_t n = f.value("number", 0u);
      const int layer = f.value("layer", -1);
      if (n < 100 || n > 199 || layer < 4 || layer > 7) continue;
      out.push_back(FilterEntry{n, FilterInfo{f.value("action", "") == "block", !boot, boot}, f.value("id", 0ull)});
    }
    return 0;
  }

  Error deleteFilterById(EngineHandle h, std::uint64_t id) override {
    std::lock_guard lk(mu_);
    auto* s = session(h);
    if (!s) return 6;
    bool own = !s->inTx;
    if (own) beginLocked(*s);
    auto& filters = s->txStore["filters"];
    Error e = err::kFwpFilterNotFound;
    for (auto it = filters.begin(); it != filters.end(); ++it) {
      if (id != 0 && it->value("id", 0ull) == id) {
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

  Error deleteFilter(EngineHandle h, std::uint32_t number) override {
    std::lock_guard lk(mu_);
    auto* s = session(h);
    if (!s) return 6;
    bool own = !s->inTx;
    if (own) beginLocked(*s);
    auto& filters = s->txStore["filters"];
    Error e = err::kFwpFilterNotFound;
    for (auto it = filters.begin(); it != filters.end(); ++it) {
      if (it->value("number", 0u) == number) {
        if (isBootTime(*it)) break;  // nor deletes them by key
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

  Error addFilter(EngineHandle h, const FilterSpec& spec) override {
    std::lock_guard lk(mu_);
    auto* s = session(h);
    if (!s) return 6;
    if (spec.layer < 0 || spec.layer > 7) return err::kInvalidParameter;
    bool own = !s->inTx;
    if (own) beginLocked(*s);
    Error e = 0;
    for (const auto& f : s->txStore["filters"])
      if (f.value("number", 0u) == spec.number) e = err::kFwpAlreadyExists;
    for (const auto& f : s->pending)
      if (f.number == spec.number) e = err::kFwpAlreadyExists;
    if (e == 0) {
      if (spec.kind == FilterKind::Dynamic) {
        if (!s->dynamic) e = err::kInvalidParameter;
        else s->pending.push_back(spec);
      } else {
        json f = filterJson(spec);
        const std::uint64_t id = s->txStore.value("nextId", 1ull);
        f["id"] = id;
        s->txStore["nextId"] = id + 1;
        s->txStore["filters"].push_back(std::move(f));
      }
    }
    if (own) {
      if (e == 0) e = commitLocked(*s);
      else abortLocked(*s);
    }
    return e;
  }

  Error begin(EngineHandle h) override {
    std::lock_guard lk(mu_);
    auto* s = session(h);
    if (!s) return 6;
    if (s->inTx) return 0x8032000Du;  // FWP_E_TXN_IN_PROGRESS
    beginLocked(*s);
    return 0;
  }
  Error commit(EngineHandle h) override {
    std::lock_guard lk(mu_);
    auto* s = session(h);
    if (!s) return 6;
    if (!s->inTx) return 0x8032000Cu;  // FWP_E_NO_TXN_IN_PROGRESS
    return commitLocked(*s);
  }
  Error abort(EngineHandle h) override {
    std::lock_guard lk(mu_);
    auto* s = session(h);
    if (!s) return 6;
    if (!s->inTx) return 0x8032000Cu;
    abortLocked(*s);
    return 0;
  }
  Error appId(const std::string& p, std::vector<std::uint8_t>& out) override {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return fromErrno(errno);
    out.assign(p.begin(), p.end());
    return 0;
  }

 private:
  struct Session {
    bool dynamic = false;
    bool inTx = false;
    json txStore;
    std::vector<FilterSpec> pending;  // dynamic filters added in the open transaction
    std::vector<FilterSpec> dyn;      // dynamic filters in force, owned by this handle
    std::unique_ptr<FileLock> lock;
  };

  std::string path(const char* name) const { return statePath(root_, name); }
  bool loadJson(const char* name, json& out) const { return loadJsonObject(path(name), out); }

  Session* session(EngineHandle h) {
    auto it = sessions_.find(h);
    return it == sessions_.end() ? nullptr : &it->second;
  }

  // The store as last written, re-read only when the file changed (status requests look it up
  // eight times each). The reference lasts until the next call.
  const json& loadStore() const {
    struct stat st{};
    Stamp now;
    if (::stat(path("filter-store.json").c_str(), &st) == 0)
      now = {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
    if (storeCached_ && now == storeStamp_) return storeCache_;
    json j;
    if (!loadJson("filter-store.json", j)) j = json::object();
    if (!j.contains("provider")) j["provider"] = false;
    if (!j.contains("sublayer")) j["sublayer"] = false;
    if (!j.contains("filters") || !j["filters"].is_array()) j["filters"] = json::array();
    storeCache_ = std::move(j);
    storeStamp_ = now;
    storeCached_ = true;
    return storeCache_;
  }

  void beginLocked(Session& s) {
    s.lock = std::make_unique<FileLock>(path("store.lock"), LOCK_EX);
    s.txStore = loadStore();
    s.pending.clear();
    s.inTx = true;
  }
  Error commitLocked(Session& s) {
    Error e = 0;
    if (s.txStore != loadStore() && !writeFileAtomic(path("filter-store.json"), s.txStore.dump(1))) e = fromErrno(errno);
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
    Error e = s->txStore[key].get<bool>() ? err::kFwpAlreadyExists : 0;
    s->txStore[key] = true;
    if (own) {
      if (e == 0) e = commitLocked(*s);
      else abortLocked(*s);
    }
    return e;
  }

  // filters.json: the persistent store plus every live process's dynamic filters. The other
  // processes' entries are read again only when someone else wrote the file since this process
  // did, and an unchanged table is not written again: sessions open, commit and close several
  // times per request.
  void writeDumpLocked() {
    FileLock lock(path("dump.lock"), LOCK_EX);
    const std::string dumpPath = path("filters.json");
    struct stat st{};
    const bool exists = ::stat(dumpPath.c_str(), &st) == 0;
    if (!exists || !(Stamp::of(st) == dumpStamp_)) {
      foreignDynamic_ = json::array();
      std::string text;
      if (exists && readFile(dumpPath, text)) {
        json old = json::parse(text, nullptr, false);
        if (old.is_array())
          for (auto& f : old)
            if (f.is_object() && f.value("kind", "") == "dynamic" && f.value("pid", 0L) != getpid())
              foreignDynamic_.push_back(std::move(f));
      }
      dumpText_.clear();
    }
    json out = json::array();
    for (const auto& f : loadStore()["filters"]) out.push_back(f);
    for (const auto& f : foreignDynamic_)
      if (pidAlive(f.value("pid", 0L))) out.push_back(f);
    for (const auto& [id, s] : sessions_)
      for (const auto& f : s.dyn) out.push_back(filterJson(f));
    std::stable_sort(out.begin(), out.end(),
                     [](const json& a, const json& b) { return a.value("number", 0u) < b.value("number", 0u); });
    std::string text = out.dump(1);
    if (text == dumpText_) return;
    if (!writeFileAtomic(dumpPath, text)) {
      dumpText_.clear();
      dumpStamp_ = {};
      return;
    }
    dumpText_ = std::move(text);
    dumpStamp_ = ::stat(dumpPath.c_str(), &st) == 0 ? Stamp::of(st) : Stamp{};
  }

  mutable json storeCache_;
  mutable Stamp storeStamp_;
  mutable bool storeCached_ = false;
  json foreignDynamic_ = json::array();  // other processes' dynamic filters, as last read
  std::string dumpText_;                 // filters.json as this process last wrote it
  Stamp dumpStamp_;
  std::string root_ = stateRoot();
  std::mutex mu_;
  std::uintptr_t nextId_ = 0;
  std::map<EngineHandle, Session> sessions_;
};

}  // namespace

std::unique_ptr<FilterEngine> createFilterEngine() { return std::make_unique<PosixFilterEngine>(); }

}  // namespace kiv::guard::posix
