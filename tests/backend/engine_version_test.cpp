// Reading and checking the engines' versions: the parsers and checks over tables of outputs, and the
// probe against small scripts that stand in for engine binaries.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/backend_world.h"
#include "engine_config/supported_engines.h"
#include "engines/engine_version.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// Feeds fixed tables of engine output to the two parsers, passes parsed versions on to the support
// checks, and then drives the asynchronous probe with real child processes. The parse and check
// tests are pure string work, with expected values held in small case structs and compared in
// loops. The probe tests write shell scripts into a temporary directory, await the probe's result
// and read a counter file to learn how often a script really ran. That count is what tells a
// remembered answer from a fresh run, so a script must go on counting before it does anything
// else.
struct Version {
  int major, minor, patch;
  // Holds the part after the hyphen without the hyphen itself; empty means a plain release.
  std::string suffix;
};

struct ParseCase {
  const char* name;
  std::string output;
  // An empty optional means the parser must refuse the output, not that the case is undecided.
  std::optional<Version> want;
};

// Being a void helper, a failed ASSERT here leaves only this call, so the caller's loop still goes
// through the remaining cases.
void expectParsed(const ParseCase& c, const std::optional<EngineVersion>& got) {
  SCOPED_TRACE(c.name);
  // Must come before the field checks: once both sides agree on presence, the early return for an
  // empty result also guarantees that want holds a value below.
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (!got) return;
  EXPECT_EQ(got->major, c.want->major);
  EXPECT_EQ(got->minor, c.want->minor);
  EXPECT_EQ(got->patch, c.want->patch);
  EXPECT_EQ(got->suffix, c.want->suffix);
  // Rebuilds the canonical text from the expected parts, so 1, 13, 0 and "beta.3" give
  // "1.13.0-beta.3". Comparing it with the parsed text catches a stray carriage return or trailing
  // words that the numbers alone would not show.
  const std::string text = std::to_string(c.want->major) + "." + std::to_string(c.want->minor) + "." +
                           std::to_string(c.want->patch) + (c.want->suffix.empty() ? "" : "-" + c.want->suffix);
  EXPECT_EQ(got->text, text);
}

// Taken from the production constant, so the cases around the bound move with it when it changes.
constexpr std::size_t kLimit = supported_engines::kOutputLimit;

// Noise lines filling `bytes` bytes, each ending in a newline.
std::string noise(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    // One byte is set aside for the newline, so the total comes out exact: 250 bytes give lines of
    // 100, 100 and 50. With a single byte left the line is empty and only the newline is added.
    // The loop condition keeps the subtraction from wrapping below zero.
    const std::size_t line = std::min<std::size_t>(99, bytes - out.size() - 1);
    out += std::string(line, 'x') + "\n";
  }
  return out;
}

// A version line that crosses the bound: the part before it reads "sing-box version 1.12.2".
std::string versionCutAtTheBound(const std::string& line) {
  // Leaves room for all of the line but its last character. For "sing-box version 1.12.24", 24
  // characters long, the noise ends 23 bytes before the bound, so a parser that simply cut there
  // would report a believable but wrong 1.12.2.
  const std::size_t before = kLimit - (line.size() - 1);
  return noise(before) + line + "\n";
}

TEST(EngineVersionParse, SingboxOutputs) {
  const std::string real =
      "sing-box version 1.12.24\n\nEnvironment: go1.24.4 linux/amd64\nTags: with_gvisor,with_quic\n"
      "Revision: 0123456789abcdef\nCGO: disabled\n";
  // A refused case differs from a good line in one detail, which shows the rule it pins. The line
  // with a NUL is built with an explicit length, since a plain literal would end at that byte and
  // test something else. In "version last inside the bound" the version line and its newline take
  // 24 bytes, so the output ends exactly at the limit and must still be read.
  const std::vector<ParseCase> cases = {
      {"real output", real, Version{1, 12, 24, ""}},
      {"windows line ends", "sing-box version 1.13.2\r\n\r\nEnvironment: go1.25.1 windows/amd64\r\n",
       Version{1, 13, 2, ""}},
      {"no final newline", "sing-box version 1.13.2", Version{1, 13, 2, ""}},
      {"name only form is not it", "1.13.2\n", std::nullopt},
      {"beta", "sing-box version 1.13.0-beta.3\n", Version{1, 13, 0, "beta.3"}},
      {"release candidate", "sing-box version 1.12.0-rc.1\n", Version{1, 12, 0, "rc.1"}},
      {"build off a tag", "sing-box version 1.13.2-a1b2c3d\n", Version{1, 13, 2, "a1b2c3d"}},
      {"leading noise lines", "warning: something\n\nsing-box version 1.12.0\n", Version{1, 12, 0, ""}},
      {"first version line wins", "sing-box version 1.12.1\nsing-box version 1.13.1\n", Version{1, 12, 1, ""}},
      {"zero parts", "sing-box version 0.0.0\n", Version{0, 0, 0, ""}},
      {"nine digits", "sing-box version 999999999.1.1\n", Version{999999999, 1, 1, ""}},
      {"unknown build", "sing-box version unknown\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"only newlines", "\n\n\n", std::nullopt},
      {"two parts", "sing-box version 1.12\n", std::nullopt},
      {"empty patch", "sing-box version 1.12.\n", std::nullopt},
      {"empty major", "sing-box version .12.0\n", std::nullopt},
      {"empty minor", "sing-box version 1..0\n", std::nullopt},
      {"four parts", "sing-box version 1.12.0.1\n", std::nullopt},
      {"leading v", "sing-box version v1.12.0\n", std::nullopt},
      {"leading zero", "sing-box version 1.012.0\n", std::nullopt},
      {"huge number", "sing-box version 1.12.99999999999999999999\n", std::nullopt},
      {"ten digits", "sing-box version 1234567890.12.0\n", std::nullopt},
      {"negative", "sing-box version -1.12.0\n", std::nullopt},
      {"empty suffix", "sing-box version 1.12.0-\n", std::nullopt},
      {"space in suffix", "sing-box version 1.12.0-beta 3\n", std::nullopt},
      {"plus suffix", "sing-box version 1.12.0+build\n", std::nullopt},
      {"huge suffix", "sing-box version 1.12.0-" + std::string(65, 'a') + "\n", std::nullopt},
      {"words after", "sing-box version 1.12.0 (patched)\n", std::nullopt},
      {"other case", "Sing-box version 1.12.0\n", std::nullopt},
      {"inside a line", "my sing-box version 1.12.0\n", std::nullopt},
      {"nul inside", std::string("sing-box version 1.12\0.0\n", 26), std::nullopt},
      {"xray's output", "Xray 26.4.15 (Xray, Penetrates Everything.) Custom (go1.26.0 linux/amd64)\n", std::nullopt},
      {"unknown command", "Error: unknown command \"version\" for \"sing-box\"\n", std::nullopt},
      {"version past the bound", noise(kLimit) + "sing-box version 1.12.0\n", std::nullopt},
      {"version before a flood", "sing-box version 1.12.3\n" + noise(4 * kLimit), Version{1, 12, 3, ""}},
      {"version last inside the bound", noise(kLimit - 24) + "sing-box version 1.12.0\n", Version{1, 12, 0, ""}},
      {"version cut at the bound", versionCutAtTheBound("sing-box version 1.12.24"), std::nullopt},
  };
  for (const auto& c : cases) expectParsed(c, parseSingboxVersion(c.output));
}

TEST(EngineVersionParse, XrayOutputs) {
  // Unlike sing-box, Xray may have more words after the version, or none at all. The start of the
  // line stays strict: exactly one space after the name, no "v" and nothing glued in front. Output
  // of other engines must be refused, so that a wrong binary is not taken for Xray.
  const std::vector<ParseCase> cases = {
      {"real output",
       "Xray 26.4.15 (Xray, Penetrates Everything.) Custom (go1.26.0 linux/amd64)\n"
       "A unified platform for anti-censorship.\n",
       Version{26, 4, 15, ""}},
      {"commit build on windows",
       "Xray 26.7.28 (Xray, Penetrates Everything.) 4c3d2a1-dirty (go1.26.1 windows/amd64)\r\n"
       "A unified platform for anti-censorship.\r\n",
       Version{26, 7, 28, ""}},
      {"stand-in form", "Xray 25.8.3 (Xray, Penetrates Everything.) Custom (python stand-in)\n", Version{25, 8, 3, ""}},
      {"version alone", "Xray 26.4.15\n", Version{26, 4, 15, ""}},
      {"leading noise lines", "GODEBUG note\nXray 26.5.3 (Xray, Penetrates Everything.) Custom (go)\n",
       Version{26, 5, 3, ""}},
      {"suffix", "Xray 26.4.15-rc1 (x) y (z)\n", Version{26, 4, 15, "rc1"}},
      {"two parts", "Xray 26.4 (Xray, Penetrates Everything.) Custom (go)\n", std::nullopt},
      {"leading v", "Xray v26.4.15 (Xray, Penetrates Everything.)\n", std::nullopt},
      {"version word", "Xray version 26.4.15\n", std::nullopt},
      {"double space", "Xray  26.4.15 (x)\n", std::nullopt},
      {"glued name", "XrayXray 26.4.15 (x)\n", std::nullopt},
      {"huge number", "Xray 300000000000.4.15 (x)\n", std::nullopt},
      {"v2ray", "V2Ray 5.22.0 (V2Fly, a community-driven edition of V2Ray.) Custom (go1.23 linux/amd64)\n",
       std::nullopt},
      {"sing-box's output", "sing-box version 1.12.24\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"version past the bound", noise(kLimit) + "Xray 26.4.15 (x)\n", std::nullopt},
      {"version cut at the bound", versionCutAtTheBound("Xray 26.4.15"), std::nullopt},
  };
  for (const auto& c : cases) expectParsed(c, parseXrayVersion(c.output));
}

struct CheckCase {
  // Used twice per case: put into the output that is parsed, and repeated in the expected message.
  std::string version;
  bool supported;
  // Set only for supported sing-box versions; the Xray cases leave it empty.
  std::optional<SingboxLine> line;
};

TEST(EngineVersionCheck, SingboxLinesAtTheirBoundaries) {
  // Both supported lines are tried at their first patch and at high ones, with 1.11.9 and 1.14.0
  // just outside. 0.12.0 and 2.12.0 fail if only the minor number is compared. A suffix refuses a
  // version even inside a supported line, as with 1.13.2-a1b2c3d.
  const std::vector<CheckCase> cases = {
      {"1.11.9", false, std::nullopt},         {"1.12.0", true, SingboxLine::v1_12},
      {"1.12.24", true, SingboxLine::v1_12},   {"1.12.999", true, SingboxLine::v1_12},
      {"1.13.0", true, SingboxLine::v1_13},    {"1.13.99", true, SingboxLine::v1_13},
      {"1.14.0", false, std::nullopt},         {"0.12.0", false, std::nullopt},
      {"2.12.0", false, std::nullopt},         {"1.13.0-beta.3", false, std::nullopt},
      {"1.12.0-rc.1", false, std::nullopt},    {"1.13.2-a1b2c3d", false, std::nullopt},
      {"1.11.0-alpha.1", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const auto version = parseSingboxVersion("sing-box version " + c.version + "\n");
    // The version is dereferenced next, so a case that does not parse ends the whole test here.
    ASSERT_TRUE(version);
    const EngineVersionCheck check = checkSingboxVersion(*version, "sing-box.exe");
    EXPECT_EQ(check.supported, c.supported);
    EXPECT_EQ(check.line, c.line);
    // A supported version must leave the message empty; otherwise it names the version with its
    // suffix and, in brackets, the file name passed to the check.
    EXPECT_EQ(check.message, c.supported ? std::string()
                                         : "Unsupported sing-box " + c.version +
                                               " (sing-box.exe): Kiv B2B needs sing-box 1.12.x or 1.13.x.");
  }
}

TEST(EngineVersionCheck, XrayFromTheMinimumOn) {
  // The parts must be compared as numbers and in order. 25.12.31 has a higher minor and patch than
  // 26.4.15 but is older, 27.0.0 has lower ones but is newer, and 26.10.1 would sort before
  // 26.4.15 as text. A suffix refuses even 26.5.0-beta, which lies above the minimum.
  const std::vector<CheckCase> cases = {
      {"25.8.3", false, std::nullopt},  {"25.12.31", false, std::nullopt}, {"26.3.99", false, std::nullopt},
      {"26.4.14", false, std::nullopt}, {"26.4.15", true, std::nullopt},   {"26.4.16", true, std::nullopt},
      {"26.5.0", true, std::nullopt},   {"26.10.1", true, std::nullopt},   {"27.0.0", true, std::nullopt},
      {"26.4.15-rc1", false, std::nullopt}, {"26.5.0-beta", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const auto version = parseXrayVersion("Xray " + c.version + " (Xray, Penetrates Everything.) Custom (go)\n");
    ASSERT_TRUE(version);
    const EngineVersionCheck check = checkXrayVersion(*version, "xray");
    EXPECT_EQ(check.supported, c.supported);
    // Xray has no line to choose, so this stays empty for supported versions too.
    EXPECT_FALSE(check.line);
    EXPECT_EQ(check.message, c.supported ? std::string()
                                         : "Unsupported Xray " + c.version +
                                               " (xray): Kiv B2B needs Xray 26.4.15 or later.");
  }
}

TEST(EngineVersionCheck, MessagesInTheirExactForms) {
  EXPECT_EQ(checkSingboxVersion(*parseSingboxVersion("sing-box version 1.11.4"), "sing-box").message,
            "Unsupported sing-box 1.11.4 (sing-box): Kiv B2B needs sing-box 1.12.x or 1.13.x.");
  EXPECT_EQ(checkXrayVersion(*parseXrayVersion("Xray 25.8.3 (x)"), "xray").message,
            "Unsupported Xray 25.8.3 (xray): Kiv B2B needs Xray 26.4.15 or later.");
  // Checks the third kind of message directly; the probe tests below expect the same wording with
  // other reasons filled in.
  EXPECT_EQ(supported_engines::unreadableMessage("sing-box", "sing-box.exe", supported_engines::kReasonNoVersion),
            "Could not read the version of sing-box (sing-box.exe): it printed no version.");
}

// Scripts standing in for engine binaries, each adding a line to its own counter file per run.
class EngineVersionProbeTest : public ::testing::Test {
 protected:
  // Writing the same name again replaces the script but not its counter, which is only appended
  // to, so runs add up across versions of one binary. Passing empty extra permissions makes a file
  // that exists but cannot be executed.
  QString script(const QString& name, const QString& body, QFile::Permissions extra = QFile::ExeOwner) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The counting line comes before the body, so a run that hangs or exits with an error is
    // counted as well.
    file.write(("#!/bin/sh\necho run >> \"" + counterPath(name) + "\"\n" + body + "\n").toUtf8());
    // Closing writes out the buffered text and gives up the write handle; Linux refuses to execute
    // a file that is still open for writing.
    file.close();
    EXPECT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | extra));
    return path;
  }
  QString counterPath(const QString& name) const { return dir.filePath(name + QStringLiteral(".runs")); }
  int runs(const QString& name) const {
    QFile file(counterPath(name));
    // The script creates its counter on the first run, so a missing file means it never ran.
    if (!file.open(QIODevice::ReadOnly)) return 0;
    return static_cast<int>(file.readAll().count('\n'));
  }

  // The fixture is built anew for each test, so scripts and counters never carry over; the
  // directory is removed with it.
  QTemporaryDir dir;
};

TEST_F(EngineVersionProbeTest, AnswerIsKeptUntilTheBinaryChanges) {
  EngineVersionProbe probe;
  // The doubled backslashes leave \n in the script for the shell's printf to expand. The version
  // is filled in before the shell sees the text.
  const auto printing = [](const char* version) {
    return QStringLiteral("printf 'sing-box version %1\\n\\nEnvironment: go1.25.1 linux/amd64\\n'").arg(version);
  };
  const QString path = script(QStringLiteral("sing-box"), printing("1.13.2"));
  const EngineVersionResult first = await(probe.probe(EngineKind::singbox, path));
  EXPECT_TRUE(first.supported);
  EXPECT_EQ(first.singboxLine, SingboxLine::v1_13);
  EXPECT_EQ(first.version, QStringLiteral("1.13.2"));
  EXPECT_EQ(first.message, QString());
  EXPECT_EQ(runs(QStringLiteral("sing-box")), 1);

  // The same binary, by its path or through a link, is not run again.
  EXPECT_EQ(await(probe.probe(EngineKind::singbox, path)).singboxLine, SingboxLine::v1_13);
  const QString link = dir.filePath(QStringLiteral("link-to-sing-box"));
  // The counter's path is written into the script itself, so a run through the link would still
  // show up under the original name.
  ASSERT_TRUE(QFile::link(path, link));
  EXPECT_TRUE(await(probe.probe(EngineKind::singbox, link)).supported);
  EXPECT_EQ(runs(QStringLiteral("sing-box")), 1);

  // Asked as the other engine, it is run and read as that one.
  EXPECT_EQ(await(probe.probe(EngineKind::xray, path)).message,
            QStringLiteral("Could not read the version of Xray (sing-box): it printed no version."));
  EXPECT_EQ(runs(QStringLiteral("sing-box")), 2);

  // New content of the same size and a new time: asked again.
  const QDateTime before = QFileInfo(path).lastModified();
  // "1.13.2" and "1.12.9" are equally long, so the file size cannot give the change away.
  script(QStringLiteral("sing-box"), printing("1.12.9"));
  QFile touched(path);
  // ReadWrite keeps the content, where WriteOnly alone would empty the script. The file has to be
  // open for its time to be set.
  ASSERT_TRUE(touched.open(QIODevice::ReadWrite));
  // The rewrite may fall within the same clock tick as the first write, so the time is moved on by
  // 10 seconds to make the difference certain.
  ASSERT_TRUE(touched.setFileTime(before.addSecs(10), QFileDevice::FileModificationTime));
  touched.close();
  const EngineVersionResult changed = await(probe.probe(EngineKind::singbox, path));
  EXPECT_EQ(changed.singboxLine, SingboxLine::v1_12);
  EXPECT_EQ(changed.version, QStringLiteral("1.12.9"));
  EXPECT_EQ(await(probe.probe(EngineKind::singbox, path)).version, QStringLiteral("1.12.9"));
  // The three runs are the first question, the one asked as Xray and the one after the rewrite;
  // the repeat just above added none.
  EXPECT_EQ(runs(QStringLiteral("sing-box")), 3);
  EXPECT_EQ(probe.cachedCount(), 1u);  // one per binary, not per version seen; no version read is kept
}

TEST_F(EngineVersionProbeTest, OutcomesOfWhatTheBinaryDoes) {
  struct Case {
    const char* name;  // the file name, as in the message
    EngineKind kind;
    QString body;
    bool supported;
    QString message;
  };
  // Prints 10 bytes more than the limit as one line of x, then ends the line, so whatever follows
  // starts past the bound.
  const QString flood = QStringLiteral("head -c %1 /dev/zero | tr '\\0' 'x'; echo").arg(kLimit + 10);
  // Covers what a binary can do once started. The exit code appears in the message only when it is
  // not zero, as with 3 for "usage", and a version on stderr does not count. "flood-after" must
  // keep its early answer although over twice the limit follows it.
  const std::vector<Case> cases = {
      {"xray", EngineKind::xray,
       QStringLiteral("echo 'Xray 25.8.3 (Xray, Penetrates Everything.) Custom (python stand-in)'"), false,
       QStringLiteral("Unsupported Xray 25.8.3 (xray): Kiv B2B needs Xray 26.4.15 or later.")},
      {"xray-new", EngineKind::xray,
       QStringLiteral("echo 'Xray 26.7.28 (Xray, Penetrates Everything.) 1a2b3c4 (go1.26.1 linux/amd64)'; "
                      "echo 'A unified platform for anti-censorship.'"),
       true, QString()},
      {"sing-box", EngineKind::singbox, QStringLiteral("echo 'sing-box version 1.11.4'"), false,
       QStringLiteral("Unsupported sing-box 1.11.4 (sing-box): Kiv B2B needs sing-box 1.12.x or 1.13.x.")},
      {"beta", EngineKind::singbox, QStringLiteral("echo 'sing-box version 1.13.0-beta.3'"), false,
       QStringLiteral("Unsupported sing-box 1.13.0-beta.3 (beta): Kiv B2B needs sing-box 1.12.x or 1.13.x.")},
      {"quiet", EngineKind::singbox, QString(), false,
       QStringLiteral("Could not read the version of sing-box (quiet): it printed no version.")},
      {"usage", EngineKind::singbox, QStringLiteral("echo 'Usage: sing-box [command]' >&2; exit 3"), false,
       QStringLiteral("Could not read the version of sing-box (usage): it exited with code 3 and printed no version.")},
      {"on-stderr", EngineKind::singbox, QStringLiteral("echo 'sing-box version 1.12.0' >&2"), false,
       QStringLiteral("Could not read the version of sing-box (on-stderr): it printed no version.")},
      {"flood-first", EngineKind::singbox, flood + QStringLiteral("; echo 'sing-box version 1.12.0'"), false,
       QStringLiteral("Could not read the version of sing-box (flood-first): it printed no version.")},
      {"flood-after", EngineKind::singbox,
       QStringLiteral("echo 'sing-box version 1.12.0'; ") + flood + QStringLiteral("; ") + flood, true, QString()},
      {"binary-junk", EngineKind::xray, QStringLiteral("head -c 4096 /dev/urandom"), false,
       QStringLiteral("Could not read the version of Xray (binary-junk): it printed no version.")},
  };
  EngineVersionProbe probe;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own file name, so the shared probe cannot answer one case with the result
    // of another.
    const EngineVersionResult result = await(probe.probe(c.kind, script(QString::fromUtf8(c.name), c.body)));
    EXPECT_EQ(result.supported, c.supported);
    EXPECT_EQ(result.message, c.message);
  }
}

TEST_F(EngineVersionProbeTest, BinariesThatDoNotRunAreRefusedAndAskedAgain) {
  // Short enough to keep the hanging case quick, while the scripts that do answer must finish
  // within it.
  EngineVersionProbe probe(300ms);
  EXPECT_EQ(await(probe.probe(EngineKind::singbox, dir.filePath(QStringLiteral("missing-sing-box")))).message,
            QStringLiteral("Could not read the version of sing-box (missing-sing-box): it could not be started."));
  // The body would print a supported version, so the expected message also shows that the file was
  // not run by some other means.
  const QString plain = script(QStringLiteral("not-executable.exe"), QStringLiteral("echo 'Xray 26.4.15'"), {});
  EXPECT_EQ(await(probe.probe(EngineKind::xray, plain)).message,
            QStringLiteral("Could not read the version of Xray (not-executable.exe): it could not be started."));

  // Hangs on its first run only: the time-out is not remembered.
  const QString slow =
      script(QStringLiteral("slow"), QStringLiteral("if [ ! -e \"$0.seen\" ]; then : > \"$0.seen\"; exec sleep 30; fi\n"
                                                    "echo 'sing-box version 1.12.24'"));
  EXPECT_EQ(await(probe.probe(EngineKind::singbox, slow)).message,
            QStringLiteral("Could not read the version of sing-box (slow): it did not answer within 300 ms."));
  const EngineVersionResult second = await(probe.probe(EngineKind::singbox, slow));
  EXPECT_TRUE(second.supported);
  EXPECT_EQ(second.singboxLine, SingboxLine::v1_12);
  EXPECT_EQ(runs(QStringLiteral("slow")), 2);
  // Only the good answer from the second run is held; the missing file, the one without execute
  // permission and the time-out left nothing.
  EXPECT_EQ(probe.cachedCount(), 1u);

  // A separate probe must not know the answer the first one kept, or it would report success here.
  // Its limit also shows the other wording: whole seconds are given as "1 s", not "1000 ms".
  EngineVersionProbe wholeSeconds(1s);
  // Without the marker the script takes its next run for the first and hangs again.
  std::remove(QFile::encodeName(slow + QStringLiteral(".seen")).constData());
  EXPECT_EQ(await(wholeSeconds.probe(EngineKind::singbox, slow)).message,
            QStringLiteral("Could not read the version of sing-box (slow): it did not answer within 1 s."));
}

TEST_F(EngineVersionProbeTest, ProbeMayGoWhileItsTaskRuns) {
  auto probe = std::make_unique<EngineVersionProbe>();
  // The pause makes sure the answer cannot be ready when the probe is destroyed.
  const QString path = script(QStringLiteral("sing-box"), QStringLiteral("sleep 0.2; echo 'sing-box version 1.13.0'"));
  auto task = probe->probe(EngineKind::singbox, path);
  // Destroys the probe between creating the task and awaiting it, so the task must not depend on
  // the probe object still being there.
  probe.reset();
  EXPECT_EQ(await(std::move(task)).singboxLine, SingboxLine::v1_13);
}

}  // namespace
}  // namespace kiv::test
