// Temporary folders for tests: a fresh one under the system's temporary folder (never inside the
// build tree, which may sit in a home folder that other users cannot pass), and a guard root in
// it. Plain C++ (the guard's tests link no Qt).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kiv::test {

// Makes <tmp>/kivt-<tag>-XXXXXX with mode 0700 and returns its path; throws when it cannot.
inline std::string makeTempFolder(const std::string& tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("kivt-" + tag + "-XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("cannot make a temporary folder for " + tag);
  return buf.data();
}

// A temporary folder removed with this object.
class TempFolder {
 public:
  explicit TempFolder(const std::string& tag) : path_(makeTempFolder(tag)) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // <path>/<name>, made with `mode` (exactly: the umask does not narrow it).
  std::string folder(const std::string& name, mode_t mode = 0700) const {
    const std::string p = path_ + "/" + name;
    std::filesystem::create_directories(p);
    if (::chmod(p.c_str(), mode) != 0) throw std::runtime_error("cannot set the mode of " + p);
    return p;
  }

 private:
  std::string path_;
};

// <parent>/guard as the guard stand-in's root (0700, as the service keeps its own), and
// KIV_GUARD_ROOT pointed at it for this process and the children it starts.
inline std::string useGuardRoot(const TempFolder& parent) {
  const std::string root = parent.folder("guard", 0700);
  ::setenv("KIV_GUARD_ROOT", root.c_str(), 1);
  return root;
}

}  // namespace kiv::test
