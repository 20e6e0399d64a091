// `vorpane install` end to end: fake cloud, local package index, uv stand-in, real venv.
#include <chrono>
#include <fstream>
#include <future>

#include "support/e2e.hpp"

namespace vorpane::test {
namespace {

namespace fs = std::filesystem;

class InstallTest : public E2ETest {
  protected:
    void SetUp() override {
        E2ETest::SetUp();
        m_env["UV_STANDIN_LOG"] = uv_log().string();
        init_demo_profile();
    }
    fs::path uv_log() const { return m_home.root() / "uv.log"; }
    // What the uv stand-in logged per call (argv, netrc, ...), in order.
    std::vector<nlohmann::json> uv_log_entries() const { return read_jsonl(uv_log()); }
    std::vector<Args> uv_calls() const {
        std::vector<Args> calls;
        for (const auto& entry : uv_log_entries()) {
            calls.push_back(entry["argv"].get<Args>());
        }
        return calls;
    }
    // The password the sandbox index requires, which the fake cloud's /pip redirect hands out.
    std::string index_password() const {
        return Sandbox::instance().env().at("index_password").get<std::string>();
    }
    // The "auth" verdict of the last request the sandbox index saw.
    std::string last_index_auth() const {
        const auto log = read_jsonl(Sandbox::instance().dir() / "index_requests.log");
        return log.empty() ? "" : log.back().value("auth", "");
    }
    Args install_args(const Args& packages, bool dry_run) const {
        Args args = {"pip", "install"};
        args.insert(args.end(), packages.begin(), packages.end());
        for (const auto& p : packages) {
            args.insert(args.end(), {"--upgrade-package", p});
        }
        args.insert(args.end(), {"--index-url", sandbox_index()});
        if (dry_run) {
            args.emplace_back("--dry-run");
        }
        return args;
    }
    std::string sandbox_index() const { return Sandbox::instance().index_url(); }
    bool installed(const std::string& module) const { return fs::exists(site_packages() / module); }
    // A private temporary directory for this run's children (where the netrc goes).
    fs::path private_tmp() {
        const fs::path tmp = m_home.root() / "tmp";
        fs::create_directories(tmp);
        m_env["TMPDIR"] = tmp.string();
        return tmp;
    }
    fs::path site_packages() const {
        for (const auto& entry : fs::directory_iterator(m_venv / "lib")) {
            return entry.path() / "site-packages";
        }
        return {};
    }
};

TEST_F(InstallTest, ModuleWithYesInstallsItsPackagesInOneRun) {
    auto r = vorpane({"install", "zel-foo-app", "-y"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nInstalling modules and packages\n\nResolving names\n"
                         "Modules to install: ['Zel Foo App']\n"
                         "Additional packages to install: []\n"
                         "Installing\n['zel-foo-core', 'zel-foo-utils']\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Continue?"), std::string::npos);
    EXPECT_EQ(uv_calls(),
              (std::vector<Args>{install_args({"zel-foo-core", "zel-foo-utils"}, false)}));
    EXPECT_TRUE(installed("zel_foo_core"));
    EXPECT_TRUE(installed("zel_foo_utils"));
}

TEST_F(InstallTest, DryRunThenConfirmationThenInstall) {
    auto r = vorpane({"install", "Zel Baz Free", "zel-foo-utils", "zel-baz-free"}, "y\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Modules to install: ['Zel Baz ', 'Zel Baz ']\n"
                         "Additional packages to install: ['zel-foo-utils']\n"
                         "\nPreparing install and resolving dependencies for\n"
                         "['zel-baz', 'zel-foo-utils']\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Continue? [Y/n]: Installing\n['zel-baz', 'zel-foo-utils']\n"),
              std::string::npos)
        << r.out;
    Args packages = {"zel-baz", "zel-foo-utils"};
    EXPECT_EQ(uv_calls(),
              (std::vector<Args>{install_args(packages, true), install_args(packages, false)}));
    EXPECT_TRUE(installed("zel_baz"));
}

TEST_F(InstallTest, DeclinedOrAbortedConfirmationInstallsNothing) {
    auto r = vorpane({"install", "zel-baz"}, "n\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(uv_calls().size(), 1u);
    EXPECT_FALSE(installed("zel_baz"));
    EXPECT_EQ(r.out.find("Installing\n"), std::string::npos);

    r = vorpane({"install", "zel-baz"}, "maybe\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: invalid input"), std::string::npos);
    EXPECT_NE(r.err.find("Aborted!"), std::string::npos);
    EXPECT_EQ(uv_calls().size(), 2u);
    EXPECT_FALSE(installed("zel_baz"));
}

TEST_F(InstallTest, NoNamesPrintsThePlanAndNothingToInstallTwice) {
    auto r = vorpane({"install"}, "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nInstalling modules and packages\n\nResolving names\n"
                         "Modules to install: []\nAdditional packages to install: []\n"
                         "\nPreparing install and resolving dependencies for\n[]\n"
                         "Nothing to install. Call with --help for more information.\n"
                         "Continue? [Y/n]: Installing\n[]\n"
                         "Nothing to install. Call with --help for more information.\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(uv_calls().empty());
    EXPECT_EQ(count_route(sandbox().requests(), "pip"), 0u);
}

TEST_F(InstallTest, MklWithYesProvisionsOnceAndLinksTheRuntime) {
    auto r = vorpane({"install", "mkl", "-y"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("MKL will be installed.\nInstalling\n[]\n"
                         "MKL library not found. Installing MKL via pip.\n"
                         "Installing MKL via pip.\n"),
              std::string::npos)
        << r.out;
    std::string link = (m_venv / "lib" / "libmkl_rt.so").string();
    EXPECT_NE(r.out.find("Creating symlink " + link +
                         " to libmkl_rt.so.2\n"
                         "Nothing to install. Call with --help for more information.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(fs::read_symlink(link), "libmkl_rt.so.2");
    EXPECT_EQ(uv_calls(), (std::vector<Args>{install_args({"mkl"}, false)}));

    // A second run finds it and creates nothing.
    r = vorpane({"install", "mkl", "-y"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("MKL library already installed / available in " + m_venv.string() + ".\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Creating symlink"), std::string::npos);
    EXPECT_EQ(uv_calls().size(), 1u);
}

TEST_F(InstallTest, MklSpellingsAndRepeats) {
    // "MKL" is an ordinary name; a second "mkl" is a package; provisioning happens once.
    auto r = vorpane({"install", "mkl", "mkl", "MKL", "-y"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Additional packages to install: ['mkl', 'MKL']\n"), std::string::npos)
        << r.out;
    auto calls = uv_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], install_args({"mkl"}, false));
    EXPECT_EQ(calls[1], install_args({"mkl", "MKL"}, false));
}

TEST_F(InstallTest, MklLinkLayouts) {
    // "Installed" as far as the probe is concerned: metadata for mkl in site-packages.
    write_file(site_packages() / "mkl-2024.0.0.dist-info" / "METADATA",
               "Metadata-Version: 2.1\nName: mkl\nVersion: 2024.0.0\n");
    fs::path lib = m_venv / "lib";
    write_file(lib / "libmkl_rt.so.2", "x");
    write_file(lib / "libmkl_rt.so.1", "x");
    auto r = vorpane({"install", "mkl", "-y"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::read_symlink(lib / "libmkl_rt.so"), "libmkl_rt.so.1");
    EXPECT_TRUE(uv_calls().empty());

    fs::remove(lib / "libmkl_rt.so");
    fs::remove(lib / "libmkl_rt.so.2");
    fs::remove(lib / "libmkl_rt.so.1");
    write_file(lib / "libmkl_rt.so.6", "x");
    // Versions 1 to 5 only, and only those that exist: a dangling .so.3 does not count.
    fs::create_symlink("gone", lib / "libmkl_rt.so.3");
    r = vorpane({"install", "mkl", "-y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("MKL RT not found."), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(lib / "libmkl_rt.so")));
    // A dangling unversioned link is an error even with a target at hand, and stays as it was.
    write_file(lib / "libmkl_rt.so.2", "x");
    fs::create_symlink("gone", lib / "libmkl_rt.so");
    EXPECT_EQ(vorpane({"install", "mkl", "-y"}).status, 1);
    EXPECT_EQ(fs::read_symlink(lib / "libmkl_rt.so"), "gone");
}

TEST_F(InstallTest, RequirementsFileNamesJoinTheCommandLine) {
    write_file(m_home.root() / "req.txt",
               "  zel-foo-utils>=0.3  # pinned\n   # comment only\n\nzel-baz\n");
    auto r = vorpane({"install", "-r", (m_home.root() / "req.txt").string(), "-y"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Module packages come first, then names unknown to the account ("zel-foo-utils>=0.3").
    EXPECT_NE(r.out.find("Additional packages to install: ['zel-baz', 'zel-foo-utils>=0.3']"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(uv_calls(),
              (std::vector<Args>{install_args({"zel-baz", "zel-foo-utils>=0.3"}, false)}));
    EXPECT_TRUE(installed("zel_foo_utils"));

    r = vorpane({"install", "-r", (m_home.root() / "missing.txt").string(), "-y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("missing.txt"), std::string::npos);
}

TEST_F(InstallTest, HiddenEntitlementPackagesAreUnknownNames) {
    auto r = vorpane({"install", "zel-internal", "-y"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        r.out.find("Modules to install: []\nAdditional packages to install: ['zel-internal']"),
        std::string::npos);
}

TEST_F(InstallTest, IndexAddressAnswersOtherThanRedirect) {
    auto account = sandbox().demo_account();
    struct Case {
        int status;
        std::string expected;
    };
    for (const Case& c :
         {Case{200, "Error: Unexpected status code 200\n"},
          Case{302, "Error: Unexpected status code 302\n"},
          Case{401, "401 Client Error: Unauthorized for url: https://core.cloud.localhost"}}) {
        account["pip_status"] = c.status;
        sandbox().write_account(account);
        auto r = vorpane({"install", "zel-baz", "-y"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    }
    EXPECT_TRUE(uv_calls().empty());
}

TEST_F(InstallTest, FailingUvGivesTheTupleMessageWithoutIndexPassword) {
    m_env["UV_STANDIN_FAIL"] = "always";
    auto r = vorpane({"install", "zel-baz", "-y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: forced failure\nError: Error running uv with ('pip', 'install', "
                     "'zel-baz', '--upgrade-package', 'zel-baz', '--index-url', '" +
                         sandbox_index() + "')\n");
    EXPECT_EQ((r.out + r.err).find(index_password()), std::string::npos);
    EXPECT_EQ(uv_calls(), (std::vector<Args>{install_args({"zel-baz"}, false)}));
}

// Every process's argument list while vorpane runs, NULs as spaces.
std::vector<std::string> all_command_lines() {
    std::vector<std::string> lines;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::replace(text.begin(), text.end(), '\0', ' ');
        if (!text.empty()) {
            lines.push_back(std::move(text));
        }
    }
    return lines;
}

TEST_F(InstallTest, IndexCredentialsTravelOnlyInAPrivateNetrc) {
    const fs::path tmp = private_tmp();
    m_env["UV_STANDIN_SLEEP"] = "1.5";
    const std::string uv = (sandbox().bin_dir() / "uv").string() + " pip install";
    auto running = std::async(std::launch::async, [&] {
        return vorpane({"install", "zel-baz"}, "y\n");
    });
    size_t uv_seen = 0;
    std::string leaked;
    while (running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        for (const auto& line : all_command_lines()) {
            uv_seen += line.find(uv) != std::string::npos ? 1 : 0;
            if (line.find(index_password()) != std::string::npos) {
                leaked = line;
            }
        }
    }
    auto r = running.get();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GT(uv_seen, 0u) << "uv never seen running";
    EXPECT_EQ(leaked, "");
    EXPECT_EQ((r.out + r.err).find(index_password()), std::string::npos);
    EXPECT_TRUE(installed("zel_baz"));
    EXPECT_EQ(last_index_auth(), "ok");
    // Dry run and install each had a netrc of their own, private and gone afterwards.
    auto entries = uv_log_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0]["netrc"], entries[1]["netrc"]);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry["netrc_mode"], "0o600");
        EXPECT_EQ(entry["netrc_dir_mode"], "0o700");
        EXPECT_TRUE(entry["netrc"].get<std::string>().starts_with(tmp.string() + "/vorpane-"));
    }
    EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(InstallTest, IndexRefusingTheCredentialsFailsClosed) {
    const fs::path tmp = private_tmp();
    const std::string index = sandbox_index();
    const std::string host = index.substr(std::string("http://").size());
    struct Case {
        std::string pip_location, auth;
    };
    for (const Case& c :
         {Case{"http://sandbox-index:wrong-Zq81@" + host, "wrong"},
          Case{"http://" + index_password() + "@" + host, "wrong"}, Case{index, "missing"}}) {
        auto account = sandbox().demo_account();
        account["pip_location"] = c.pip_location;
        sandbox().write_account(account);
        auto r = vorpane({"install", "zel-baz", "-y"});
        EXPECT_EQ(r.status, 1) << c.pip_location;
        const std::string error = "Error: Error running uv with ('pip', 'install', 'zel-baz', "
                                  "'--upgrade-package', 'zel-baz', '--index-url', '" +
                                  index + "')\n";
        EXPECT_TRUE(r.err.ends_with("\n" + error)) << r.err;
        EXPECT_EQ(r.err.find("Error: "), r.err.size() - error.size()) << "one line of ours";
        for (const std::string& secret : {std::string("wrong-Zq81"), index_password()}) {
            EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << c.pip_location;
        }
        EXPECT_EQ(last_index_auth(), c.auth);
        EXPECT_FALSE(installed("zel_baz"));
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

TEST_F(InstallTest, NamesThatUvWouldReadAsOptionsAreRefused) {
    const fs::path req = m_home.root() / "req.txt";
    struct Case {
        Args args;
        std::string requirements, error;
    };
    const std::string from_file = "Error: Unsupported line in requirements file " + req.string();
    for (const Case& c : {
             Case{{"install", "--", "zel-baz", "--python=/tmp/x", "-y"},
                  "",
                  "Error: Invalid package name '--python=/tmp/x': names must not start with "
                  "\"-\".\n"},
             Case{{"install", "--", "-e\x1b[31m.", "-y"},
                  "",
                  "Error: Invalid package name '-e\\x1b[31m.': names must not start with "
                  "\"-\".\n"},
             Case{{"install", "-r", req.string(), "-y"},
                  "zel-baz\n--index-url http://u:pw-Kd3@evil.example/simple\n",
                  from_file + ": '--index-url http://u:****@evil.example/simple' (options are not "
                              "accepted, only package names).\n"},
             Case{{"install", "-r", req.string(), "-y"},
                  "  -r other.txt  # more\n",
                  from_file + ": '-r other.txt' (options are not accepted, only package "
                              "names).\n"},
         }) {
        write_file(req, c.requirements);
        auto r = vorpane(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.error);
    }
    EXPECT_TRUE(uv_calls().empty());
    EXPECT_EQ(count_route(sandbox().requests(), "pip"), 0u);
}

} // namespace
} // namespace vorpane::test
