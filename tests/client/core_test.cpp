/*
 * Exercises the client's core helpers one at a time: error texts, coroutine tools, JSON, stored
 * preferences, file permissions, whole-list reads and the profile folder. Coroutines are driven to
 * their end with kiv::waitBlocking, so the test bodies stay ordinary blocking code. Several
 * preferences tests check the stored file through a second process, because a value read back from
 * the object that wrote it could come from memory. Where a test changes process-wide state, such
 * as the umask, the application name or the profile root, it saves the earlier value first and
 * restores it afterwards.
 */
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "core/async.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/preferences.h"
#include "core/whole_list.h"

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

using namespace kiv;

TEST(Errors, DisplayTextsAndTypeNames) {
  // In time-out texts hours are unpadded, minutes and seconds take two digits and the fraction has
  // six: 75000 ms is 1 min 15 s, so it reads 0:01:15.000000. The Platform row is the one whose
  // text gets no prefix.
  struct Case {
    KivError error;
    const char* text;
    const char* type;
  } cases[] = {
      {KivError::plain("boom"), "Exception: boom", "Exception"},
      {KivError::state("no"), "Bad state: no", "StateError"},
      {KivError::timeout(std::chrono::seconds(20), "slow"), "TimeoutException after 0:00:20.000000: slow", "TimeoutException"},
      {KivError::timeout(std::chrono::milliseconds(75000), "x"), "TimeoutException after 0:01:15.000000: x", "TimeoutException"},
      {KivError(ErrorKind::Platform, "as is"), "as is", "PlatformException"},
      {KivError::format("bad"), "FormatException: bad", "FormatException"},
      {KivError::argument("arg"), "Invalid argument(s): arg", "ArgumentError"},
      {KivError(ErrorKind::Certificate, "c"), "CertificateException: c", "CertificateException"},
      {KivError(ErrorKind::Handshake, "h"), "HandshakeException: h", "HandshakeException"},
      {KivError(ErrorKind::Socket, "s"), "SocketException: s", "SocketException"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.displayText(), QString::fromUtf8(c.text));
    EXPECT_EQ(c.error.typeName(), QString::fromUtf8(c.type));
    // what() must give the same text as displayText(), so code that catches the error as a
    // std::exception reports the same words.
    EXPECT_STREQ(c.error.what(), c.text);
  }
  // 3723000001 µs is 3723 s and 1 µs; 3723 = 3600 + 2 * 60 + 3, hence 1:02:03.000001.
  EXPECT_EQ(formatDuration(std::chrono::microseconds(3723000001LL)), "1:02:03.000001");
  // An exception that is not a KivError is still described, with the general type name "Error" and
  // its what() text without a prefix.
  const auto foreign = describeError(std::make_exception_ptr(std::runtime_error("raw")));
  EXPECT_EQ(foreign.typeName, "Error");
  EXPECT_EQ(foreign.text, "raw");
}

namespace {
// The parameters are copied into the coroutine frame, so they remain valid after the sleep
// suspends it.
QCoro::Task<int> valueAfter(std::chrono::milliseconds delay, int value) {
  co_await kiv::sleep(delay);
  co_return value;
}
// The exception is thrown after a suspension, so it reaches the caller through the task when that
// is awaited, not from the call itself.
QCoro::Task<int> failAfter(std::chrono::milliseconds delay) {
  co_await kiv::sleep(delay);
  throw KivError::plain("failed");
}
}  // namespace

TEST(Async, TimeLimit) {
  EXPECT_EQ(kiv::waitBlocking(withTimeLimit(valueAfter(5ms, 7), 1000ms)), 7);
  try {
    // The 20 ms limit runs out well before the 500 ms task. The error names the limit rather than
    // the time the task would have taken: 20 ms reads 0:00:00.020000.
    kiv::waitBlocking(withTimeLimit(valueAfter(500ms, 7), 20ms, QStringLiteral("late")));
    FAIL() << "expected a time-out";
  } catch (const KivError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Timeout);
    EXPECT_EQ(e.displayText(), "TimeoutException after 0:00:00.020000: late");
  }
  try {
    // The failure at 5 ms comes before the limit and must pass through unchanged, not turn into a
    // time-out.
    kiv::waitBlocking(withTimeLimit(failAfter(5ms), 1000ms));
    FAIL() << "expected the task's failure";
  } catch (const KivError& e) {
    EXPECT_EQ(e.displayText(), "Exception: failed");
  }
  // An already finished task needs no waiting at all.
  EXPECT_EQ(kiv::waitBlocking(withTimeLimit(valueAfter(0ms, 3), 0ms)), 3);
}

TEST(Async, SerialChainRunsOneAfterAnotherEvenAfterFailures) {
  SerialChain chain;
  QStringList order;
  // op returns a function that makes the task, not the task itself. The chain can then decide when
  // an operation begins; a task made here would already have logged its start.
  auto op = [&order](QString name, std::chrono::milliseconds delay, bool fail) {
    return [&order, name, delay, fail]() -> QCoro::Task<void> {
      // The coroutine gets its data as parameters, which are copied into its frame. Captures would
      // live in the lambda object, which may be gone by the time the sleep ends.
      return [](QStringList* order, QString name, std::chrono::milliseconds delay, bool fail) -> QCoro::Task<void> {
        *order << name + QStringLiteral(" start");
        co_await kiv::sleep(delay);
        *order << name + QStringLiteral(" end");
        if (fail) throw KivError::plain("op failed");
      }(&order, name, delay, fail);
    };
  };
  auto a = chain.run<void>(op("a", 30ms, true));
  // b sleeps 1 ms and a 30 ms, so without the chain b would finish first and the recorded order
  // would differ.
  auto b = chain.run<void>(op("b", 1ms, false));
  EXPECT_TRUE(chain.busy());
  // The failure of a goes to its own caller only; the chain must still run b afterwards.
  EXPECT_THROW(kiv::waitBlocking(std::move(a)), KivError);
  kiv::waitBlocking(std::move(b));
  EXPECT_EQ(order, (QStringList{"a start", "a end", "b start", "b end"}));
  EXPECT_FALSE(chain.busy());
}

TEST(Async, SerialChainResumesTheCallerBeforeTheNextOperationStarts) {
  SerialChain chain;
  QStringList order;
  auto step = [&order](QString name) {
    return [&order, name]() -> QCoro::Task<void> {
      return [](QStringList* order, QString name) -> QCoro::Task<void> {
        *order << name + QStringLiteral(" start");
        co_await kiv::sleep(5ms);
        *order << name + QStringLiteral(" end");
      }(&order, name);
    };
  };
  // This coroutine lambda is a temporary, so it captures nothing and takes the chain, the list and
  // the operation as parameters that live in its frame.
  auto caller = [](SerialChain* chain, QStringList* order, std::function<QCoro::Task<void>()> op) -> QCoro::Task<void> {
    co_await chain->run<void>(std::move(op));
    *order << QStringLiteral("a caller resumed");
  }(&chain, &order, step("a"));
  // b joins the queue while the caller is still waiting for a. That makes the order meaningful:
  // when a ends, both its caller and b are ready to go on, and the caller must come first.
  auto b = chain.run<void>(step("b"));
  kiv::waitBlocking(std::move(caller));
  kiv::waitBlocking(std::move(b));
  EXPECT_EQ(order.join(", ").toStdString(), "a start, a end, a caller resumed, b start, b end");
  EXPECT_FALSE(chain.busy());
}

TEST(Async, CompletionWakesWaitersOnceAndStaysComplete) {
  auto c = makeCompletion();
  // Nothing completes c here, so the wait gives false after 10 ms. That time-out must leave c
  // usable for the later waits.
  EXPECT_FALSE(kiv::waitBlocking(waitFor(c, 10ms)));
  // The timer fires during the next waitBlocking, about 5 ms in and long before the 1000 ms limit.
  QTimer::singleShot(5, [c] { c->complete(); });
  EXPECT_TRUE(kiv::waitBlocking(waitFor(c, 1000ms)));
  // Completion is a lasting state, not a single signal: a wait that begins later with no time at
  // all still gives true.
  EXPECT_TRUE(kiv::waitBlocking(waitFor(c, 0ms)));
}

TEST(Json, OrderIsKeptAndBadInputIsNotAnError) {
  // The key z stands before a, so a parser that sorted its keys would fail the comparison with the
  // dumped text.
  const auto doc = parseJson(QByteArray(R"J({"z":1,"a":[1,2],"m":{"y":true,"b":null}})J"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(dumpJson(*doc), R"J({"z":1,"a":[1,2],"m":{"y":true,"b":null}})J");
  EXPECT_FALSE(parseJson(QByteArray("{\"a\":")));
  // The bytes ff and fe cannot occur in UTF-8, so this text is malformed although its quotes are
  // balanced.
  EXPECT_FALSE(parseJson(QByteArray("\"\xff\xfe\"")));
  Json j{{"name", QStringLiteral("Zoë")}, {"list", QStringList{"a", "b"}}};
  EXPECT_EQ(jsonString(j, "name"), QStringLiteral("Zoë"));
  EXPECT_EQ(jsonStringList(j["list"]), (QStringList{"a", "b"}));
  // The list is present but is not a string, so the fallback is returned, as for a value that
  // cannot be used.
  EXPECT_EQ(jsonString(j, "list", "fallback"), "fallback");
  EXPECT_EQ(fromVariant(toVariant(j))["list"], j["list"]);
}

TEST(Json, NestingDeeperThanTheLimitIsMalformed) {
  // Gives the given number of opening brackets followed by as many closing ones: nested(3) is
  // [[[]]].
  auto nested = [](int lists) { return QByteArray(lists, '[') + QByteArray(lists, ']'); };
  // An object counts as one level like a list. Around kMaxJsonDepth - 1 lists it reaches the limit
  // exactly and parses; around kMaxJsonDepth lists it is one level too deep. The million-level
  // text must be reported as malformed, not use up the stack.
  struct Case {
    QByteArray text;
    bool parses;
  } cases[] = {
      {nested(kMaxJsonDepth), true},
      {nested(kMaxJsonDepth + 1), false},
      {"{\"a\":" + nested(kMaxJsonDepth - 1) + "}", true},
      {"{\"a\":" + nested(kMaxJsonDepth) + "}", false},
      {nested(1'000'000), false},
      // Brackets inside texts, escaped quotes included, are not nesting.
      {"[\"" + QByteArray(5000, '[') + "\\\"{{{\"]", true},
      // Siblings do not add up.
      {"[" + QByteArray("[[]],").repeated(1000) + "[]]", true},
  };
  for (const auto& c : cases) {
    const auto doc = parseJson(c.text);
    // Only the first 40 bytes are printed, since one case is two million bytes long.
    EXPECT_EQ(doc.has_value(), c.parses) << c.text.left(40).toStdString() << " (" << c.text.size() << " bytes)";
    if (doc) EXPECT_EQ(dumpJson(*doc), c.text);
  }
}

namespace {
// Reads or writes one key through another process (the preferences probe), as a later run of the
// client would.
QString probe(const QString& file, const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral(KIV_PREFS_PROBE), QStringList{file} + args);
  // Waits at most ten seconds. A probe that cannot start leaves no output, so the text comes back
  // empty and a caller's comparison with the expected value fails.
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}
}  // namespace

TEST(Preferences, TypedValuesSurviveAcrossProcesses) {
  QTemporaryDir dir;
  const QString file = dir.filePath("prefs.ini");
  {
    // The inner block destroys the writer before the probe reads, so the checks below rest on what
    // reached the file.
    Preferences prefs(file);
    // Empty and one-element lists, entries with commas and a trailing empty entry are easily
    // confused in a comma-separated settings format, so each has its own key.
    prefs.setStringList("empty", {});
    prefs.setStringList("one", {"only"});
    prefs.setStringList("comma", {"a,b"});
    prefs.setStringList("many", {"x", "y, z", ""});
    prefs.setString("text", "hello, world");
    // QSettings writes an invalid value as @Invalid() in its files, so the same words stored as
    // plain text must be kept apart from it.
    prefs.setString("at", "@Invalid()");
    prefs.setBool("flag", true);
    // This number does not fit in 32 bits, so a narrowing anywhere on the way would show.
    prefs.setInt("count", 1234567890123LL);
  }
  EXPECT_EQ(probe(file, {"list", "empty"}), "[]");
  EXPECT_EQ(probe(file, {"list", "one"}), R"J(["only"])J");
  EXPECT_EQ(probe(file, {"list", "comma"}), R"J(["a,b"])J");
  EXPECT_EQ(probe(file, {"list", "many"}), R"J(["x","y, z",""])J");
  EXPECT_EQ(probe(file, {"text", "text"}), R"J("hello, world")J");
  EXPECT_EQ(probe(file, {"text", "at"}), R"J("@Invalid()")J");
  EXPECT_EQ(probe(file, {"flag", "flag"}), "true");
  EXPECT_EQ(probe(file, {"int", "count"}), "1234567890123");
  // A key that was never stored reads as null, which differs from the stored empty list's [].
  EXPECT_EQ(probe(file, {"list", "absent"}), "null");

  probe(file, {"set-list", "written", "solo"});
  Preferences prefs(file);
  prefs.reload();
  EXPECT_EQ(prefs.getStringList("written"), QStringList{"solo"});
  EXPECT_FALSE(prefs.getBool("text"));  // a value of another type reads as absent
  prefs.remove("flag");
  EXPECT_FALSE(prefs.contains("flag"));
  EXPECT_EQ(probe(file, {"flag", "flag"}), "null");
}

#ifndef Q_OS_WIN
TEST(Preferences, StoringTheHeldValueWritesNothing) {
  QTemporaryDir dir;
  const QString file = dir.filePath("prefs.ini");
  // Every write replaces the file: a new inode tells a write from none.
  const auto inode = [&] {
    struct stat st {};
    // EXPECT is needed here because ASSERT returns without a value, which does not compile in a
    // lambda that returns one.
    EXPECT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    return st.st_ino;
  };
  Preferences prefs(file);
  prefs.setBool("flag", true);
  prefs.setInt("count", 7);
  prefs.setString("text", "a, b");
  prefs.setStringList("list", {"x", "y"});
  const auto first = inode();
  prefs.setBool("flag", true);
  prefs.setInt("count", 7);
  prefs.setString("text", "a, b");
  prefs.setStringList("list", {"x", "y"});
  // The four repeated calls store what is already held, so the file must not have been replaced.
  EXPECT_EQ(inode(), first);
  prefs.setInt("count", 8);
  EXPECT_NE(inode(), first);
  // Changed by another process and re-read: the earlier value is written again.
  probe(file, {"set-list", "list", "solo"});
  // Without this reload the object would still hold x and y and would skip the next call as
  // unchanged.
  prefs.reload();
  prefs.setStringList("list", {"x", "y"});
  EXPECT_EQ(probe(file, {"list", "list"}), R"J(["x","y"])J");
}
#endif

TEST(Preferences, AWriteThatCannotBeStoredFails) {
  QTemporaryDir dir;
  // A plain file stands where the preferences need a folder, so the write fails whatever rights
  // the user running the test has.
  QFile blocker(dir.filePath("not-a-dir"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  Preferences prefs(dir.filePath("not-a-dir/prefs.ini"));
  try {
    prefs.setBool("privacy_disclosure_v1", true);
    FAIL() << "expected the write to fail";
  } catch (const KivError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Os);
  }
}

#ifndef Q_OS_WIN
namespace {
// lstat describes a link itself, not its target. The mask drops the file type and keeps the
// permission bits, so a regular file's 0100600 becomes 0600.
mode_t modeOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
  return st.st_mode & 07777;
}
}  // namespace

TEST(Profile, PreferencesAreOwnerOnlyAcrossRewrites) {
  // With this umask new folders would normally get 0755 and new files 0644, so the expected 0700
  // and 0600 cannot come from the environment.
  const mode_t previous = ::umask(022);
  QTemporaryDir dir;
  const QString root = dir.filePath("a/b");
  {
    Preferences prefs(root + "/preferences.ini");
    prefs.setString("subscription_url", "https://panel.kiv.test/subs/secret-token/config.json");
    prefs.setBool("kill_switch", true);  // a second atomic rewrite
  }
  // Neither a nor a/b existed before, so the created parent must be restricted as well as the last
  // folder.
  EXPECT_EQ(modeOf(dir.filePath("a")), 0700u);
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(root + "/preferences.ini"), 0600u);
  ::umask(previous);
}

TEST(Profile, AnExistingProfileIsTightened) {
  QTemporaryDir dir;
  const QString root = dir.filePath("profile");
  ASSERT_TRUE(QDir().mkpath(root + "/kivvpn-telemetry/pending"));
  // Each expected mode is the earlier one with the group and other bits cleared: 0775 becomes 0700
  // and 0640 becomes 0600. No owner bit is added.
  struct Entry {
    QString path;
    mode_t before;
    mode_t after;
  } entries[] = {
      {root, 0755, 0700},
      {root + "/kivvpn-telemetry", 0775, 0700},
      {root + "/kivvpn-telemetry/pending", 0777, 0700},
      {root + "/preferences.ini", 0644, 0600},
      {root + "/kivvpn-telemetry/current.ndjson", 0666, 0600},
      {root + "/kivvpn-telemetry/pending/events-1.ndjson", 0640, 0600},
      {root + "/helper", 0755, 0700},  // owner bits stay as they were
  };
  for (const auto& e : entries) {
    if (!QFileInfo(e.path).isDir()) {
      QFile f(e.path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // The mode is set explicitly because the one given at creation depends on the umask.
    ASSERT_EQ(::chmod(QFile::encodeName(e.path).constData(), e.before), 0);
  }
  // A link out of the profile is not followed.
  QFile outside(dir.filePath("outside.txt"));
  ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
  outside.close();
  ASSERT_EQ(::chmod(QFile::encodeName(outside.fileName()).constData(), 0644), 0);
  ASSERT_TRUE(QFile::link(outside.fileName(), root + "/link"));

  paths::restrictTreeToOwner(root);
  for (const auto& e : entries) EXPECT_EQ(modeOf(e.path), e.after) << e.path.toStdString();
  // Following the link would have turned the target's 0644 into 0600.
  EXPECT_EQ(modeOf(outside.fileName()), 0644u);
}
#endif

TEST(Preferences, WritesWorkAgainOnceTheCauseIsGone) {
  QTemporaryDir dir;
  const QString file = dir.filePath("prefs.ini");
  // A folder with something in it takes the file's own path, so the first write cannot put a file
  // there.
  ASSERT_TRUE(QDir().mkpath(file + "/in-the-way"));
  Preferences prefs(file);
  EXPECT_THROW(prefs.setBool("kill_switch", true), KivError);
  ASSERT_TRUE(QDir(file).removeRecursively());
  // Same object, same value: if the failed call had been remembered as stored, this one would be
  // skipped as unchanged and the setting lost.
  prefs.setBool("kill_switch", true);
  Preferences other(file);
  EXPECT_EQ(other.getBool("kill_switch"), true);
}

#ifndef Q_OS_WIN
TEST(Profile, QuickReplacementSwapsWholeFilesAndLeavesNothingBehind) {
  const mode_t previous = ::umask(022);
  QTemporaryDir dir;
  const QString path = dir.filePath("engines.pid");
  QFile old(path);
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  // The earlier text is longer than the new one, so writing over it in place would leave its tail
  // behind.
  old.write("a much longer earlier content that must not survive in part\n");
  old.close();
  // A reader that opened the earlier file keeps reading it whole.
  QFile reader(path);
  ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
  QString error;
  ASSERT_TRUE(paths::replaceFileContents(path, "singbox 42 /opt/kiv/sing-box\n", &error)) << error.toStdString();
  EXPECT_EQ(reader.readAll(), QByteArray("a much longer earlier content that must not survive in part\n"));
  QFile now(path);
  ASSERT_TRUE(now.open(QIODevice::ReadOnly));
  EXPECT_EQ(now.readAll(), QByteArray("singbox 42 /opt/kiv/sing-box\n"));
  // The earlier file was created as 0644 under this umask, so 0600 shows that the replacement does
  // not inherit its mode.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"engines.pid"});
  // A folder that is not there: an error and no file.
  EXPECT_FALSE(paths::replaceFileContents(dir.filePath("gone/engines.pid"), "x", &error));
  EXPECT_FALSE(error.isEmpty());
  // The missing folder must not be created as a side effect of the failed call.
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("gone")));
  ::umask(previous);
}
#endif

// A stand-in for GetConsoleProcessList as Windows answers it: the number of attached processes
// always, the buffer filled only when they all fit. With more than 64 attached, reading the
// first 64 entries read what was never written.
TEST(WholeList, AskedAgainWhenTheListDoesNotFit) {
  struct Case {
    std::size_t attached;
    int growBy;  // processes that attach between two calls, on the first call only
  } cases[] = {{1, 0}, {64, 0}, {65, 0}, {300, 0}, {65, 30}, {0, 0}};
  for (const auto& c : cases) {
    std::vector<unsigned long> console;
    for (std::size_t i = 0; i < c.attached; ++i) console.push_back(1000 + i);
    int calls = 0;
    // Takes the count before adding processes, so the first call reports the old number. For {65,
    // 30} it answers 65 while 95 are now attached; a buffer sized for just 65 is again too small,
    // and the caller has to ask once more.
    auto list = [&](unsigned long* ids, std::size_t room) -> unsigned long {
      const std::size_t count = console.size();
      if (count <= room) std::copy(console.begin(), console.end(), ids);
      if (calls++ == 0)
        for (int i = 0; i < c.growBy; ++i) console.push_back(5000 + i);
      return static_cast<unsigned long>(count);
    };
    const std::vector<unsigned long> got = kiv::wholeList<unsigned long>(list);
    // Zero is how the Windows call reports failure; it must end in an empty list, not in further
    // asking.
    if (c.attached == 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    EXPECT_EQ(got, console) << c.attached << " attached";
  }
}

// The window, the tray item and the screen reader show "Kiv B2B" as the application's name, while
// every user's profile stays in the folder the program's first name "kivvpn" gave it.
TEST(Paths, TheProfileFolderKeepsTheProgramsNameWhateverNameTheApplicationShows) {
  // The variable names a profile folder of its own, which would hide the default this test is
  // about.
  if (!qEnvironmentVariableIsEmpty("KIVVPN_PROFILE_DIR")) GTEST_SKIP() << "profile named by the environment";
  const QString named = kiv::paths::profileRoot();  // the test process's own profile
  kiv::paths::setProfileRoot({});
  const QString app = QCoreApplication::applicationName();
  const QString org = QCoreApplication::organizationName();
  QCoreApplication::setOrganizationName(QStringLiteral("Kiv B2B"));
  QCoreApplication::setApplicationName(QStringLiteral("kivvpn"));
  // Qt builds this location from the organization and application names, so it has to be read
  // while the application is still called kivvpn.
  const QString expected = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
  kiv::paths::useProgramProfileFolder();
  // Renaming after the folder was chosen is the point of the test: profileRoot() must still give
  // the earlier path.
  QCoreApplication::setApplicationName(QStringLiteral("Kiv B2B"));
  const QString root = kiv::paths::profileRoot();
  kiv::paths::useProgramProfileFolder(false);
  QCoreApplication::setApplicationName(app);
  QCoreApplication::setOrganizationName(org);
  // The globals are restored before the checks, so a failed check does not leave other tests with
  // changed names or another profile.
  kiv::paths::setProfileRoot(named);
  EXPECT_EQ(root, expected);
  EXPECT_TRUE(expected.endsWith(QStringLiteral("/Kiv B2B/kivvpn"))) << expected.toStdString();
}
