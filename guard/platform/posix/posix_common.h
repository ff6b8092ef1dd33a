// Shared pieces of the POSIX stand-in: the state directory, whole-file reads and atomic
// writes, file locks, change stamps and the stop event. See README.md beside this file.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/platform.h"

namespace kiv::guard::posix {

using json = nlohmann::ordered_json;

Error fromErrno(int e);

// $KIV_GUARD_ROOT, else /run/kiv-guard.
std::string stateRoot();
inline std::string statePath(const std::string& root, const char* name) { return root + "/" + name; }

bool readFile(const std::string& path, std::string& out);
// Write-then-rename so readers never see half a file.
// Why the state folder cannot be used ("" when it can): made 0700 when missing; a link or a
// non-folder is refused.
std::string stateRootProblem(const std::string& root);
bool writeFileAtomic(const std::string& path, const std::string& data);
// A JSON object from a file; false when missing or not an object.
bool loadJsonObject(const std::string& path, json& out);
// A process counts as running unless it is gone or a zombie.
bool pidAlive(long pid);

class FileLock {
 public:
  FileLock(const std::string& path, int op);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Identity and change time of a file, to re-read it only when it changed.
struct Stamp {
  ino_t ino = 0;
  time_t sec = 0;
  long nsec = 0;
  off_t size = -1;
  bool operator==(const Stamp&) const = default;
  static Stamp of(const struct stat& st) { return {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size}; }
};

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
    do r = ::poll(&p, 1, static_cast<int>(ms));
    while (r < 0 && errno == EINTR);
    return r > 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits for events on fd up to ms; false on time-out, error or the stop event.
bool waitFd(int fd, short events, int ms, PosixStopEvent& stop);

// One concern each (the files of the same name).
std::unique_ptr<System> createSystem();
std::unique_ptr<EventLog> createEventLog();
std::unique_ptr<FilterEngine> createFilterEngine();
std::unique_ptr<Processes> createProcesses();
std::unique_ptr<Interfaces> createInterfaces();
std::unique_ptr<HealthProbe> createHealthProbe();
std::unique_ptr<ServiceManager> createServiceManager();
std::unique_ptr<PipeTransport> createPipeTransport();
// All of the above, rooted in the state directory (created here).
std::unique_ptr<Platform> createStandInPlatform();

}  // namespace kiv::guard::posix
