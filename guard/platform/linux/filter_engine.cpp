// The filter engine in nftables: one table `inet kivguard`, each filter one rule whose comment
// carries its number, kind and (for dynamic filters) the session that owns it; one atomic batch
// per committed transaction. Rules live in chains by weight (session permits, persistent
// permits, blocks) so that order does what the weights do on Windows. Dynamic sessions end
// with their handle, or with this process through a reaper child. See guard/README.md.
#include <nftables/libnftables.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/linux/linux_common.h"
#include "platform/linux/nft_reaper.h"
#include "platform/linux/nft_rules.h"
#include "platform/posix/posix_common.h"

namespace kiv::guard::lnx {

namespace {

using posix::json;

class NftFilterEngine : public FilterEngine {
 public:
  ~NftFilterEngine() override {
    if (ctx_) nft_ctx_free(ctx_);
  }

  Error open(bool dynamic, EngineHandle& out) override {
    std::lock_guard lk(mu_);
    // Made on first use: the relay shares this platform and never needs it.
    if (!ctx_ && (ctx_ = nft_ctx_new(NFT_CTX_DEFAULT)) != nullptr) {
      nft_ctx_buffer_output(ctx_);
      nft_ctx_buffer_error(ctx_);
    }
    if (!ctx_) return err::kGenFailure;
    if (dynamic && !startReaperLocked()) return err::kGenFailure;
    EngineHandle id = ++nextId_;
    sessions_[id].dynamic = dynamic;
    out = id;
    return 0;
  }

  void close(EngineHandle h) override {
    if (h == 0) return;
    std::lock_guard lk(mu_);
    auto it = sessions_.find(h);
    if (it == sessions_.end()) return;
    // Closing a handle aborts its open transaction (and frees the lock the batch below takes).
    if (it->second.inTx) endTx(it->second);
    if (it->second.ownsRules) {
      // The session's rules go in one batch, by the handles noted at commit: no listing, which
      // would name interfaces and so wait for one that is being removed. A table already gone
      // has nothing of them left.
      posix::FileLock lock(lockPath(), LOCK_EX);
      std::string script;
      for (const auto& r : it->second.owned) script += deleteRule(r);
      if (script.empty() || runLocked(script, false) != 0) {
        View v;
        if (listLocked(v, true) == 0) {
          const std::string tag = sessionTag(h);
          script.clear();
          for (const auto& r : v.rules)
            if (r.kind == FilterKind::Dynamic && r.session == tag) script += deleteRule(r);
          if (!script.empty()) runLocked(script);
        }
      }
    }
    sessions_.erase(it);
  }

  // The table is made with the first filter and removed with the last, so nothing of ours
  // stays in the ruleset once every filter is gone: provider and sublayer have no object here.
  Error addProvider(EngineHandle h) override { return valid(h); }
  Error addSublayer(EngineHandle h) override { return valid(h); }

  Error getFilter(EngineHandle h, std::uint32_t number, FilterInfo& out) override {
    std::lock_guard lk(mu_);
    auto* s = session(h);
    if (!s) return 6;  // ERROR_INVALID_HANDLE
    View fresh;
    if (!s->inTx) {
      if (Error e = listLocked(fresh, false)) return e;
    }
    const View& v = s->inTx ? s->tx : fresh;
    // Filters that no hook reaches any more are not in force.
    if (!s->inTx && v.table && !v.intact) return err::kInvalidData;
    for (const auto& r : v.rules)
      if (r.number == number) {
        out = FilterInfo{r.block, r.kind == FilterKind::Persistent, r.kind == FilterKind::BootTime};
        return 0;
      }
    return err::kFwpFilterNotFound;
  }

  // nftables has no boot-time objects apart: the recorded ones are found by key as well, and
  // a filter's id is its number.
  Error enumFilters(EngineHandle h, std::uint32_t flags, std::vector<FilterEntry>& out) override {
    using namespace enum_flags;
    out.clear();
    constexpr std::uint32_t known = kBestTerminatingMatch | kSorted | kBootTimeOnly | kIncludeBootTime | kIncludeDisabled;
    if ((flags & ~known) != 0 || (flags & kBootTimeOnly && flags & kIncludeBootTime)) return err::kInvalidParameter;
    for (std::uint32_t n = 100; n <= 199; ++n) {
      FilterInfo info;
      Error e = getFilter(h, n, info);
      if (e == err::kFwpFilterNotFound) continue;
      if (e != 0) return e;
      if (info.bootTime ? !(flags & (kBootTimeOnly | kIncludeBootTime)) : (flags & kBootTimeOnly) != 0) continue;
      out.push_back(FilterEntry{n, info, n});
    }
    return 0;
  }
  Error deleteFilterById(EngineHandle h, std::uint64_t id) override {
    return id >= 100 && id <= 199 ? deleteFilter(h, static_cast<std::uint32_t>(id)) : err::kFwpFilterNotFound;
  }

  Error deleteFilter(EngineHandle h, std::uint32_t number) override {
    std::lock_guard lk(mu_);
    auto* s = session(h);
    if (!s) return 6;
    const bool own = !s->inTx;
    if (own) {
      if (Error e = beginLocked(*s)) return e;
    }
    Error e = err::kFwpFilterNotFound;
    for (auto it = s->tx.rules.begin(); it != s->tx.rules.end(); ++it) {
      if (it->number != number) continue;
      if (it->handle != 0) s->deletes.push_back(*it);
      else std::erase_if(s->adds, [&](const Add& a) { return a.rule.number == number; });
      s->tx.rules.erase(it);
      e = 0;
      break;
    }
    return own ? finishOwn(h, *s, e) : e;
  }

  Error addFilter(EngineHandle h, const FilterSpec& spec) override {
    std::lock_guard lk(mu_);
    auto* s = session(h);
    if (!s) return 6;
    if (spec.layer < 0 || spec.layer > 7) return err::kInvalidParameter;
    const bool own = !s->inTx;
    if (own) {
      if (Error e = beginLocked(*s)) return e;
    }
    Error e = 0;
    std::string match;
    for (const auto& r : s->tx.rules)
      if (r.number == spec.number) e = err::kFwpAlreadyExists;
    if (e == 0 && spec.kind == FilterKind::Dynamic && !s->dynamic) e = err::kInvalidParameter;
    if (e == 0 && !ruleFor(spec, match)) e = err::kInvalidParameter;
    if (e == 0) {
      Rule r{spec.number, !spec.permit, spec.kind, spec.kind == FilterKind::Dynamic ? sessionTag(h) : "",
             chainFor(spec), 0};
      s->adds.push_back({r, match});
      s->tx.rules.push_back(r);
    }
    return own ? finishOwn(h, *s, e) : e;
  }

  Error begin(EngineHandle h) override {
    std::lock_guard lk(mu_);
    auto* s = session(h);
    if (!s) return 6;
    if (s->inTx) return 0x8032000Du;  // FWP_E_TXN_IN_PROGRESS
    return beginLocked(*s);
  }
  Error commit(EngineHandle h) override {
    std::lock_guard lk(mu_);
    auto* s = session(h);
    if (!s) return 6;
    if (!s->inTx) return 0x8032000Cu;  // FWP_E_NO_TXN_IN_PROGRESS
    return commitLocked(h, *s);
  }
  Error abort(EngineHandle h) override {
    std::lock_guard lk(mu_);
    auto* s = session(h);
    if (!s) return 6;
    if (!s->inTx) return 0x8032000Cu;
    endTx(*s);
    return 0;
  }

  // The engine's identity is the group its installed executable runs under (set-group-ID):
  // only an executable that root owns, nobody else may write and a set-group-ID exec honours.
  Error appId(const std::string& path, std::vector<std::uint8_t>& out) override {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return posix::fromErrno(errno);
    struct statvfs fs{};
    if (::statvfs(path.c_str(), &fs) != 0) return posix::fromErrno(errno);
    if (!S_ISREG(st.st_mode) || !(st.st_mode & S_ISGID) || st.st_gid == 0 || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) || (fs.f_flag & ST_NOSUID))
      return err::kAccessDenied;
    const std::uint32_t gid = st.st_gid;
    out.resize(4);
    std::memcpy(out.data(), &gid, 4);
    return 0;
  }

 private:
  struct Add {
    Rule rule;
    std::string match;
  };
  struct Session {
    bool dynamic = false;
    bool inTx = false;
    bool ownsRules = false;
    std::vector<Rule> owned;  // this session's rules in the kernel, with their handles
    bool tableAtBegin = false;
    bool intactAtBegin = false;
    View tx;  // the table as it will be after commit
    std::vector<Add> adds;
    std::vector<Rule> deletes;
    std::unique_ptr<posix::FileLock> lock;
  };

  static std::string lockPath() { return posix::statePath(posix::stateRoot(), "nft.lock"); }
  static std::string sessionTag(EngineHandle h) { return std::to_string(::getpid()) + "." + std::to_string(h); }

  Session* session(EngineHandle h) {
    auto it = sessions_.find(h);
    return it == sessions_.end() ? nullptr : &it->second;
  }
  Error valid(EngineHandle h) {
    std::lock_guard lk(mu_);
    return session(h) ? 0 : 6;
  }

  Error finishOwn(EngineHandle h, Session& s, Error e) {
    if (e != 0) {
      endTx(s);
      return e;
    }
    return commitLocked(h, s);
  }

  Error beginLocked(Session& s) {
    s.lock = std::make_unique<posix::FileLock>(lockPath(), LOCK_EX);
    View v;
    if (Error e = listLocked(v, true)) {
      s.lock.reset();
      return e;
    }
    s.tx = std::move(v);
    s.tableAtBegin = s.tx.table;
    s.intactAtBegin = s.tx.intact;
    s.adds.clear();
    s.deletes.clear();
    s.inTx = true;
    return 0;
  }
  void endTx(Session& s) {
    s.adds.clear();
    s.deletes.clear();
    s.tx = {};
    s.inTx = false;
    s.lock.reset();
  }

  Error commitLocked(EngineHandle h, Session& s) {
    bool anyStatic = false, staticChanged = false;
    for (const auto& r : s.tx.rules) anyStatic = anyStatic || r.kind != FilterKind::Dynamic;
    for (const auto& r : s.deletes) staticChanged = staticChanged || r.kind != FilterKind::Dynamic;
    for (const auto& a : s.adds) staticChanged = staticChanged || a.rule.kind != FilterKind::Dynamic;
    const std::string t = std::string("inet ") + kTable;
    std::string script;
    // Permits without a single block are no kill switch: the table goes with the last block.
    if (s.tx.rules.empty() || (!anyStatic && staticChanged)) {
      if (s.tableAtBegin) script = "delete table " + t + "\n";
    } else {
      // A table whose base chains were altered is made anew: only what this change adds is kept.
      if (s.tableAtBegin && !s.intactAtBegin) script = "delete table " + t + "\n" + skeleton();
      else if (!s.tableAtBegin) script = skeleton();
      else
        for (const auto& r : s.deletes) script += deleteRule(r);
      for (const auto& a : s.adds) {
        const Rule& r = a.rule;
        std::string comment = "kiv " + std::to_string(r.number) + (r.block ? " block " : " permit ") + kindName(r.kind);
        if (!r.session.empty()) comment += " " + r.session;
        script += "add rule " + t + " " + r.chain + " " + a.match + " comment \"" + comment + "\"\n";
      }
    }
    Error e = script.empty() ? 0 : runLocked(script);
    if (e == 0) {
      bool added = false;
      for (const auto& a : s.adds) added = added || a.rule.kind == FilterKind::Dynamic;
      s.ownsRules = s.ownsRules || added;
      View now;
      if ((added || !s.deletes.empty()) && listLocked(now, true) == 0) {
        const std::string tag = sessionTag(h);
        s.owned.clear();
        for (const auto& r : now.rules)
          if (r.kind == FilterKind::Dynamic && r.session == tag) s.owned.push_back(r);
      }
      // No block left, no boot file: also when the table was already gone before this change.
      if (!anyStatic) ::unlink(kBootFile);
      else if (staticChanged) writeBootFileLocked();
    }
    endTx(s);
    return e;
  }

  Error runLocked(const std::string& script, bool complain = true) {
    cacheAt_ = 0;
    nft_ctx_output_set_flags(ctx_, 0);
    if (nft_run_cmd_from_buffer(ctx_, script.c_str()) != 0) {
      const char* why = nft_ctx_get_error_buffer(ctx_);
      if (complain) std::fprintf(stderr, "kiv-guard: nftables refused a batch: %s\n", why ? why : "");
      return err::kGenFailure;
    }
    return 0;
  }

  static std::uint64_t nowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
  }

  // The table as the kernel has it. A status request looks up eight filters at once: a
  // listing younger than 50 ms serves them all (never inside a transaction).
  Error listLocked(View& out, bool fresh) {
    const std::uint64_t now = nowMs();
    if (!fresh && cacheAt_ != 0 && now - cacheAt_ < 50) {
      out = cache_;
      return 0;
    }
    nft_ctx_output_set_flags(ctx_, NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE);
    const std::string cmd = std::string("list table inet ") + kTable;
    const int rc = nft_run_cmd_from_buffer(ctx_, cmd.c_str());
    const char* text = nft_ctx_get_output_buffer(ctx_);
    const char* why = nft_ctx_get_error_buffer(ctx_);
    out = {};
    if (rc != 0) {
      if (why && std::strstr(why, "No such file or directory")) return cacheLocked(out, now);
      return err::kGenFailure;
    }
    json j = json::parse(text ? text : "", nullptr, false);
    if (!j.is_object() || !j.contains("nftables") || !j["nftables"].is_array()) return err::kGenFailure;
    // The jumps of each base chain, in order, and whether both chains hook where they should.
    std::map<std::string, std::vector<std::string>> jumps;
    int hooked = 0;
    try {
      for (const auto& item : j["nftables"]) {
        if (!item.is_object()) continue;
        if (item.contains("table")) out.table = true;
        if (item.contains("chain") && item["chain"].is_object()) {
          const auto& c = item["chain"];
          const std::string name = c.value("name", "");
          if ((name == "output" || name == "input") && c.value("hook", "") == name && c.value("policy", "") == "accept")
            ++hooked;
        }
        if (item.contains("rule") && item["rule"].is_object()) {
          const auto& r = item["rule"];
          const std::string chain = r.value("chain", "");
          if ((chain == "output" || chain == "input") && r.contains("expr") && r["expr"].is_array())
            for (const auto& x : r["expr"])
              if (x.is_object() && x.contains("jump") && x["jump"].is_object())
                jumps[chain].push_back(x["jump"].value("target", ""));
        }
        if (!item.contains("rule") || !item["rule"].is_object()) continue;
        const auto& r = item["rule"];
        Rule rule;
        if (!r.contains("comment") || !r["comment"].is_string() || !parseComment(r["comment"].get<std::string>(), rule))
          continue;
        rule.chain = r.value("chain", "");
        rule.handle = r.value("handle", std::uint64_t{0});
        if (rule.handle != 0) out.rules.push_back(std::move(rule));
      }
    } catch (const json::exception&) {  // a member of another type than nft writes
      out = {};
      return err::kGenFailure;
    }
    out.intact = hooked == 2 && jumps["output"] == std::vector<std::string>{"session_out", "permit_out", "block_out"} &&
                 jumps["input"] == std::vector<std::string>{"session_in", "permit_in", "block_in"};
    return cacheLocked(out, now);
  }
  Error cacheLocked(const View& v, std::uint64_t now) {
    cache_ = v;
    cacheAt_ = now;
    return 0;
  }

  // The persistent and boot-time filters as the file the boot unit loads; none, no file.
  void writeBootFileLocked() {
    nft_ctx_output_set_flags(ctx_, 0);
    const std::string cmd = std::string("list table inet ") + kTable;
    if (nft_run_cmd_from_buffer(ctx_, cmd.c_str()) != 0) {
      ::unlink(kBootFile);
      return;
    }
    const char* text = nft_ctx_get_output_buffer(ctx_);
    std::istringstream in(text ? text : "");
    // Creating then deleting makes the load the same whether or not the table exists.
    std::string file = std::string("table inet ") + kTable + "\ndelete table inet " + kTable + "\n";
    for (std::string line; std::getline(in, line);)
      if (line.find(" dynamic ") == std::string::npos || line.find("comment \"kiv ") == std::string::npos)
        file += line + "\n";
    ::mkdir(kBootDir, 0700);
    if (!posix::writeFileAtomic(kBootFile, file))
      std::fprintf(stderr, "kiv-guard: cannot write %s: %s\n", kBootFile, std::strerror(errno));
  }

  // Dynamic filters end with the process that made them (nft_reaper.h).
  bool startReaperLocked() {
    if (reaperFd_ >= 0) return true;
    // Only the service that owns the pipe makes sessions: whatever a session chain holds now
    // is left over from a guard whose reaper was killed with it.
    {
      posix::FileLock lock(lockPath(), LOCK_EX);
      View v;
      if (listLocked(v, true) == 0 && v.table) {
        const std::string t = std::string("inet ") + kTable;
        runLocked("flush chain " + t + " session_out\nflush chain " + t + " session_in\n");
      }
    }
    reaperFd_ = startSessionReaper();  // held until this process ends
    return reaperFd_ >= 0;
  }

  nft_ctx* ctx_ = nullptr;
  std::mutex mu_;
  std::uintptr_t nextId_ = 0;
  std::map<EngineHandle, Session> sessions_;
  View cache_;
  std::uint64_t cacheAt_ = 0;
  int reaperFd_ = -1;
};


}  // namespace

std::unique_ptr<FilterEngine> createFilterEngine() { return std::make_unique<NftFilterEngine>(); }

}  // namespace kiv::guard::lnx
