// Nesting bound for JSON from outside the process (panel replies, engine output, files). Qt-free, so
// the engine-configuration tool can use it too.
#pragma once

#include <string_view>

namespace kiv {

// Serialising, comparing and converting a parsed document recurse once per level, so a deeper
// document is refused as malformed before it is parsed.
inline constexpr int kMaxJsonDepth = 128;

// True when no array or object in `text` is nested deeper than `limit` levels. Text inside strings
// is skipped; malformed text passes when it is shallow and is left to the parser.
inline bool jsonDepthWithin(std::string_view text, int limit = kMaxJsonDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

}  // namespace kiv
