// What an engine may be given: one table per engine of its own members and of the types the
// product uses, and the rewrite that builds an engine document from it.
//
// Both engines match member names without regard to case (Go's JSON decoding), so a member
// that differs from a known one only in case is refused rather than dropped: it would otherwise
// reach the engine beside ours and win or merge. Members the table does not name are left out
// (with a log line); types that listen, run programs or write files are refused; listeners and
// controllers must be on loopback, and file members hold bare file names (the runtime folder).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kiv {

enum class EngineFormat { singbox, xray };

// A new document holding only what the table allows. Throws ConfigError with `prefix`
// ("Invalid subscription config: ") and the path of the member that was refused.
nlohmann::ordered_json buildFromEngineAllowList(const nlohmann::ordered_json& document, EngineFormat engine,
                                                const std::string& prefix, std::vector<std::string>& log);

// The top level only: a case variant of an engine member refused, anything that is not an engine
// member (the panel's catalog, methods, settings) removed.
void keepOnlyEngineTopLevel(nlohmann::ordered_json& document, EngineFormat engine, const std::string& prefix,
                            std::vector<std::string>& log);

// The staged file as the engine will read it, with what the client adds (TUN, health and API
// listeners): nothing outside the table, every listener on loopback. Never changes it.
void checkStagedEngineConfig(const nlohmann::ordered_json& document, EngineFormat engine);

// Go's case folding of member names (encoding/json foldName): ASCII letters, and the two
// non-ASCII letters that fold onto ASCII ones (U+017F long s, U+212A Kelvin sign).
std::string foldMemberName(std::string_view name);

}  // namespace kiv
