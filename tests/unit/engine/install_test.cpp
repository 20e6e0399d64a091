#include "vorpane/core/errors.hpp"
#include "vorpane/engine/install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace vorpane::engine {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using ::testing::HasSubstr;

TEST(IndexAddress, CredentialsAreSplitOffAndWrittenAsOneNetrcLine) {
    struct Case {
        std::string address, url, host;
        std::optional<std::string> login;
        std::string password, entry;
    };
    for (const Case& c : {
             Case{"https://idx.example/simple", "https://idx.example/simple", "idx.example",
                  std::nullopt, "", ""},
             Case{"https://user:p%40ss%3Aw@Idx.Example:8443/simple?x=1#f",
                  "https://idx.example:8443/simple?x=1#f", "idx.example", "user", "p@ss:w",
                  "machine idx.example login user password p@ss:w\n"},
             // A token alone in the user part; no password line.
             Case{"https://TOKEN@idx.example", "https://idx.example/", "idx.example", "TOKEN", "",
                  "machine idx.example login TOKEN\n"},
             // Read as libcurl reads it: "/", "#", "?" and "@" percent-encoded.
             Case{"http://u:p%2Fq%23r%3Fs%40t@[::1]:9/s", "http://[::1]:9/s", "[::1]", "u",
                  "p/q#r?s@t", "machine [::1] login u password p/q#r?s@t\n"},
             Case{"not a url", "not a url", "", std::nullopt, "", ""},
         }) {
        IndexAddress a = split_index_address(c.address);
        EXPECT_EQ(a.url, c.url) << c.address;
        EXPECT_EQ(a.host, c.host) << c.address;
        EXPECT_EQ(a.login, c.login) << c.address;
        EXPECT_EQ(a.password, c.password) << c.address;
        if (c.login) {
            EXPECT_EQ(netrc_entry(a), c.entry) << c.address;
        }
    }
    // Values netrc readers would split or read differently, and addresses whose credentials
    // libcurl cannot tell apart, are refused, never quoted back.
    for (const std::string address :
         {"https://u:pQZ/x@h/", "https://u:12/QZ@h/s", "https://u:p#QZ@h/", "https://u:p?QZ@h/",
          "http://u:a@QZ@h/", "https://u:pa%20QZ@h/", "https://u:p%22QZ@h/", "https://u:p%0AQZ@h/",
          "https://u:%5CpQZ@h/", "https://u:%23pQZ@h/", "https://:pQZ@h/", "https://u%09:pQZ@h/"}) {
        const std::string refusal = test::what_of<core::VorpaneException>(
            [&] { (void)netrc_entry(split_index_address(address)); });
        EXPECT_NE(refusal, "<nothing thrown>") << address;
        EXPECT_EQ(refusal.find("QZ"), std::string::npos) << refusal;
    }
}

class InstallCredentials : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(m_tmp);
        fs::create_directories(m_env / "bin");
        fs::create_symlink(fs::path(VORPANE_TEST_HELPERS_DIR) / "child_tool", m_env / "bin" / "uv");
    }

    test::ScopedHome m_home;
    fs::path m_env = m_home.root() / "env";
    fs::path m_tmp = m_home.root() / "tmp";
    fs::path m_log = m_home.root() / "uv.log";
    ScopedEnv m_venv{"VIRTUAL_ENV", m_env.string()};
    ScopedEnv m_tmpdir{"TMPDIR", m_tmp.string()};
    ScopedEnv m_log_var{"CHILD_TOOL_LOG", m_log.string()};
    IndexLocator m_locate = [] { return std::string("https://user:s3cr%2Ft@IDX.example/simple"); };
};

TEST_F(InstallCredentials, AFailedRunRemovesTheNetrcAndNamesTheAddressWithoutThem) {
    ScopedEnv code("CHILD_TOOL_EXIT_UV", "1");
    EXPECT_EQ(test::what_of<core::VorpaneUVException>(
                  [&] { install_modules(test::TestRuntime().rt(), {"pkg"}, false, m_locate); }),
              "Error running uv with ('pip', 'install', 'pkg', '--upgrade-package', 'pkg', "
              "'--index-url', 'https://idx.example/simple')");
    EXPECT_THAT(test::read_file(m_log),
                HasSubstr("netrc:machine idx.example login user password s3cr/t\n"));
    EXPECT_TRUE(fs::is_empty(m_tmp));

    // An address without credentials leaves NETRC alone, so the user's own netrc applies.
    m_locate = [] { return std::string("https://idx.example/simple"); };
    ScopedEnv ok("CHILD_TOOL_EXIT_UV", "0");
    ScopedEnv own("NETRC", "/home/someone/.netrc");
    install_modules(test::TestRuntime().rt(), {"pkg"}, false, m_locate);
    EXPECT_THAT(test::read_file(m_log), HasSubstr("NETRC=/home/someone/.netrc\nnetrc:"));
}

} // namespace
} // namespace vorpane::engine
