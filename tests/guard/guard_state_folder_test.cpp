// The stand-in's state folder: atomic writes that no link can take, and a folder that cannot be
// made is said before anything runs.
#include <atomic>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "guard_core.h"
#include "guard_test_util.h"
#include "platform/posix/posix_common.h"

using namespace guardtest;
using namespace kiv::guard;

// A state file is written to a new temporary file that no link can stand in for, then renamed:
// a link planted at the temporary name (or a stale file there) never takes the data.
TEST(GuardStandInState, AtomicWritesNeverFollowALink) {
  const std::string dir = makeTempDir("state");
  const std::string victim = dir + "/victim";
  writeAtomic(victim, "root's own file\n");
  const std::string path = dir + "/service.json";
  const std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." +
                          std::to_string(static_cast<unsigned long>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0);
  ASSERT_TRUE(kiv::guard::posix::writeFileAtomic(path, "{\"state\": 1}"));
  EXPECT_EQ(readText(victim), "root's own file\n");
  EXPECT_EQ(readText(path), "{\"state\": 1}");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The state file itself as a link: replaced, not written through.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_TRUE(kiv::guard::posix::writeFileAtomic(path, "{\"state\": 2}"));
  EXPECT_EQ(readText(victim), "root's own file\n");
  fs::remove_all(dir);
}

// A state folder that cannot be made, or is a link, is said and nothing runs.
TEST(GuardStandInState, AFolderThatCannotBeMadeIsReported) {
  const std::string dir = makeTempDir("nofolder");
  const char* before = std::getenv("KIV_GUARD_ROOT");
  const std::string saved = before ? before : "";
  const std::string missingParent = dir + "/missing/state";
  const std::string linked = dir + "/linked";
  ASSERT_EQ(::symlink("/etc", linked.c_str()), 0);
  for (const std::string& root : {missingParent, linked}) {
    SCOPED_TRACE(root);
    ::setenv("KIV_GUARD_ROOT", root.c_str(), 1);
    const RunResult r = run({KIV_GUARD_EXE, "status"});
    EXPECT_NE(r.rc, 0);
    EXPECT_NE(r.err.find("state folder " + root), std::string::npos) << r.err;
  }
  if (before) ::setenv("KIV_GUARD_ROOT", saved.c_str(), 1); else ::unsetenv("KIV_GUARD_ROOT");
  EXPECT_FALSE(fs::exists(missingParent));
  fs::remove_all(dir);
}
