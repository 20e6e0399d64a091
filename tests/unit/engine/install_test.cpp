#include "vorpane/cli/exceptions.hpp"
#include "vorpane/engine/install.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "support/temp_home.hpp"

namespace vorpane::engine {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Sets (or with std::nullopt unsets) one variable of the process environment for a scope.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
        if (const char* old = std::getenv(m_name.c_str())) {
            m_old = old;
        }
        value ? ::setenv(m_name.c_str(), value->c_str(), 1) : ::unsetenv(m_name.c_str());
    }
    ~ScopedEnv() {
        m_old ? ::setenv(m_name.c_str(), m_old->c_str(), 1) : ::unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string m_name;
    std::optional<std::string> m_old;
};

TEST(InstallArgs, NoPackagesIsJustPipInstall) {
    EXPECT_EQ(_generate_default_install_args(true), (Args{"pip", "install"}));
    EXPECT_EQ(_generate_default_install_args(false), (Args{"pip", "install"}));
}

TEST(InstallArgs, UpgradeAddsOnePairPerPackageInOrder) {
    EXPECT_EQ(
        _generate_default_install_args(true, Args{"b", "a"}),
        (Args{"pip", "install", "b", "a", "--upgrade-package", "b", "--upgrade-package", "a"}));
    EXPECT_EQ(_generate_default_install_args(false, Args{"b", "a"}),
              (Args{"pip", "install", "b", "a"}));
}

TEST(InstallArgs, IndexUrlComesLastAndLocatorIsAskedOnce) {
    int calls = 0;
    IndexLocator locate = [&] {
        ++calls;
        return std::string("https://u:p@idx/simple");
    };
    EXPECT_EQ(get_uv_pip_install_cmd(true, {"mkl"}, locate),
              (Args{"pip", "install", "mkl", "--upgrade-package", "mkl", "--index-url",
                    "https://u:p@idx/simple"}));
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(get_uv_pip_install_cmd(true, {"mkl"}, IndexLocator{}), std::invalid_argument);
}

// The uv stand-in in a fake environment logs every command line it gets.
class InstallModules : public ::testing::Test {
  protected:
    test::ScopedHome m_home;
    fs::path m_env = m_home.root() / "env";
    fs::path m_log = m_home.root() / "uv.log";
    ScopedEnv m_venv{"VIRTUAL_ENV", m_env.string()};
    ScopedEnv m_log_var{"CHILD_TOOL_LOG", m_log.string()};
    int m_locator_calls = 0;
    IndexLocator m_locate = [this] {
        ++m_locator_calls;
        return std::string("https://idx.example/simple");
    };

    void SetUp() override {
        fs::create_directories(m_env / "bin");
        fs::create_symlink(fs::path(VORPANE_TEST_HELPERS_DIR) / "child_tool", m_env / "bin" / "uv");
    }

    // The arguments of every uv run, one list per run.
    [[nodiscard]] std::vector<Args> uv_runs() const {
        std::vector<Args> runs;
        std::istringstream lines(test::read_file(m_log));
        std::string line;
        while (std::getline(lines, line)) {
            if (line == "program:uv") {
                runs.emplace_back();
            } else if (line.rfind("arg:", 0) == 0) {
                runs.back().push_back(line.substr(4));
            }
        }
        return runs;
    }
};

TEST_F(InstallModules, NothingToInstallSendsNoRequestAndRunsNothing) {
    CaptureStdout();
    install_modules({}, true, true, std::vector<fs::path>{"extra.txt"}, m_locate);
    EXPECT_EQ(GetCapturedStdout(), "Nothing to install. Call with --help for more information.\n");
    EXPECT_EQ(m_locator_calls, 0);
    EXPECT_FALSE(fs::exists(m_log));
}

TEST_F(InstallModules, FullCommandLine) {
    install_modules({"pkg-a", "pkg-b"}, true, true, std::vector<fs::path>{"extra.txt"}, m_locate);
    ASSERT_EQ(uv_runs().size(), 1U);
    EXPECT_EQ(uv_runs()[0], (Args{"pip", "install", "pkg-a", "pkg-b", "--upgrade-package", "pkg-a",
                                  "--upgrade-package", "pkg-b", "--index-url",
                                  "https://idx.example/simple", "--dry-run", "-r", "extra.txt"}));
    EXPECT_EQ(m_locator_calls, 1);
}

TEST_F(InstallModules, TwoRequirementsFilesAfterDryRunAndNoUpgrade) {
    install_modules({"pkg"}, false, true, std::vector<fs::path>{"a.txt", "dir with space/b.txt"},
                    m_locate);
    install_modules({"pkg"}, false, false, std::nullopt, m_locate);
    auto runs = uv_runs();
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_EQ(runs[0], (Args{"pip", "install", "pkg", "--index-url", "https://idx.example/simple",
                             "--dry-run", "-r", "a.txt", "-r", "dir with space/b.txt"}));
    EXPECT_EQ(runs[1],
              (Args{"pip", "install", "pkg", "--index-url", "https://idx.example/simple"}));
}

TEST_F(InstallModules, FailedUvRunListsAllArgumentsWithMaskedIndex) {
    ScopedEnv code("CHILD_TOOL_EXIT_UV", "1");
    IndexLocator secret = [] { return std::string("https://user:hunter2@idx/simple"); };
    try {
        install_modules({"p"}, true, false, std::nullopt, secret);
        FAIL() << "no failure";
    } catch (const VorpaneUVException& e) {
        EXPECT_EQ(e.message(), "Error running uv with ('pip', 'install', 'p', '--upgrade-package', "
                               "'p', '--index-url', 'https://user:****@idx/simple')");
    }
}

TEST_F(InstallModules, LocatorFailurePropagatesAndRunsNothing) {
    IndexLocator failing = []() -> std::string {
        throw VorpaneException("Unexpected status code 200");
    };
    EXPECT_THROW(install_modules({"p"}, true, false, std::nullopt, failing), VorpaneException);
    EXPECT_FALSE(fs::exists(m_log));
}

} // namespace
} // namespace vorpane::engine
