// The kivvpn-config tool, run as a real child process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_support.h"

extern char** environ;

namespace kiv {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
    int code = -1;
    std::string out, err;
};

class KivvpnConfigTool : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kivvpn-config-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& body) {
        const auto path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << body;
        return path;
    }

    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Runs the tool with `args`, standard input from `stdinText`.
    ToolRun run(std::vector<std::string> args, const std::string& stdinText = "") {
        const auto in = write("stdin", stdinText);
        const auto out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        args.insert(args.begin(), KIVVPN_CONFIG_TOOL);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        ToolRun r;
        const int rc = posix_spawn(&pid, KIVVPN_CONFIG_TOOL, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return r;
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    fs::path dir_;
};

const std::string kFixtures = KIV_ENGINE_CONFIG_FIXTURES;

TEST_F(KivvpnConfigTool, SingboxPrintsThePatchedConfiguration) {
    const auto settings = write("s.json", R"({"ru_bypass": false, "selected_server": "gone", "bypass_method": "direct"})");
    const ToolRun r = run({"singbox", "--settings", settings, kFixtures + "/subscription_v1.json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto config = test::Json::parse(r.out);
    EXPECT_EQ(config["outbounds"][0]["default"], "nl-amsterdam");
    EXPECT_FALSE(config.contains("_kiv_settings"));
    EXPECT_EQ(config["route"]["rules"][2]["domain_suffix"][0], "chatgpt.com");  // built-in list by default
    EXPECT_NE(r.err.find("ignoring unknown settings member \"bypass_method\""), std::string::npos);
    EXPECT_NE(r.err.find("Selected server no longer available, using Amsterdam\n"), std::string::npos);
    EXPECT_NE(r.err.find("config valid ✓\n"), std::string::npos);

    // Standard input works the same, and gives the same bytes.
    const ToolRun piped = run({"singbox", "--settings", settings}, slurp(kFixtures + "/subscription_v1.json"));
    EXPECT_EQ(piped.code, 0);
    EXPECT_EQ(piped.out, r.out);
}

TEST_F(KivvpnConfigTool, XrayPrintsTheRuntimeConfiguration) {
    const auto settings = write("s.json", R"({"bypass_domains": ["Claude.ai"], "selected_server": "us-newyork-xhttp"})");
    const ToolRun r = run({"xray", "--settings", settings, kFixtures + "/subscription_v2.json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto config = test::Json::parse(r.out);
    EXPECT_EQ(config["routing"]["rules"].back()["outboundTag"], "xhttp-us-newyork-xhttp-out");
    EXPECT_EQ(config["routing"]["rules"][0]["domain"], test::J(R"(["domain:claude.ai"])"));

    const ToolRun chosen = run({"xray", "--settings", settings, "--server", "nl-amsterdam", kFixtures + "/subscription_v2.json"});
    ASSERT_EQ(chosen.code, 0) << chosen.err;
    EXPECT_EQ(test::Json::parse(chosen.out)["routing"]["rules"].back()["outboundTag"], "xhttp-nl-out");
    EXPECT_NE(chosen.err.find("xhttp outbound=xhttp-nl-out"), std::string::npos);
}

TEST_F(KivvpnConfigTool, ExitCodesAndMessages) {
    const auto settings = write("s.json", "{}");
    const auto noDns = write("nodns.json", R"({"inbounds":[{"type":"tun"}],"outbounds":[{"type":"vless","tag":"a"}]})");
    const auto badRemote = write("remote.json", R"({"inbounds":[{"type":"tun"}],"outbounds":[{"type":"vless","tag":"a"}],
        "dns":{"servers":[{"tag":"d"}]},"route":{},"_kiv_settings":[]})");
    struct Case {
        std::vector<std::string> args;
        std::string stdinText;
        int code;
        std::string out, err;  // err: a fragment of standard error
    };
    const Case cases[] = {
        {{"validate", kFixtures + "/subscription_v1.json"}, "", 0, "ok\n", ""},
        {{"validate", kFixtures + "/subscription_v2.json"}, "", 0, "ok\n", ""},
        {{"validate", noDns}, "", 1, "", "Invalid subscription config: missing dns\n"},
        {{"validate"}, "{\"schema_version\": 2}", 1, "", "Invalid XHTTP config: available_methods must include xhttp\n"},
        {{"singbox", "--settings", settings, badRemote}, "", 1, "", "Invalid subscription config: _kiv_settings must be an object\n"},
        {{"xray", "--settings", settings, kFixtures + "/subscription_v1.json"}, "", 1, "",
         "Invalid XHTTP config: missing engines.xray\n"},
        {{"v2-url", "https://p.kiv.test/subs/tok/config.json"}, "", 0, "https://p.kiv.test/subs/v2/tok/config.json\n", ""},
        {{"v2-url", "https://p.kiv.test/subs/config.json"}, "", 1, "",
         "Invalid subscription URL: cannot derive XHTTP config URL\n"},
        {{"redact", "https://p.kiv.test/subs/abcdefghijkl/config.json"}, "", 0,
         "https://p.kiv.test/subs/abcd...ijkl/config.json\n", ""},
        {{"redact", "https://abcdefghijkl@p.kiv.test/SUBS//mnopqrstuvwx/config.json"}, "", 0,
         "https://abcd...ijkl@p.kiv.test/SUBS//mnop...uvwx/config.json\n", ""},
        {{"redact", "https://p.kiv.test/activate/DEMO-123456"}, "", 0, "https://p.kiv.test/activate/DEMO...3456\n", ""},
        {{"validate"}, "{\"inbounds\": [", 2, "", "invalid JSON in subscription (standard input)"},
        {{"validate"}, "[1, 2]", 2, "", "subscription is not a JSON object"},
        {{"validate", (dir_ / "missing.json").string()}, "", 2, "", "cannot read subscription"},
        {{"validate", dir_.string()}, "", 2, "", "cannot read subscription"},
        {{"singbox", kFixtures + "/subscription_v1.json"}, "", 2, "", "--settings is required"},
        {{"singbox", "--settings", write("bad.json", R"({"ru_bypass": "yes"})")}, "{}", 2, "",
         "settings: \"ru_bypass\" must be true or false"},
        {{"singbox", "--settings", write("bad2.json", R"({"bypass_domains": ["a.com", 1]})")}, "{}", 2, "",
         "settings: \"bypass_domains\" must be a list of strings"},
        {{"singbox", "--settings"}, "", 2, "", "--settings needs a value"},
        {{"frobnicate"}, "", 2, "", "unknown command \"frobnicate\""},
        {{}, "", 2, "", "usage: kivvpn-config"},
        {{"redact"}, "", 2, "", "redact needs a URL"},
        {{"validate", "--bogus"}, "", 2, "", "unknown option --bogus"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run(c.args, c.stdinText);
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        EXPECT_EQ(r.code, c.code) << label << r.err;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << label << "\n" << r.err;
    }
}

}  // namespace
}  // namespace kiv
