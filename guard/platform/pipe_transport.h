// The pipe's transport, server end: it hands out one client at a time and reports what it
// reads and fails with to its caller; the request loop itself (size limit, time-outs, deadline,
// dispatch) is the core's. The relay's end is pipe_client.h, used by the request library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/errors.h"
#include "platform/system.h"

namespace kiv::guard {

// One connected client. Every wait also ends on the server's stop event.
class PipeClient {
 public:
  virtual ~PipeClient() = default;
  // Reads one message of at most capacity bytes within ms; false on time-out, stop, error or a
  // longer message.
  virtual bool read(std::string& message, std::size_t capacity, std::uint32_t ms) = 0;
  virtual bool write(std::string_view reply, std::uint32_t ms) = 0;
  // Ends the connection. After a written reply a platform whose disconnect discards unread
  // data first waits (at most ms) until the client closed its end.
  virtual void close(std::uint32_t ms) = 0;

  // A subscriber's connection, kept until either end closes it: a platform that pools its
  // connections puts a fresh one in its place, and close() then only ends it.
  virtual void holdLong() = 0;
  // A subscriber's rest between pushes, without a time limit (an idle subscriber costs no
  // wake-ups): true once wake() was called since the last rest; false when the client sends
  // anything or hangs up, on the stop event or an error.
  virtual bool rest() = 0;
  // Ends the current or the next rest; callable from any thread, never blocks.
  virtual void wake() = 0;
};

class PipeServer {
 public:
  virtual ~PipeServer() = default;
  // Waits for the next client. 0 with a client; 0 without one when the server should end
  // (the stop event); otherwise the error that leaves nothing to listen on.
  virtual Error accept(std::unique_ptr<PipeClient>& client) = 0;
};

class PipeTransport {
 public:
  virtual ~PipeTransport() = default;
  // Claims the pipe's name and listens; fails when anyone else holds the name. The server
  // lives until destroyed, its waits ending on stop.
  virtual Error listen(StopEvent& stop, std::unique_ptr<PipeServer>& out) = 0;
  // Who holds the pipe's name when listen could not claim it: "process <id> (<image>)", or
  // empty when no holder can be told. Never lets the holder act as the caller.
  virtual std::string nameHolder() = 0;
};

}  // namespace kiv::guard
