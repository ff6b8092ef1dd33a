// The managed policy: member checks (the valid members of an invalid policy still apply), the
// file's ownership, mode, size and kind, the change watch, and its lines in the diagnostics report.
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/login_task.h"
#include "core/managed_policy.h"
#include "core/paths.h"
#include "core/win_registry.h"
#include "support/fakes.h"
#include "screens/diagnostics_screen_state.h"

using namespace kiv;
using namespace kiv::test;

namespace {

// Hands the text over with "p" as the source name. QByteArray(const char*) ends at the first NUL
// byte, so inputs here must not contain one.
ManagedPolicy parse(const char* text) { return parsePolicyText(QByteArray(text), QStringLiteral("p")); }

}  // namespace

// Starts with a policy that breaks no rule, then runs a table of policies that each break one, and
// ends with the two bounds on depth and size. A new member belongs in the first policy, and its
// type error in the table.
TEST(ManagedPolicy, MembersAreCheckedOneByOneAndTheValidOnesApply) {
  const ManagedPolicy full = parse(R"({
    "enrollment_code": " DEMO-1234 ", "subscription_url": "https://panel.example/subs/x",
    "kill_switch": true, "ru_bypass": false, "ai_bypass": true, "ad_block": false,
    "bypass_domains": ["corp.example", "corp.example", "wiki.corp.example"],
    "methods": ["direct"], "locked": ["kill_switch", "method"],
    "privacy_notice_accepted": true, "connect_at_login": true, "hide_reset": true})");
  // An empty list also covers the members that are not compared below: a mistyped or unknown one
  // would leave a line here. The problems are printed on failure to show which member was refused.
  EXPECT_TRUE(full.problems.isEmpty()) << full.problems.join(QStringLiteral("; ")).toStdString();
  // Blanks around the code are cut off: " DEMO-1234 " in the file becomes "DEMO-1234".
  EXPECT_EQ(full.enrollmentCode, QStringLiteral("DEMO-1234"));
  EXPECT_EQ(full.subscriptionUrl, QStringLiteral("https://panel.example/subs/x"));
  EXPECT_EQ(full.killSwitch, true);
  // An unset switch equals neither true nor false, so comparing with false proves that the member
  // was read and not merely left out.
  EXPECT_EQ(full.ruBypass, false);
  // Repeats are dropped and the order of first appearance stays: three entries in the file give
  // two here.
  EXPECT_EQ(full.bypassDomains, (QStringList{"corp.example", "wiki.corp.example"}));
  EXPECT_EQ(full.methods, QStringList{"direct"});
  EXPECT_EQ(full.locked, (QStringList{"kill_switch", "method"}));
  EXPECT_EQ(full.connectAtLogin, true);
  EXPECT_EQ(full.hideReset, true);

  // One policy text with one broken rule. Most rows put a valid member or entry beside the broken
  // one, to show that it survives.
  struct Case {
    const char* text;
    QStringList problems;
    // Gets the parsed policy and returns true when exactly the valid rest was kept. For a switch,
    // !p.killSwitch means "not set", while p.adBlock == false means "set to false".
    std::function<bool(const ManagedPolicy&)> kept;  // what still applies
  };
  // Lists are treated in two ways. A wrong entry drops the whole of bypass_domains: ["a.example",
  // 3] leaves it empty. An unknown name in locked or methods drops only that name: ["kill_switch",
  // "everything"] still locks kill_switch. Text that is not an object, or not JSON, leaves an
  // empty policy with a single problem.
  const std::vector<Case> cases{
      {R"({"kill_switch": "yes", "ad_block": false})", {"kill_switch: must be true or false, not a text"},
       [](const ManagedPolicy& p) { return !p.killSwitch && p.adBlock == false; }},
      {R"({"enrollment_code": 42, "ru_bypass": true})", {"enrollment_code: must be a text, not a number"},
       [](const ManagedPolicy& p) { return !p.enrollmentCode && p.ruBypass == true; }},
      {R"({"enrollment_code": "   "})", {"enrollment_code: is empty"}, [](const ManagedPolicy& p) { return p.empty(); }},
      {R"({"bypass_domains": "corp.example"})", {"bypass_domains: must be a list of texts, not a text"},
       [](const ManagedPolicy& p) { return p.bypassDomains.isEmpty(); }},
      {R"({"bypass_domains": ["a.example", 3]})", {"bypass_domains: every entry must be a non-empty text"},
       [](const ManagedPolicy& p) { return p.bypassDomains.isEmpty(); }},
      {R"({"locked": ["kill_switch", "everything"]})", {"locked: unknown setting \"everything\""},
       [](const ManagedPolicy& p) { return p.locked == QStringList{"kill_switch"}; }},
      {R"({"methods": ["dns_tunnel", "xhttp"]})", {"methods: unknown method \"dns_tunnel\""},
       [](const ManagedPolicy& p) { return p.methods == QStringList{"xhttp"}; }},
      {R"({"killswitch": true, "hide_reset": true})", {"killswitch: unknown member"},
       [](const ManagedPolicy& p) { return p.hideReset == true && !p.killSwitch; }},
      {R"({"privacy_notice_accepted": null})", {"privacy_notice_accepted: must be true or false, not null"},
       [](const ManagedPolicy& p) { return p.empty(); }},
      {R"([true])", {"the policy is a list, not an object"}, [](const ManagedPolicy& p) { return p.empty(); }},
      {R"({"kill_switch": tru)", {"the policy is not valid JSON"}, [](const ManagedPolicy& p) { return p.empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ManagedPolicy p = parse(c.text);
    // The whole list is compared, so a second, unexpected problem fails the row just as a missing
    // one does.
    EXPECT_EQ(p.problems, c.problems);
    EXPECT_TRUE(c.kept(p));
  }
  // Deeper than the JSON bound, and larger than 64 KiB, without being parsed.
  EXPECT_EQ(parse((std::string(200, '[') + std::string(200, ']')).c_str()).problems,
            QStringList{"the policy is not valid JSON"});
  // The text is well-formed JSON with a known member of the right type, so only its size can be
  // the reason for the refusal: 70 * 1024 is 71680 bytes against a bound of 65536. The nested
  // brackets above are well-formed too, which leaves their depth of 200 as the reason there.
  const QByteArray big = "{\"enrollment_code\": \"" + QByteArray(70 * 1024, 'A') + "\"}";
  EXPECT_EQ(parsePolicyText(big, {}).problems, QStringList{"the policy is larger than 64 KiB and was not read"});
}

// The registry's values (as the wine test reads them with `reg add`) become the same members a
// file gives; a refused type or a number other than 0/1 is a problem of its member only.
TEST(ManagedPolicy, RegistryValuesApplyAsTheFileMembersDo) {
  using win_registry::PolicyValue;
  using Kind = PolicyValue::Kind;
  win_registry::PolicyValues read;
  read.present = true;
  // The values are filled by position: name, kind, text, flag, number, list. Only the slot that
  // fits the kind counts, so ru_bypass carries false in the flag slot but is judged by its number
  // 2. A field added in the middle of PolicyValue would shift these rows.
  read.values = {
      {"enrollment_code", Kind::Text, "ABC-123"},
      {"kill_switch", Kind::Flag, {}, true},
      {"ad_block", Kind::Flag, {}, false},
      {"ru_bypass", Kind::Number, {}, false, 2},
      {"ai_bypass", Kind::Refused, "has registry type REG_BINARY; only REG_SZ, REG_DWORD and REG_MULTI_SZ are read"},
      {"methods", Kind::List, {}, false, 0, {"direct", "xhttp"}},
      {"bypass_domains", Kind::List, {}, false, 0, {"corp.example"}},
      {"locked", Kind::Text, "kill_switch"},
  };
  const ManagedPolicy p = policyFromRegistryValues(read, QStringLiteral("HKLM\\SOFTWARE\\Policies\\Kiv B2B"));
  EXPECT_EQ(p.enrollmentCode, QStringLiteral("ABC-123"));
  EXPECT_EQ(p.killSwitch, true);
  EXPECT_EQ(p.adBlock, false);
  EXPECT_EQ(p.methods, (QStringList{"direct", "xhttp"}));
  EXPECT_EQ(p.bypassDomains, QStringList{"corp.example"});
  // On an optional, EXPECT_FALSE asks whether a value is present. The refused switches must stay
  // unset, which is different from being set to false as ad_block is.
  EXPECT_FALSE(p.ruBypass);
  EXPECT_FALSE(p.aiBypass);
  EXPECT_TRUE(p.locked.isEmpty());
  // The order is part of the check. ai_bypass leads although ru_bypass stands before it in the
  // input: the value refused by its registry type is reported ahead of those that fail the member
  // checks. The refusal text is taken over behind the member's name.
  EXPECT_EQ(p.problems, (QStringList{
                            "ai_bypass: has registry type REG_BINARY; only REG_SZ, REG_DWORD and REG_MULTI_SZ are read",
                            "ru_bypass: must be true or false, not a number",
                            "locked: must be a list of texts, not a text",
                        }));

  // Size is signalled by a flag and no values, and must give the same words as an oversized file
  // does, so that both sources read alike in a report.
  win_registry::PolicyValues large;
  large.present = true;
  large.tooLarge = true;
  EXPECT_EQ(policyFromRegistryValues(large, {}).problems, QStringList{"the policy is larger than 64 KiB and was not read"});
  // Here present keeps its default and only the error number is set. A key that cannot be opened
  // has to show up as a problem, with the number in the text, and not pass for a machine without a
  // policy.
  win_registry::PolicyValues unreadable;
  unreadable.openError = 5;
  EXPECT_EQ(policyFromRegistryValues(unreadable, {}).problems, QStringList{"the policy key cannot be read (error 5)"});
}

// Gives each test a temporary directory of its own with a policy folder in it, and the path of a
// policy file that does not exist yet. Tests create the file with write() and then change its
// owner, mode or kind.
class PolicyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Giving a file to another user with chown needs root, and a file made by an ordinary user
    // would fail the owner check in every row. A skip in SetUp also keeps the test body from
    // running.
    if (geteuid() != 0) GTEST_SKIP() << "ownership checks need root (the policy file is root's)";
    folder = dir.filePath(QStringLiteral("kiv-b2b"));
    // mkpath leaves the folder's mode to the umask, so the mode is set explicitly afterwards. With
    // a loose umask the folder check would otherwise answer in place of the rule under test.
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    path = folder + QStringLiteral("/policy.json");
  }
  // Writes in place: an existing file is truncated and keeps its inode, owner and group. The mode
  // is set after closing because the umask would cut it at creation; with umask 022, a wanted 0664
  // would come out as 0644. A failed ASSERT leaves only this helper, not the test that called it.
  void write(const QByteArray& bytes, mode_t mode = 0644) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
  }
  // Removes the directory with all its contents when the fixture is destroyed, so tests need not
  // delete what they leave behind.
  QTemporaryDir dir;
  QString folder, path;
};

// First checks that a missing file counts as no policy, then arranges one file state per row and
// reads it. Each refused row breaks a single rule, so the expected text names the check that
// caught it.
TEST_F(PolicyFileTest, OnlyARootFileThatNoOneElseCanWriteIsRead) {
  EXPECT_TRUE(readPolicyFile(path).problems.isEmpty());  // no file: no policy, no problem
  EXPECT_TRUE(readPolicyFile(path).empty());

  const QByteArray good = R"({"kill_switch": true})";
  struct Case {
    const char* name;
    // Runs inside the loop, after the cleanup, and not while the table is built. The lambdas hold
    // references to good and to the fixture, both of which outlive the loop.
    std::function<void()> arrange;
    QString problem;  // empty: read
  };
  const std::vector<Case> cases{
      {"root's, 0644", [&] { write(good); }, {}},
      {"group root may write", [&] { write(good, 0664); }, {}},
      {"world-writable", [&] { write(good, 0666); }, "the policy file can be written by other users"},
      {"another group may write",
       [&] {
         // The mode is the same 0664 that the row for group root accepts, and the owner stays
         // root. Only the group differs, so the group id alone decides between the two rows.
         write(good, 0664);
         ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 0, 65534), 0);
       },
       "the policy file can be written by a group other than root's"},
      {"not root's",
       [&] {
         // The group changes along with the owner, but 0644 gives it no write bit. That leaves the
         // owner as the only rule broken.
         write(good);
         ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
       },
       "the policy file is not owned by root"},
      {"a folder others can write",
       [&] {
         // The file itself is the accepted one. Whoever can write to the folder can rename or
         // delete the file and put another in its place, so the file's own mode is not enough.
         write(good);
         ::chmod(QFile::encodeName(folder).constData(), 0777);
       },
       "the policy folder can be written by other users"},
      {"10 MB", [&] { write("{\"hide_reset\": true, \"x\": \"" + QByteArray(10 * 1024 * 1024, 'x') + "\"}"); },
       "the policy is larger than 64 KiB and was not read"},
      {"a symbolic link",
       [&] {
         // The target is a file of root's with valid content in the same folder, so nothing but
         // the link stands in the way of reading it. The expected text is the system's message for
         // ELOOP, which an open that does not follow links returns.
         const QString target = folder + QStringLiteral("/real.json");
         QFile f(target);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         f.write(good);
         f.close();
         // QFile::link takes the existing file first and the name of the new link second.
         ASSERT_TRUE(QFile::link(target, path));
       },
       "the policy file cannot be read: Too many levels of symbolic links"},
      {"a folder in its place", [&] { ASSERT_TRUE(QDir().mkpath(path)); }, "the policy is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two removals are needed because rows leave different things behind: QFile::remove deletes a
    // file or the link itself, and removeRecursively the directory of the last row. The folder's
    // mode is put back too, or the row that sets 0777 would make every later row fail on the
    // folder.
    QFile::remove(path);
    QDir(path).removeRecursively();
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    c.arrange();
    const ManagedPolicy p = readPolicyFile(path);
    // The source is filled in even when the file is refused, so that a problem can be shown with
    // the path it belongs to.
    EXPECT_EQ(p.source, path);
    if (c.problem.isEmpty()) {
      EXPECT_TRUE(p.problems.isEmpty()) << p.problems.join(QStringLiteral("; ")).toStdString();
      EXPECT_EQ(p.killSwitch, true);
    } else {
      EXPECT_EQ(p.problems, QStringList{c.problem});
      EXPECT_TRUE(p.empty());  // refused as a whole
    }
  }
}

// Takes one file through creation, replacement, a write in place and removal, with the same source
// object watching throughout. After each step the signal must come first, and then a fresh read
// must show the new content.
TEST_F(PolicyFileTest, TheWatchTellsOfWritesReplacementsAndRemoval) {
  // Built while the file does not exist yet, so its creation can be noticed only if the watch
  // covers more than the file itself.
  SystemPolicySource source(path);
  QSignalSpy changed(&source, &PolicySource::changed);
  // Pumps events until a new signal arrives, for at most 100 rounds of 20 ms, about two seconds,
  // and tells whether one came. The count is taken on entry, so signals delivered earlier do not
  // satisfy it. Call it after the change, once per step.
  const auto waitChange = [&] {
    const int before = int(changed.count());
    for (int i = 0; i < 100 && changed.count() == before; ++i) pump(20ms);
    return changed.count() > before;
  };
  write(R"({"ad_block": false})");  // created
  ASSERT_TRUE(waitChange());
  // Each step looks for a value that the step before did not have: ad_block false, then true, then
  // hide_reset set, then nothing. A read that returned old content would fail even though the
  // signal came.
  EXPECT_EQ(source.read().adBlock, false);
  // Replaced by a rename, as configuration tools do.
  const QString next = folder + QStringLiteral("/policy.json.new");
  {
    // The inner scope destroys the QFile, which flushes and closes it before the rename. Otherwise
    // the watch could lead to a read of an incomplete file.
    QFile f(next);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"ad_block": true})");
  }
  ::chmod(QFile::encodeName(next).constData(), 0644);
  // The system call is used because QFile::rename refuses to overwrite an existing file. The path
  // then leads to a new inode, so a watch tied to the old one would fall silent; the write in
  // place that follows checks for that.
  ASSERT_EQ(::rename(QFile::encodeName(next).constData(), QFile::encodeName(path).constData()), 0);
  ASSERT_TRUE(waitChange());
  EXPECT_EQ(source.read().adBlock, true);
  // Written in place after the replacement: still watched.
  write(R"({"ad_block": false, "hide_reset": true})");
  ASSERT_TRUE(waitChange());
  EXPECT_EQ(source.read().hideReset, true);
  QFile::remove(path);
  ASSERT_TRUE(waitChange());
  EXPECT_TRUE(source.read().empty());
}

// Builds the report from filled-in fields alone, without a policy file or a running client.
TEST(ManagedPolicy, TheDiagnosticsReportNamesThePolicyItsLocksAndItsProblems) {
  DiagnosticsReportInput in;
  in.status = QStringLiteral("Disconnected");
  in.policySource = QStringLiteral("/etc/kiv-b2b/policy.json");
  in.managedSettings = {"kill_switch", "method"};
  in.policyProblems = {"killswitch: unknown member"};
  const QString report = DiagnosticsScreenState::buildReport(in);
  // Matching the three lines as one text also checks their order, their indentation and that
  // nothing comes between them. The leading line break makes the block start on a line of its own.
  EXPECT_TRUE(report.contains(QStringLiteral("\nPolicy: /etc/kiv-b2b/policy.json\n  Locked: kill_switch, method\n"
                                             "  Problem: killswitch: unknown member\n")))
      << report.toStdString();
  // policySource stays set. With neither locks nor problems the whole block is left out, so a
  // source alone does not bring up the "Policy:" line.
  in.managedSettings.clear();
  in.policyProblems.clear();
  EXPECT_FALSE(DiagnosticsScreenState::buildReport(in).contains(QStringLiteral("Policy:")));
}

// Elevated with another account's credentials, the client runs in that account's profile: the
// report and the screen say which profile is in use.
TEST(ManagedPolicy, TheDiagnosticsReportAndScreenNameTheProfileInUse) {
  DiagnosticsReportInput in;
  in.profile = QStringLiteral("/home/ivan/.local/share/kivvpn");
  QString report = DiagnosticsScreenState::buildReport(in);
  EXPECT_TRUE(report.contains(QStringLiteral("\nProfile: /home/ivan/.local/share/kivvpn\n"))) << report.toStdString();
  // No account was given, so its line must be missing altogether instead of appearing with nothing
  // after the colon.
  EXPECT_FALSE(report.contains(QStringLiteral("Profile account")));
  in.profile = QStringLiteral("C:\\Users\\admin\\AppData\\Local\\kivvpn");
  in.profileAccount = QStringLiteral("PC\\admin");
  report = DiagnosticsScreenState::buildReport(in);
  EXPECT_TRUE(report.contains(QStringLiteral("\nProfile: C:\\Users\\admin\\AppData\\Local\\kivvpn\nProfile account: PC\\admin (elevated)\n")))
      << report.toStdString();

  // The account first on the screen: a long folder is cut at its end.
  EXPECT_EQ(DiagnosticsScreenState::profileText(in.profile, in.profileAccount),
            QStringLiteral("PC\\admin (elevated): C:\\Users\\admin\\AppData\\Local\\kivvpn"));
  // Without an account the folder stands alone, with no "(elevated)" and no colon before it.
  EXPECT_EQ(DiagnosticsScreenState::profileText(QStringLiteral("/p"), {}), QStringLiteral("/p"));

  QTemporaryDir dir;
  // Set before the view is created, so that the view finds this root whenever it looks up the
  // profile.
  paths::setProfileRoot(dir.path());
  // Resets the process-wide root on every way out, as later tests would otherwise use a deleted
  // directory. Destruction runs in reverse order: the view goes first, then the root is reset,
  // then the directory is removed.
  const auto restore = qScopeGuard([] { paths::setProfileRoot({}); });
  DiagnosticsScreenState view;
  // Read by name through the meta-object system. A renamed property would give an invalid QVariant
  // and so an empty text, which does not match.
  EXPECT_EQ(view.property("profileText").toString(), QDir::toNativeSeparators(paths::profileRoot()));
}

// ---------------------------------------------------------------------------------------------
// The start at login on Windows: the scheduled task's definition (the COM side runs under wine).

namespace {

constexpr std::string_view kUser = "CORP\\ivan";
// The spaces in this path matter: without quotes, a command line could be split at "C:\Program".
constexpr std::string_view kExe = "C:\\Program Files\\Kiv B2B\\kivvpn.exe";

// The task as the Task Scheduler gives it back: its own order and indentation, a comment, defaults
// spelled out, the account without its domain and in another case.
constexpr std::string_view kStored = R"(<?xml version="1.0" encoding="UTF-16"?>
<!-- kept by the Task Scheduler -->
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo><Date>2027-01-01T05:00:00</Date><Author>CORP\admin</Author>
    <Description>Starts Kiv B2B at log on, as the organisation's policy asks.</Description></RegistrationInfo>
  <Principals>
    <Principal id="Author"><RunLevel>HighestAvailable</RunLevel><UserId>Ivan</UserId>
      <LogonType>InteractiveToken</LogonType></Principal>
  </Principals>
  <Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy><Enabled>true</Enabled>
    <IdleSettings><StopOnIdleEnd>true</StopOnIdleEnd></IdleSettings><AllowHardTerminate>true</AllowHardTerminate>
    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit><Priority>4</Priority></Settings>
  <Triggers><LogonTrigger><Enabled>true</Enabled><UserId>corp\IVAN</UserId></LogonTrigger></Triggers>
  <Actions Context="Author"><Exec><Command>"C:\Program Files\Kiv B2B\kivvpn.exe"</Command>
    <Arguments>--login</Arguments></Exec></Actions>
</Task>)";

// Replaces the first match only. Short texts such as "<Enabled>true" occur several times in
// kStored, so callers include enough of the surrounding text to hit the right one. A text that is
// not found fails the test; otherwise a row would compare the unchanged task and prove nothing.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  const std::size_t at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

}  // namespace

// Writes the task as XML and reads it back through fieldsOf, the same reader that is used on
// stored tasks. The checks are thus on what the task means and not on its layout.
TEST(LoginTask, TheTaskRunsTheQuotedProgramAtTheSessionUsersLogOnWithTheHighestRunLevel) {
  const login_task::Fields f = login_task::fieldsOf(login_task::taskXml(kUser, kExe));
  EXPECT_EQ(f.principalUser, kUser);
  EXPECT_EQ(f.logonType, "InteractiveToken");
  EXPECT_EQ(f.runLevel, "HighestAvailable");
  EXPECT_EQ(f.triggers, std::vector<std::string>{"LogonTrigger"});
  EXPECT_EQ(f.triggerUsers, std::vector<std::string>{std::string(kUser)});  // that user's log on only
  EXPECT_EQ(f.command, "\"" + std::string(kExe) + "\"");                   // one program, spaces and all
  EXPECT_EQ(f.arguments, "--login");
  EXPECT_EQ(f.enabled, "true");
  EXPECT_EQ(f.timeLimit, "PT0S");  // the default would end the client after 72 hours

  // Names and paths with XML's own characters stay text.
  const std::string user = "CORP\\o'brien&<Co>", exe = "C:\\Program Files\\A&B <x>\\kivvpn.exe";
  const std::string xml = login_task::taskXml(user, exe);
  // Left raw, "<Co>" in the account name would open an element and change the structure of the
  // task. The equal values read back further down show that escaping loses nothing, including the
  // apostrophe and the ampersand.
  EXPECT_EQ(xml.find("<Co>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<x>"), std::string::npos) << xml;
  const login_task::Fields escaped = login_task::fieldsOf(xml);
  EXPECT_EQ(escaped.principalUser, user);
  EXPECT_EQ(escaped.triggerUsers, std::vector<std::string>{user});
  EXPECT_EQ(escaped.command, "\"" + exe + "\"");
}

// Compares the fields of a stored task with those of a freshly written one. The first row is the
// only equal one; each other row changes one thing in it, or is not a whole document.
TEST(LoginTask, AStoredTaskIsRewrittenOnlyWhenItDoesSomethingElse) {
  const login_task::Fields wanted = login_task::fieldsOf(login_task::taskXml(kUser, kExe));
  struct Case {
    const char* what;
    std::string stored;
    bool same;
  };
  // Accounts match without regard to case, and a missing domain is accepted: "Ivan" and
  // "corp\IVAN" both stand for CORP\ivan, but "OTHER\ivan" does not. Anything left out counts as a
  // difference, since the scheduler would then apply its own default. The last two rows show that
  // broken text compares as different.
  const Case cases[] = {
      {"as the Task Scheduler keeps it", std::string(kStored), true},
      {"another program", replaced(kStored, "Kiv B2B\\kivvpn.exe", "Old\\kivvpn.exe"), false},
      {"the program unquoted", replaced(kStored, "\"C:\\Program Files\\Kiv B2B\\kivvpn.exe\"", std::string(kExe)), false},
      {"no --login", replaced(kStored, "<Arguments>--login</Arguments>", ""), false},
      {"run level left to its default", replaced(kStored, "<RunLevel>HighestAvailable</RunLevel>", ""), false},
      {"a password logon", replaced(kStored, "InteractiveToken", "Password"), false},
      {"another account", replaced(kStored, "<UserId>Ivan</UserId>", "<UserId>CORP\\admin</UserId>"), false},
      {"an account of another domain", replaced(kStored, "corp\\IVAN", "OTHER\\ivan"), false},
      {"any user's log on", replaced(kStored, "<UserId>corp\\IVAN</UserId>", ""), false},
      {"a boot trigger instead", replaced(kStored, "<LogonTrigger><Enabled>true</Enabled><UserId>corp\\IVAN</UserId></LogonTrigger>",
                                          "<BootTrigger><UserId>corp\\IVAN</UserId></BootTrigger>"), false},
      {"no trigger", replaced(kStored, "<LogonTrigger><Enabled>true</Enabled><UserId>corp\\IVAN</UserId></LogonTrigger>", ""), false},
      {"turned off", replaced(kStored, "IgnoreNew</MultipleInstancesPolicy><Enabled>true", "IgnoreNew</MultipleInstancesPolicy><Enabled>false"), false},
      {"its trigger turned off", replaced(kStored, "<LogonTrigger><Enabled>true", "<LogonTrigger><Enabled>false"), false},
      {"the default time limit", replaced(kStored, "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>", ""), false},
      {"cut short", std::string(kStored.substr(0, kStored.find("<Actions"))), false},
      {"not XML", "Kiv B2B", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(login_task::sameTask(login_task::fieldsOf(c.stored), wanted), c.same) << c.what;
}

// Checks two separate questions: whether a path lies below a folder, and whether an account and a
// program can be written into a task at all.
TEST(LoginTask, OnlyAProgramWhereOnlyAdministratorsWriteAndThatTheSchedulerCannotRereadIsRegistered) {
  struct PathCase {
    const char* path;
    const char* folder;
    bool inside;
  };
  const PathCase paths[] = {
      {"C:\\Program Files\\Kiv B2B\\kivvpn.exe", "C:\\Program Files", true},
      {"c:/program files/kiv b2b/kivvpn.exe", "C:\\Program Files\\", true},
      {"\\\\?\\C:\\Program Files\\Kiv B2B\\kivvpn.exe", "C:\\Program Files", true},
      {"C:\\Program Files (x86)\\Kiv B2B\\kivvpn.exe", "C:\\Program Files", false},  // a name boundary
      {"C:\\Program Files\\..\\Users\\ivan\\kivvpn.exe", "C:\\Program Files", false},
      {"C:\\Program Files\\.\\..\\kivvpn.exe", "C:\\Program Files", false},
      {"C:\\Users\\ivan\\AppData\\Local\\Kiv B2B\\kivvpn.exe", "C:\\Program Files", false},
      {"C:\\Program Files", "C:\\Program Files", false},
      {"C:\\Program Files\\kivvpn.exe", "", false},
  };
  for (const PathCase& c : paths) EXPECT_EQ(login_task::isInside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;

  struct Case {
    std::string user, exe;
    bool refused;
  };
  // The Task Scheduler expands %NAME% in a command, so a path that looks fixed could lead
  // elsewhere at log on. A quote inside the path would end the quoted command early. Line breaks
  // are refused in both the account and the path, and neither may be empty.
  const Case cases[] = {
      {"CORP\\ivan", std::string(kExe), false},
      {"", std::string(kExe), true},
      {"CORP\\ivan", "", true},
      {"CORP\\ivan", "C:\\Program Files\\%USERPROFILE%\\kivvpn.exe", true},
      {"CORP\\ivan", "C:\\Program Files\\Kiv\"B2B\\kivvpn.exe", true},
      {"CORP\\ivan", "C:\\Program Files\\Kiv\nB2B\\kivvpn.exe", true},
      {"CORP\\iv\nan", std::string(kExe), true},
  };
  // problem() answers with a text, and an empty one means accepted. Only that much is compared, so
  // the wording can change freely.
  for (const Case& c : cases) EXPECT_EQ(login_task::problem(c.user, c.exe).empty(), !c.refused) << c.user << " " << c.exe;
}
