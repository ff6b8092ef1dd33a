#include "pipe_server.h"

namespace kiv::guard {

Error runPipeServer(PipeTransport& transport, EventLog& log, StopEvent& stop, const RequestHandler& handler) {
  auto failed = [&](Error e) {
    if (e == 0) e = err::kGenFailure;
    log.reportError(e);
    stop.set();
    return e;
  };
  std::unique_ptr<PipeServer> server;
  if (Error e = transport.listen(stop, server)) return failed(e);
  std::string message;
  for (;;) {
    std::unique_ptr<PipeClient> client;
    if (Error e = server->accept(client)) return failed(e);
    if (!client) return 0;
    // One byte more than the limit is read, so that a longer message is told from a full one.
    if (client->read(message, kMaxRequestBytes + 1, kPipeIoTimeoutMs) && !message.empty() &&
        message.size() <= kMaxRequestBytes) {
      const std::string reply = handler(message);
      client->write(reply, kPipeIoTimeoutMs);
    }
    client->close(kPipeIoTimeoutMs);
    client.reset();
    if (stop.isSet()) return 0;
  }
}

}  // namespace kiv::guard
