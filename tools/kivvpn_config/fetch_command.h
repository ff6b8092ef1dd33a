// `kivvpn-config fetch URL [--profile DIR] [--ca FILE]`: downloads a subscription the way the client
// does (fallbacks, validation, cache) and prints it, or prints the error text.
#pragma once

namespace kiv {

// argv[1] is the subcommand name; its arguments follow. Exit 0 with the document on stdout,
// 1 with the error text on stderr, 2 on a usage error.
int runFetchCommand(int argc, char** argv);

}  // namespace kiv
