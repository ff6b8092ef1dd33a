// The engine versions the client runs with: the one place they are named, how an engine's
// `version` output is read, and whether what was found is one of them.
//
// Pure and Qt-free, so the client, tools and tests share it.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// The sing-box line a configuration is written for.
enum class SingboxLine { v1_12, v1_13 };

// A version as an engine printed it.
struct EngineVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string text;    // as printed, e.g. "1.13.0-beta.3"
  std::string suffix;  // what follows '-' (pre-release or commit); empty for a final release
};

struct EngineVersionCheck {
  bool supported = false;
  std::optional<SingboxLine> line;  // the line of a supported sing-box
  std::string message;              // why it is refused; empty when supported
};

namespace supported_engines {

inline constexpr std::string_view kProductName = "Kiv B2B";
inline constexpr std::string_view kSingboxName = "sing-box";
inline constexpr std::string_view kXrayName = "Xray";

struct SingboxLineVersion {
  SingboxLine line;
  int major;
  int minor;
};
// Every final release of these lines.
inline constexpr SingboxLineVersion kSingboxLines[] = {{SingboxLine::v1_12, 1, 12}, {SingboxLine::v1_13, 1, 13}};

// This final release or any later one.
inline constexpr int kXrayMajor = 26;
inline constexpr int kXrayMinor = 4;
inline constexpr int kXrayPatch = 15;

// Only this much of an engine's output is looked at.
inline constexpr std::size_t kOutputLimit = 64 * 1024;
// Longer numbers or suffixes are not a version an engine prints.
inline constexpr std::size_t kNumberDigitsLimit = 9;
inline constexpr std::size_t kSuffixLimit = 64;

inline constexpr std::string_view kReasonNoVersion = "it printed no version";
inline constexpr std::string_view kReasonNotStarted = "it could not be started";

namespace detail {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isSuffixChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}
inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// One number of "X.Y.Z": digits, no leading zero, bounded. Consumes it from `s`.
inline std::optional<int> takeNumber(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  if (n == 0 || n > kNumberDigitsLimit || (n > 1 && s[0] == '0')) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) value = value * 10 + (s[i] - '0');
  s.remove_prefix(n);
  return value;
}

// The whole of `token` as "X.Y.Z" or "X.Y.Z-suffix".
inline std::optional<EngineVersion> parseToken(std::string_view token) {
  EngineVersion v;
  v.text = std::string(token);
  std::string_view s = token;
  const auto major = takeNumber(s);
  if (!major || s.empty() || s.front() != '.') return std::nullopt;
  s.remove_prefix(1);
  const auto minor = takeNumber(s);
  if (!minor || s.empty() || s.front() != '.') return std::nullopt;
  s.remove_prefix(1);
  const auto patch = takeNumber(s);
  if (!patch) return std::nullopt;
  if (!s.empty()) {
    if (s.front() != '-') return std::nullopt;
    s.remove_prefix(1);
    if (s.empty() || s.size() > kSuffixLimit) return std::nullopt;
    for (char c : s)
      if (!isSuffixChar(c)) return std::nullopt;
    v.suffix = std::string(s);
  }
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// The first line of the bounded output that `readLine` reads a version from. A line cut at the
// bound is left out: it may hold only part of a version.
template <typename ReadLine>
std::optional<EngineVersion> firstVersionLine(const std::string& output, ReadLine readLine) {
  std::string_view rest(output);
  const bool cut = rest.size() > kOutputLimit;
  if (cut) rest = rest.substr(0, kOutputLimit);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos && cut) break;
    const std::string_view line = trim(rest.substr(0, end));
    if (auto v = readLine(line)) return v;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

inline std::string fileNamePart(std::string_view fileName) { return " (" + std::string(fileName) + ")"; }

}  // namespace detail

// "sing-box 1.12.x or 1.13.x"
inline std::string singboxNeeded() {
  std::string text(kSingboxName);
  const std::size_t count = std::size(kSingboxLines);
  for (std::size_t i = 0; i < count; ++i) {
    text += i == 0 ? " " : (i + 1 == count ? " or " : ", ");
    text += std::to_string(kSingboxLines[i].major) + "." + std::to_string(kSingboxLines[i].minor) + ".x";
  }
  return text;
}

// "Xray 26.4.15 or later"
inline std::string xrayNeeded() {
  return std::string(kXrayName) + " " + std::to_string(kXrayMajor) + "." + std::to_string(kXrayMinor) + "." +
         std::to_string(kXrayPatch) + " or later";
}

// "Could not read the version of sing-box (sing-box.exe): it printed no version."
inline std::string unreadableMessage(std::string_view engineName, std::string_view fileName, std::string_view reason) {
  return "Could not read the version of " + std::string(engineName) + detail::fileNamePart(fileName) + ": " +
         std::string(reason) + ".";
}

}  // namespace supported_engines

// cmd/sing-box/cmd_version.go: printVersion writes "sing-box version " + C.Version as its first line
// (C.Version from constant/version.go, "unknown" unless the build sets it; a build off a tag reads
// "X.Y.Z-<commit>", cmd/internal/build_shared/tag.go: ReadTag).
inline std::optional<EngineVersion> parseSingboxVersion(std::string output) {
  namespace d = supported_engines::detail;
  constexpr std::string_view prefix = "sing-box version ";
  return d::firstVersionLine(output, [&](std::string_view line) -> std::optional<EngineVersion> {
    if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
    return d::parseToken(line.substr(prefix.size()));
  });
}

// core/core.go: VersionStatement's first line is "Xray " + Version() + " (" + codename + ") " + build
// + " (" + Go version + " " + os/arch + ")"; Version() is always "x.y.z" (main/version.go prints it).
inline std::optional<EngineVersion> parseXrayVersion(std::string output) {
  namespace d = supported_engines::detail;
  constexpr std::string_view prefix = "Xray ";
  return d::firstVersionLine(output, [&](std::string_view line) -> std::optional<EngineVersion> {
    if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
    line.remove_prefix(prefix.size());
    return d::parseToken(line.substr(0, line.find(' ')));
  });
}

// A final release of a supported line; `fileName` is the executable's, for the message.
inline EngineVersionCheck checkSingboxVersion(const EngineVersion& version, std::string_view fileName) {
  using namespace supported_engines;
  EngineVersionCheck check;
  if (version.suffix.empty()) {
    for (const auto& l : kSingboxLines) {
      if (version.major == l.major && version.minor == l.minor) {
        check.supported = true;
        check.line = l.line;
        return check;
      }
    }
  }
  check.message = "Unsupported " + std::string(kSingboxName) + " " + version.text +
                  supported_engines::detail::fileNamePart(fileName) + ": " + std::string(kProductName) + " needs " +
                  singboxNeeded() + ".";
  return check;
}

// A final release at or past the minimum.
inline EngineVersionCheck checkXrayVersion(const EngineVersion& version, std::string_view fileName) {
  using namespace supported_engines;
  EngineVersionCheck check;
  const bool recentEnough =
      version.major != kXrayMajor
          ? version.major > kXrayMajor
          : (version.minor != kXrayMinor ? version.minor > kXrayMinor : version.patch >= kXrayPatch);
  if (version.suffix.empty() && recentEnough) {
    check.supported = true;
    return check;
  }
  check.message = "Unsupported " + std::string(kXrayName) + " " + version.text +
                  supported_engines::detail::fileNamePart(fileName) + ": " + std::string(kProductName) + " needs " +
                  xrayNeeded() + ".";
  return check;
}

}  // namespace kiv
