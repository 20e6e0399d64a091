// `vorpane modules` and `vorpane --info` against the fake cloud and the uv stand-in.

#include "support/e2e.hpp"

namespace vorpane::test {
namespace {

const std::string kRule =
    "_________________________  _________________________  _________________________\n";

std::string legend(bool colour) {
    std::string green = colour ? "\x1b[32mgreen\x1b[0m" : "green";
    std::string red = colour ? "\x1b[31mred\x1b[0m" : "red";
    return "\n"
           "    The following tables contains all your Vorpane modules.\n"
           "\n"
           "    Modules Name: The name of the Vorpane module in human readable form.\n"
           "    Module Key  : The unique key of the Vorpane module. Use this key to install\n"
           "                  all packages of the module via `vorpane install <module_key>`.\n"
           "    Packages    : The list of packages available for this module. Vorpane modules\n"
           "                  contain one or several python packages. You can install individual\n"
           "                  packages using `vorpane install <package_key>`\n"
           "\n"
           "    Color       : " +
           green + " indicates that the package is installed, " + red +
           " indicates that\n"
           "                  the package is not installed.\n"
           "    \n";
}

std::string header() {
    return kRule + "Module Name              : Module Key               : Packages\n" + kRule;
}

class ModulesTest : public E2ETest {};

TEST_F(ModulesTest, ListingIsExactAndNothingIsInstalledYet) {
    init_demo_profile();
    auto r = vorpane({"modules"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        legend(false) + header() +
            "Zel Foo App              : ZEL_FOO_APP              :zel-foo-core, zel-foo-utils\n"
            "Zel Bar Solver           : ZEL_BAR_SOLVER           :zel-bar-solver\n"
            "Zel Baz Free             : ZEL_BAZ_FREE             :zel-baz\n" +
            kRule);
    EXPECT_EQ(r.err, "");
    // --info prints the same; with a command named as well it prints it once.
    EXPECT_EQ(vorpane({"--info"}).out, r.out);
    EXPECT_EQ(vorpane({"--info", "modules"}).out, r.out);
}

TEST_F(ModulesTest, InstalledPackagesTurnGreenOnATerminal) {
    init_demo_profile();
    m_env["UV_STANDIN_LOG"] = (m_home.root() / "uv.log").string();
    ASSERT_EQ(vorpane({"install", "zel-foo-utils", "-y"}).status, 0);
    auto r = vorpane({"modules"}, std::nullopt, true);
    ASSERT_EQ(r.status, 0) << r.out;
    // A pseudo-terminal turns "\n" into "\r\n".
    EXPECT_NE(r.out.find("Zel Foo App              : ZEL_FOO_APP              :"
                         "\x1b[31mzel-foo-core\x1b[0m, \x1b[32mzel-foo-utils\x1b[0m\r\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\x1b[32mgreen\x1b[0m indicates"), std::string::npos);
}

TEST_F(ModulesTest, LongNamesAndEntitlementsWithoutPackagesOrHidden) {
    auto account = sandbox().demo_account();
    account["entitlements"] = {
        entitlement("A Module Name Of Thirty Chars!", "ENT_ABCDEFGHIJKLMNOPQRSTUVWXYZ_ABC", {"p1"}),
        entitlement("No Packages", "ENT_EMPTY", nlohmann::json::array()),
        {{"name", "Missing Packages"},
         {"code", "ENT_NONE"},
         {"required_entitlements", nlohmann::json::array()}},
        entitlement("Internal", "ENT_PKG_SECRET", {"p2"})};
    sandbox().write_account(account);
    init_demo_profile();
    auto r = vorpane({"modules"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, legend(false) + header() +
                         "A Module Name Of Thirty Chars!: ABCDEFGHIJKLMNOPQRSTUVWXYZ_ABC:p1\n" +
                         kRule);
}

TEST_F(ModulesTest, RequestsCarryTheDescribedHeadersToTheProfilesHosts) {
    auto account = sandbox().demo_account();
    for (const std::string env : {"cloud", "dev"}) {
        sandbox().clear_log();
        ASSERT_EQ(vorpane({"init", "--token-id", account["token_id"].get<std::string>(), "--token",
                           account["token"].get<std::string>(), "--cloud-environment", env})
                      .status,
                  0);
        ASSERT_EQ(vorpane({"modules"}).status, 0);
        auto log = sandbox().requests();
        ASSERT_GE(log.size(), 2u);
        const std::string hosts = env == "dev" ? ".dev.cloud.localhost" : ".cloud.localhost";
        const auto& token = log[0];
        EXPECT_EQ(token["method"], "POST");
        EXPECT_EQ(token["path"], "/oauth/token");
        EXPECT_EQ(token["host"].get<std::string>().rfind("token" + hosts, 0), 0u);
        EXPECT_EQ(token["body"], "{\"grant_type\": \"client_credentials\"}");
        EXPECT_EQ(token["headers"]["Content-Type"], "application/json");
        EXPECT_EQ(token["headers"]["Authorization"], "Basic ZGVtby1pZDpkZW1vLXNlY3JldA==");
        const auto& ent = log[1];
        EXPECT_EQ(ent["path"], "/v1/license/entitlements");
        EXPECT_EQ(ent["host"].get<std::string>().rfind("core" + hosts, 0), 0u);
        EXPECT_EQ(ent["headers"]["Accept"], "application/vnd.api+json");
        EXPECT_EQ(ent["headers"]["Authorization"], "Bearer test-access-token");
        EXPECT_EQ(ent["headers"]["User-Agent"], "vorpane/0.9.2");
    }
}

TEST_F(ModulesTest, HostileNamesAreDroppedWithOneWarningAndNeverReachUv) {
    const std::vector<std::string> hostile = {
        "", "/tmp/abs", "..", "../../ESCAPED", "a/b", "-x", "--python=/tmp/x", "a\x1b[2Jb",
    };
    auto account = sandbox().demo_account();
    for (const auto& name : hostile) {
        account["entitlements"].push_back(entitlement("Hostile", "ENT_" + name, {"zel-baz"}));
        account["entitlements"][0]["packages"].push_back(name);
    }
    account["entitlements"][1]["name"] = "Zel \x1b]0;owned\x07"
                                         "Bar";
    sandbox().write_account(account);
    init_demo_profile();
    m_env["UV_STANDIN_LOG"] = (m_home.root() / "uv.log").string();
    auto r = vorpane({"modules"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Zel Foo App              : ZEL_FOO_APP              :zel-foo-core, "
                         "zel-foo-utils\n"
                         "Zel \\x1b]0;owned\\x07Bar  : ZEL_BAR_SOLVER           :zel-bar-solver\n"
                         "Zel Baz Free             : ZEL_BAZ_FREE             :zel-baz\n" +
                         kRule),
              std::string::npos)
        << r.out;
    // One warning per hostile code and per hostile package of a kept module.
    EXPECT_EQ(lines_in(r.err), 2 * hostile.size()) << r.err;
    EXPECT_NE(r.err.find("Warning: ignored the entitlement \"ENT_../../ESCAPED\" from the service: "
                         "not a valid entitlement code\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Warning: ignored the package \"--python=/tmp/x\""), std::string::npos);
    EXPECT_NE(r.err.find("Warning: ignored the package \"a\\x1b[2Jb\" from the service: not a "
                         "valid package name\n"),
              std::string::npos);
    EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos);
    // One uv run for the whole listing, whatever the number of packages.
    const auto runs = read_jsonl(m_home.root() / "uv.log");
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0]["argv"], nlohmann::json({"pip", "list", "--format", "json"}));
}

TEST_F(ModulesTest, InstalledVersionsComeFromOneUvListByNormalisedName) {
    init_demo_profile();
    struct Case {
        std::string script;
        int status;
        std::string err;
    };
    const std::string complaint = R"(printf 'error: broken \033[2J interpreter\n\n' >&2; )";
    const std::string list = R"([{"name":"Zel_Foo.CORE","version":"1.0"},)"
                             R"({"name":"zel-foo-utils","version":"2.0b1",)"
                             R"("editable_project_location":"/src/utils"},)"
                             R"({"name":"other","version":"9"}])";
    const std::string failed = "Error: Error running uv with ('pip', 'list', '--format', 'json'): ";
    for (const Case& c : {
             Case{"echo '" + list + "'", 0, ""},
             Case{complaint + "exit 2", 1,
                  failed + "exit status 2: error: broken \\x1b[2J interpreter\n"},
             Case{complaint + "exit 1", 1,
                  failed + "exit status 1: error: broken \\x1b[2J interpreter\n"},
             Case{"kill -9 $$", 1, failed + "exit status -9\n"},
             Case{"echo 'Package Version'", 1,
                  "Error: uv pip list answered something that is not a package list: not valid "
                  "JSON (at byte 1)\n"},
         }) {
        write_file(m_venv / "bin" / "uv", "#!/bin/sh\n" + c.script + "\n");
        std::filesystem::permissions(m_venv / "bin" / "uv", std::filesystem::perms::owner_all);
        auto r = vorpane({"modules", "--json"});
        EXPECT_EQ(r.status, c.status) << c.script << r.err;
        EXPECT_EQ(r.err, c.err) << c.script;
        if (c.status != 0) {
            EXPECT_EQ(r.out, "") << c.script;
            continue;
        }
        const auto doc = nlohmann::json::parse(r.out);
        std::map<std::string, nlohmann::json> versions;
        for (const auto& module : doc["modules"]) {
            for (const auto& package : module["packages"]) {
                versions[package["key"]] = package["installed_version"];
            }
        }
        EXPECT_EQ(versions["zel-foo-core"], "1.0");
        EXPECT_EQ(versions["zel-foo-utils"], "2.0b1");
        EXPECT_EQ(versions["zel-bar-solver"], nullptr);
    }
}

TEST_F(ModulesTest, WrongCredentialsReportTheStatusAndNoToken) {
    auto r = vorpane({"init", "--token-id", "demo-id", "--token", "wrong"});
    ASSERT_EQ(r.status, 0);
    r = vorpane({"modules"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Authentication failed. Status code: 401\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "Error: No access token created. Did you add token id and token secret?\n");
    EXPECT_EQ(r.out.find("wrong"), std::string::npos);
}

TEST_F(ModulesTest, WithoutProfileTheListingFailsAfterTheNotice) {
    auto r = vorpane({"modules"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("No user profile found in the config.", 0), 0u);
    EXPECT_NE(r.err.find("profile"), std::string::npos) << r.err;
    EXPECT_TRUE(sandbox().requests().empty());
}

} // namespace
} // namespace vorpane::test
