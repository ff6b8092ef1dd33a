// Checks of the bundled engine data files before the client stages them, so that a missing or
// malformed file turns its feature off instead of stopping the engine.
#pragma once

#include <optional>
#include <set>
#include <string>

namespace kiv {

enum class RuleDataProblem { none, missing, malformed };

// A sing-box binary rule set: magic, a version the supported engines read, a body that
// decompresses and parses as far as its rule count (bounded). `missing` is the caller's, for a
// file it could not read.
RuleDataProblem checkSingboxRuleSet(const std::string& bytes);

// An xray geo file (geoip.dat or geosite.dat): the codes it holds, upper case, or nullopt
// when it does not decode as the protobuf list. Codes come as stored: Xray stores them upper
// case, upper-cases the code it looks for and compares bytes, so look up "RU", not "ru".
std::optional<std::set<std::string>> geoFileCodes(const std::string& bytes);

}  // namespace kiv
