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
    // The argument lists the uv stand-in logged, in order.
    std::vector<Args> uv_calls() const {
        std::vector<Args> calls;
        for (const auto& entry : read_jsonl(uv_log())) {
            calls.push_back(entry["argv"].get<Args>());
        }
        return calls;
    }
    // The password the sandbox index requires, which the fake cloud's /pip redirect hands out.
    static std::string index_password() { return sandbox().at("index_password"); }
    // The "auth" verdict of the last request the sandbox index saw.
    static std::string last_index_auth() {
        const auto log = read_jsonl(sandbox().dir() / "index_requests.log");
        return log.empty() ? "" : log.back().value("auth", "");
    }
    static Args install_args(const Args& packages, bool dry_run = false) {
        Args args = {"pip", "install"};
        args.insert(args.end(), packages.begin(), packages.end());
        for (const auto& p : packages) {
            args.insert(args.end(), {"--upgrade-package", p});
        }
        args.insert(args.end(), {"--index-url", sandbox().index_url()});
        if (dry_run) {
            args.emplace_back("--dry-run");
        }
        return args;
    }
    fs::path site_packages() const {
        return fs::directory_iterator(m_venv / "lib")->path() / "site-packages"; // lib/python3.X
    }
    bool installed(const std::string& module) const { return fs::exists(site_packages() / module); }
    // A private temporary directory for this run's children (where the netrc goes).
    fs::path private_tmp() {
        const fs::path tmp = m_home.root() / "tmp";
        fs::create_directories(tmp);
        m_env["TMPDIR"] = tmp.string();
        return tmp;
    }
};

TEST_F(InstallTest, ModuleWithYesInstallsItsPackagesInOneRun) {
    auto r = vorpane({"install", "zel-foo-app", "-y"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("\nInstalling modules and packages\n\nResolving names\n"
                                 "Modules to install: ['Zel Foo App']\n"
                                 "Additional packages to install: []\n"
                                 "Installing\n['zel-foo-core', 'zel-foo-utils']\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Continue?")));
    EXPECT_EQ(uv_calls(), std::vector<Args>{install_args({"zel-foo-core", "zel-foo-utils"})});
    EXPECT_TRUE(installed("zel_foo_core") && installed("zel_foo_utils"));
}

TEST_F(InstallTest, DryRunThenConfirmationThenInstall) {
    auto r = vorpane({"install", "Zel Baz Free", "zel-foo-utils", "zel-baz-free"}, "y\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Modules to install: ['Zel Baz ', 'Zel Baz ']\n"
                                 "Additional packages to install: ['zel-foo-utils']\n"
                                 "\nPreparing install and resolving dependencies for\n"
                                 "['zel-baz', 'zel-foo-utils']\n"));
    EXPECT_THAT(r.out, HasSubstr("Continue? [Y/n]: Installing\n['zel-baz', 'zel-foo-utils']\n"));
    const Args packages = {"zel-baz", "zel-foo-utils"};
    EXPECT_EQ(uv_calls(), (std::vector{install_args(packages, true), install_args(packages)}));
    EXPECT_TRUE(installed("zel_baz"));
}

TEST_F(InstallTest, DeclinedOrAbortedConfirmationInstallsNothing) {
    auto r = vorpane({"install", "zel-baz"}, "n\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("Installing\n")));
    r = vorpane({"install", "zel-baz"}, "maybe\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: invalid input"));
    EXPECT_THAT(r.err, HasSubstr("Aborted!"));
    EXPECT_EQ(uv_calls(), std::vector<Args>(2, install_args({"zel-baz"}, true))); // dry runs only
    EXPECT_FALSE(installed("zel_baz"));
}

TEST_F(InstallTest, NoNamesPrintsThePlanAndNothingToInstallTwice) {
    auto r = vorpane({"install"}, "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\nInstalling modules and packages\n\nResolving names\n"
                                 "Modules to install: []\nAdditional packages to install: []\n"
                                 "\nPreparing install and resolving dependencies for\n[]\n"
                                 "Nothing to install. Call with --help for more information.\n"
                                 "Continue? [Y/n]: Installing\n[]\n"
                                 "Nothing to install. Call with --help for more information.\n"));
    EXPECT_TRUE(uv_calls().empty());
    EXPECT_EQ(count_route(sandbox().requests(), "pip"), 0u);
}

TEST_F(InstallTest, MklWithYesProvisionsOnceAndLinksTheRuntime) {
    auto r = vorpane({"install", "mkl", "-y"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string link = (m_venv / "lib" / "libmkl_rt.so").string();
    EXPECT_THAT(r.out, HasSubstr("MKL will be installed.\nInstalling\n[]\n"
                                 "MKL library not found. Installing MKL via pip.\n"
                                 "Installing MKL via pip.\n"));
    EXPECT_THAT(r.out, HasSubstr("Creating symlink " + link +
                                 " to libmkl_rt.so.2\nNothing to "
                                 "install. Call with --help for more information.\n"));
    EXPECT_EQ(fs::read_symlink(link), "libmkl_rt.so.2");
    EXPECT_EQ(uv_calls(), std::vector<Args>{install_args({"mkl"})});
    // A second run finds it and creates nothing.
    r = vorpane({"install", "mkl", "-y"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("MKL library already installed / available in " + m_venv.string() +
                                 ".\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Creating symlink")));
    EXPECT_EQ(uv_calls().size(), 1u);
}

TEST_F(InstallTest, MklSpellingsAndRepeats) {
    // "MKL" is an ordinary name; a second "mkl" is a package; provisioning happens once.
    auto r = vorpane({"install", "mkl", "mkl", "MKL", "-y"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Additional packages to install: ['mkl', 'MKL']\n"));
    EXPECT_EQ(uv_calls(), (std::vector{install_args({"mkl"}), install_args({"mkl", "MKL"})}));
}

TEST_F(InstallTest, MklLinkLayouts) {
    // "Installed" as far as the probe is concerned: metadata for mkl in site-packages.
    write_file(site_packages() / "mkl-2024.0.0.dist-info" / "METADATA",
               "Metadata-Version: 2.1\nName: mkl\nVersion: 2024.0.0\n");
    const fs::path lib = m_venv / "lib";
    write_file(lib / "libmkl_rt.so.2", "x");
    write_file(lib / "libmkl_rt.so.1", "x");
    ASSERT_EQ(vorpane({"install", "mkl", "-y"}).status, 0);
    EXPECT_EQ(fs::read_symlink(lib / "libmkl_rt.so"), "libmkl_rt.so.1");
    EXPECT_TRUE(uv_calls().empty());
    for (const char* name : {"libmkl_rt.so", "libmkl_rt.so.2", "libmkl_rt.so.1"}) {
        fs::remove(lib / name);
    }
    write_file(lib / "libmkl_rt.so.6", "x");
    // Versions 1 to 5 only, and only those that exist: a dangling .so.3 does not count.
    fs::create_symlink("gone", lib / "libmkl_rt.so.3");
    auto r = vorpane({"install", "mkl", "-y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("MKL RT not found."));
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
    EXPECT_THAT(r.out,
                HasSubstr("Additional packages to install: ['zel-baz', 'zel-foo-utils>=0.3']"));
    EXPECT_EQ(uv_calls(), std::vector<Args>{install_args({"zel-baz", "zel-foo-utils>=0.3"})});
    EXPECT_TRUE(installed("zel_foo_utils"));
    r = vorpane({"install", "-r", (m_home.root() / "missing.txt").string(), "-y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("missing.txt"));
}

TEST_F(InstallTest, HiddenEntitlementPackagesAreUnknownNames) {
    auto r = vorpane({"install", "zel-internal", "-y"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(
        r.out,
        HasSubstr("Modules to install: []\nAdditional packages to install: ['zel-internal']"));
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
        EXPECT_THAT(r.err, HasSubstr(c.expected));
    }
    EXPECT_TRUE(uv_calls().empty());
}

TEST_F(InstallTest, FailingUvGivesTheTupleMessageWithoutIndexPassword) {
    m_env["UV_STANDIN_FAIL"] = "always";
    auto r = vorpane({"install", "zel-baz", "-y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: forced failure\nError: Error running uv with ('pip', 'install', "
                     "'zel-baz', '--upgrade-package', 'zel-baz', '--index-url', '" +
                         sandbox().index_url() + "')\n");
    EXPECT_EQ((r.out + r.err).find(index_password()), std::string::npos);
    EXPECT_EQ(uv_calls(), std::vector<Args>{install_args({"zel-baz"})});
}

// Every process's argument list while vorpane runs, NULs as spaces.
std::vector<std::string> all_command_lines() {
    std::vector<std::string> lines;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        // read_file tolerates a process that ends while it is read (ESRCH).
        std::string text = read_file(entry.path() / "cmdline");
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
    auto entries = read_jsonl(uv_log());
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
    const std::string index = sandbox().index_url();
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
        EXPECT_EQ(vorpane(c.args), (RunResult{1, "", c.error}));
    }
    EXPECT_TRUE(uv_calls().empty());
    EXPECT_EQ(count_route(sandbox().requests(), "pip"), 0u);
}

} // namespace
} // namespace vorpane::test
