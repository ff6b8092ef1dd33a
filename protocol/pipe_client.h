// The client end of the guard's pipe: connect (waiting for a free instance), check who serves
// it, one request and its reply. Win32: the named pipe; POSIX: the stand-in's AF_UNIX socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/errors.h"

namespace kiv::guard {

// Milliseconds on a clock that every process of the machine reads alike (Windows: the tick
// count since boot; POSIX: CLOCK_MONOTONIC), which request deadlines are told on.
std::uint64_t requestClockMs();

// Refuses (5) a pipe served by anyone but the service's account, before the request (which may
// carry the health token) is composed and written; compose runs right before the write.
Error pipeTransact(const std::function<std::string()>& compose, std::string& reply, std::uint32_t waitMs,
                   std::uint32_t transactMs);

// The client end of a subscription: one connection kept open, whose messages are read as
// they come. One run at a time; cancel() from any thread.
class PipeWatch {
 public:
  PipeWatch();
  ~PipeWatch();
  PipeWatch(const PipeWatch&) = delete;
  PipeWatch& operator=(const PipeWatch&) = delete;

  // Connects (waiting up to waitMs for a free instance), checks who serves the pipe as
  // pipeTransact does, writes the request and hands every message to onMessage until the server
  // closes the connection (109), an error, or cancel() (0). A message of more than 4096 bytes
  // ends it (13).
  Error run(const std::function<std::string()>& compose, const std::function<void(std::string_view)>& onMessage,
            std::uint32_t waitMs);
  // Waits ms, or less when cancelled: true when cancelled.
  bool pause(std::uint32_t ms);
  // Ends the run under way and every later one and pause at once.
  void cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::guard
