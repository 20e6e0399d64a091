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

TEST_F(ModulesTest, EmptyAccountLongNamesAndHiddenEntitlements) {
    init_demo_profile();
    auto account = sandbox().demo_account();
    account["entitlements"] = nlohmann::json::array();
    sandbox().write_account(account);
    auto r = vorpane({"modules"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, legend(false) + header() + kRule);

    account["entitlements"] = {{{"name", "A Module Name Of Thirty Chars!"},
                                {"code", "ENT_ABCDEFGHIJKLMNOPQRSTUVWXYZ_ABC"},
                                {"packages", {"p1"}},
                                {"required_entitlements", nlohmann::json::array()}},
                               {{"name", "No Packages"},
                                {"code", "ENT_EMPTY"},
                                {"packages", nlohmann::json::array()},
                                {"required_entitlements", nlohmann::json::array()}},
                               {{"name", "Missing Packages"},
                                {"code", "ENT_NONE"},
                                {"required_entitlements", nlohmann::json::array()}},
                               {{"name", "Internal"},
                                {"code", "ENT_PKG_SECRET"},
                                {"packages", {"p2"}},
                                {"required_entitlements", nlohmann::json::array()}}};
    sandbox().write_account(account);
    // The previous answer is cached for 30 seconds: start from a fresh profile.
    init_demo_profile();
    r = vorpane({"modules"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, legend(false) + header() +
                         "A Module Name Of Thirty Chars!: ABCDEFGHIJKLMNOPQRSTUVWXYZ_ABC:p1\n" +
                         kRule);
}

TEST_F(ModulesTest, EntitlementsAreCachedAcrossRunsAndTokenExchangedOnce) {
    init_demo_profile();
    ASSERT_EQ(vorpane({"modules"}).status, 0);
    ASSERT_EQ(vorpane({"modules"}).status, 0);
    auto log = sandbox().requests();
    EXPECT_EQ(count_route(log, "entitlements"), 1u);
    EXPECT_EQ(count_route(log, "token"), 1u);
    // init empties the cache: the next listing asks again.
    init_demo_profile();
    ASSERT_EQ(vorpane({"modules"}).status, 0);
    EXPECT_EQ(count_route(sandbox().requests(), "entitlements"), 2u);
}

TEST_F(ModulesTest, RequestsCarryTheDescribedHeadersAndHosts) {
    init_demo_profile();
    ASSERT_EQ(vorpane({"modules"}).status, 0);
    auto log = sandbox().requests();
    ASSERT_GE(log.size(), 2u);
    const auto& token = log[0];
    EXPECT_EQ(token["method"], "POST");
    EXPECT_EQ(token["path"], "/oauth/token");
    EXPECT_EQ(token["host"].get<std::string>().rfind("token.cloud.localhost", 0), 0u);
    EXPECT_EQ(token["body"], "{\"grant_type\": \"client_credentials\"}");
    EXPECT_EQ(token["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(token["headers"]["Authorization"], "Basic ZGVtby1pZDpkZW1vLXNlY3JldA==");
    const auto& ent = log[1];
    EXPECT_EQ(ent["path"], "/v1/license/entitlements");
    EXPECT_EQ(ent["host"].get<std::string>().rfind("core.cloud.localhost", 0), 0u);
    EXPECT_EQ(ent["headers"]["Accept"], "application/vnd.api+json");
    EXPECT_EQ(ent["headers"]["Authorization"], "Bearer test-access-token");
    EXPECT_EQ(ent["headers"]["User-Agent"], "vorpane/0.9.2");
}

TEST_F(ModulesTest, DevCloudProfileUsesDevHosts) {
    auto account = sandbox().demo_account();
    auto r = vorpane({"init", "--token-id", account["token_id"].get<std::string>(), "--token",
                      account["token"].get<std::string>(), "--cloud-environment", "dev"});
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(vorpane({"modules"}).status, 0);
    auto log = sandbox().requests();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0]["host"].get<std::string>().rfind("token.dev.cloud.localhost", 0), 0u);
    EXPECT_EQ(log[1]["host"].get<std::string>().rfind("core.dev.cloud.localhost", 0), 0u);
}

TEST_F(ModulesTest, FailuresEndWithOneLineAndStatusOne) {
    init_demo_profile();
    auto account = sandbox().demo_account();
    struct Case {
        nlohmann::json fault;
        std::string expected;
    };
    for (const Case& c :
         {Case{{{"status", 500}}, "500 Server Error"}, Case{{{"body", "garbage{"}}, "not JSON"},
          Case{{{"body", "{\"a\": 1}"}}, "not a list"},
          Case{{{"body", "[{\"name\": 1, \"packages\": [\"a\"]}]"}}, "name"},
          Case{{{"drop", true}}, "core.cloud.localhost"},
          Case{{{"truncate", true}}, "core.cloud.localhost"}}) {
        account["faults"] = {{"entitlements", c.fault}};
        sandbox().write_account(account);
        auto r = vorpane({"modules"});
        EXPECT_EQ(r.status, 1) << c.fault.dump();
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.fault.dump() << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.find("demo-secret"), std::string::npos);
        EXPECT_EQ(r.err.find("test-access-token"), std::string::npos);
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
}

} // namespace
} // namespace vorpane::test
