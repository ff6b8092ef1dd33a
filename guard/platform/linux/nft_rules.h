// The kill switch's filters as nftables text: the table's skeleton, one rule per filter with
// its number, kind and session in the comment, and the way back from a listed comment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace kiv::guard::lnx {

struct Rule {
  std::uint32_t number = 0;
  bool block = false;
  FilterKind kind = FilterKind::Dynamic;
  std::string session;  // dynamic rules: "<pid>.<handle>"
  std::string chain;
  std::uint64_t handle = 0;  // 0 = added in the open transaction
};

struct View {
  bool table = false;
  bool intact = false;  // the base chains hook and jump as the skeleton made them
  std::vector<Rule> rules;
};

const char* kindName(FilterKind k);
// Reads "kiv <number> permit|block <kind> [<session>]"; false for any other comment.
bool parseComment(const std::string& text, Rule& r);
// The chain a filter's rule goes to, by its weight.
std::string chainFor(const FilterSpec& f);
// The rule's match and verdict; false for a condition this side cannot express.
bool ruleFor(const FilterSpec& f, std::string& out);
// The table, its chains by weight and the base chains' jumps, as an nft script.
std::string skeleton();
std::string deleteRule(const Rule& r);

}  // namespace kiv::guard::lnx
