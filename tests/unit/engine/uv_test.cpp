#include "vorpane/cli/exceptions.hpp"
#include "vorpane/engine/uv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_home.hpp"

namespace vorpane::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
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

fs::path stand_in(const fs::path& dir, const std::string& program) {
    fs::create_directories(dir);
    fs::create_symlink(fs::path(VORPANE_TEST_HELPERS_DIR) / "child_tool", dir / program);
    return dir / program;
}

// A throw-away HOME with a fake environment at <root>/env holding the uv stand-in, active
// through VIRTUAL_ENV, and an empty PATH directory.
class UvRunner : public ::testing::Test {
  protected:
    test::ScopedHome m_home;
    fs::path m_env = m_home.root() / "env";
    fs::path m_path_dir = m_home.root() / "path";
    fs::path m_log = m_home.root() / "uv.log";
    ScopedEnv m_venv{"VIRTUAL_ENV", m_env.string()};
    ScopedEnv m_path{"PATH", m_path_dir.string()};

    void SetUp() override {
        fs::create_directories(m_path_dir);
        stand_in(m_env / "bin", "uv");
    }
};

TEST_F(UvRunner, FindsEnvironmentUvBeforePath) {
    stand_in(m_path_dir, "uv");
    EXPECT_EQ(_find_uv_bin(), (m_env / "bin" / "uv").string());
    fs::remove(m_env / "bin" / "uv");
    EXPECT_EQ(_find_uv_bin(), (m_path_dir / "uv").string());
}

TEST_F(UvRunner, NoUvAnywhereSaysWhereItLooked) {
    fs::remove(m_env / "bin" / "uv");
    try {
        run_uv({"pip", "list"});
        FAIL() << "uv found";
    } catch (const UvNotFound& e) {
        EXPECT_EQ(std::string(e.what()),
                  "uv not found in " + (m_env / "bin").string() +
                      " or on PATH: uv must be installed (for example with \"pip install uv\")");
    }
}

TEST_F(UvRunner, CapturedSuccessReturnsOutputAndChildEnvironment) {
    ScopedEnv conda("CONDA_PREFIX", "/opt/conda");
    CaptureStdout();
    auto done = run_uv_in_python({"pip", "show", "a package"}, true);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(done.returncode, 0);
    EXPECT_EQ(done.args, (std::vector<std::string>{(m_env / "bin" / "uv").string(), "pip", "show",
                                                   "a package"}));
    ASSERT_TRUE(done.out && done.err);
    EXPECT_EQ(*done.out, "arg:pip\narg:show\narg:a package\nVIRTUAL_ENV=" + m_env.string() +
                             "\nCONDA_PREFIX=/opt/conda\n");
    EXPECT_EQ(*done.err, "uv stand-in done\n");
}

TEST_F(UvRunner, NotCapturedLeavesBuffersEmpty) {
    ScopedEnv log("CHILD_TOOL_LOG", m_log.string());
    auto done = run_uv_in_python({"pip", "install", "x"});
    EXPECT_FALSE(done.out);
    EXPECT_FALSE(done.err);
    std::string expected = "program:uv\narg:pip\narg:install\narg:x\nVIRTUAL_ENV=" + m_env.string();
    EXPECT_EQ(test::read_file(m_log).substr(0, expected.size()), expected);
}

TEST_F(UvRunner, FailureGivesTupleMessageAndShowsNothing) {
    ScopedEnv code("CHILD_TOOL_EXIT_UV", "1");
    CaptureStdout();
    CaptureStderr();
    try {
        run_uv_in_python({"pip", "show", "demo-package"}, true);
        ADD_FAILURE() << "no failure";
    } catch (const VorpaneUVException& e) {
        EXPECT_EQ(e.message(), "Error running uv with ('pip', 'show', 'demo-package')");
    }
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(UvRunner, SingleArgumentTupleHasTrailingComma) {
    ScopedEnv code("CHILD_TOOL_EXIT_UV", "3");
    try {
        run_uv_in_python({"x"}, true);
        FAIL() << "no failure";
    } catch (const VorpaneUVException& e) {
        EXPECT_EQ(e.message(), "Error running uv with ('x',)");
    }
}

TEST_F(UvRunner, FailureMessageMasksIndexPasswordButUvGetsIt) {
    ScopedEnv code("CHILD_TOOL_EXIT_UV", "1");
    ScopedEnv log("CHILD_TOOL_LOG", m_log.string());
    const std::string index = "https://token:s3cr3t@pkgs.example.com/simple/";
    try {
        run_uv_in_python({"pip", "install", "--index-url", index});
        FAIL() << "no failure";
    } catch (const VorpaneUVException& e) {
        EXPECT_EQ(e.message(), "Error running uv with ('pip', 'install', '--index-url', "
                               "'https://token:****@pkgs.example.com/simple/')");
    }
    EXPECT_NE(test::read_file(m_log).find("arg:" + index + "\n"), std::string::npos);
}

TEST_F(UvRunner, RunUvIgnoresExitStatus) {
    ScopedEnv code("CHILD_TOOL_EXIT_UV", "2");
    ScopedEnv log("CHILD_TOOL_LOG", m_log.string());
    EXPECT_NO_THROW(run_uv({"pip", "list"}));
    EXPECT_NO_THROW(run_uv_from_sysargs({"vorpane-uv", "--version"}));
    EXPECT_THROW(run_uv_in_pythonfrom_sysargs({"vorpane-uv", "--version"}), VorpaneUVException);
    EXPECT_EQ(test::read_file(m_log).find("arg:vorpane-uv"), std::string::npos);
}

TEST_F(UvRunner, OnlyCondaPrefixReachesUvAsBothVariables) {
    ScopedEnv venv("VIRTUAL_ENV", std::nullopt);
    fs::path conda = m_home.root() / "conda";
    stand_in(conda / "bin", "uv");
    ScopedEnv prefix("CONDA_PREFIX", conda.string());
    auto done = run_uv_in_python({"pip", "show", "x"}, true);
    EXPECT_EQ(done.args.front(), (conda / "bin" / "uv").string());
    EXPECT_NE(
        done.out->find("VIRTUAL_ENV=" + conda.string() + "\nCONDA_PREFIX=" + conda.string() + "\n"),
        std::string::npos);
}

} // namespace
} // namespace vorpane::engine
