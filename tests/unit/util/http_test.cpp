#include "vorpane/util/http.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "support/temp_home.hpp"

extern char** environ;

namespace vorpane::util {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

int run_and_wait(const std::vector<std::string>& args, const fs::path& out) {
    std::vector<char*> argv;
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot start " + args[0]);
    }
    return pid;
}

// The project's fake cloud on a free loopback port, with a CA made for this run.
class FakeCloud {
  public:
    FakeCloud() {
        const fs::path source = VORPANE_SOURCE_DIR;
        int status = 0;
        const pid_t certs = run_and_wait(
            {"bash", (source / "sandbox/certs.sh").string(), (m_dir.path() / "certs").string()},
            m_dir.path() / "certs.out");
        ::waitpid(certs, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("certs.sh failed: " +
                                     test::read_file(m_dir.path() / "certs.out"));
        }
        fs::create_directories(state());
        m_pid = run_and_wait({"python3", (source / "sandbox/fake_cloud.py").string(), "--port", "0",
                              "--state", state().string(), "--cert",
                              (m_dir.path() / "certs/server.pem").string(), "--key",
                              (m_dir.path() / "certs/server.key").string()},
                             m_dir.path() / "server.out");
        while (!fs::exists(state() / "port")) {
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = 0;
                throw std::runtime_error("fake cloud ended: " +
                                         test::read_file(m_dir.path() / "server.out"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_port = std::stoi(test::read_file(state() / "port"));
    }
    ~FakeCloud() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    [[nodiscard]] fs::path state() const { return m_dir.path() / "state"; }
    [[nodiscard]] fs::path ca() const { return m_dir.path() / "certs/ca.pem"; }
    [[nodiscard]] std::string base() const { return "https://localhost:" + std::to_string(m_port); }
    [[nodiscard]] int port() const { return m_port; }

    void set_account(const json& account) const {
        test::write_file(state() / "account.tmp", account.dump());
        fs::rename(state() / "account.tmp", state() / "account.json");
    }
    // The logged requests, once at least `expected` are there (the server logs each one just
    // after answering it).
    [[nodiscard]] std::vector<json> requests(size_t expected = 0) const {
        for (;;) {
            std::vector<json> records;
            const std::string text = test::read_file(state() / "requests.log");
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) {
                records.push_back(json::parse(line));
            }
            if (records.size() >= expected && (text.empty() || text.back() == '\n')) {
                return records;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

  private:
    test::TempDir m_dir;
    pid_t m_pid = 0;
    int m_port = 0;
};

// Sets (or, with nullopt, unsets) one environment variable for a scope.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
        if (const char* old = std::getenv(m_name.c_str())) {
            m_old = old;
        }
        if (value) {
            ::setenv(m_name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }
    ~ScopedEnv() {
        if (m_old) {
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string m_name;
    std::optional<std::string> m_old;
};

class HttpSendTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { s_cloud = std::make_unique<FakeCloud>(); }
    static void TearDownTestSuite() { s_cloud.reset(); }
    void SetUp() override {
        s_cloud->set_account({{"token_id", "id"}, {"token", "secret"}, {"access_token", "AT"}});
        test::write_file(s_cloud->state() / "requests.log", "");
    }

    static HttpRequest get(const std::string& path) {
        HttpRequest request;
        request.url = s_cloud->base() + path;
        request.headers = {{"Accept", "application/vnd.api+json"}, {"Authorization", "Bearer AT"}};
        request.timeout_seconds = 5;
        return request;
    }

    static std::unique_ptr<FakeCloud> s_cloud;
    ScopedEnv m_file{"SSL_CERT_FILE", s_cloud->ca().string()};
    ScopedEnv m_requests{"REQUESTS_CA_BUNDLE", std::nullopt};
    ScopedEnv m_curl{"CURL_CA_BUNDLE", std::nullopt};
    ScopedEnv m_dir{"SSL_CERT_DIR", std::nullopt};
};

std::unique_ptr<FakeCloud> HttpSendTest::s_cloud;

TEST_F(HttpSendTest, GetSendsHeadersInOrderAndReadsTheAnswer) {
    const HttpResponse response = http_send(get("/v1/license/packages?limit=99"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.reason, "OK");
    EXPECT_EQ(json::parse(response.body), json::array());
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_EQ(response.header("CONTENT-LENGTH"), std::to_string(response.body.size()));
    EXPECT_EQ(response.header("x-missing"), std::nullopt);
    EXPECT_EQ(response.url, s_cloud->base() + "/v1/license/packages?limit=99");

    const auto log = s_cloud->requests(1);
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(log[0]["method"], "GET");
    EXPECT_EQ(log[0]["path"], "/v1/license/packages?limit=99");
    EXPECT_EQ(log[0]["headers"]["User-Agent"], "vorpane/0.9.2");
    std::vector<std::string> names;
    for (const auto& header : log[0]["header_list"]) {
        names.push_back(header[0]);
    }
    const auto accept = std::find(names.begin(), names.end(), "Accept");
    const auto auth = std::find(names.begin(), names.end(), "Authorization");
    ASSERT_NE(accept, names.end());
    ASSERT_NE(auth, names.end());
    EXPECT_LT(accept, auth);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Accept"), 1);
}

TEST_F(HttpSendTest, PostSendsTheExactBody) {
    HttpRequest request;
    request.method = "POST";
    request.url = s_cloud->base() + "/oauth/token";
    request.headers = {{"Authorization", "Basic aWQ6c2VjcmV0"},
                       {"Content-Type", "application/json"}};
    request.body = R"({"grant_type": "client_credentials"})";
    const HttpResponse response = http_send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(json::parse(response.body)["access_token"], "AT");
    const auto log = s_cloud->requests(1);
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(log[0]["body"], request.body);
    EXPECT_EQ(log[0]["headers"]["Content-Length"], "36");
    EXPECT_FALSE(log[0]["headers"].contains("Expect"));
}

TEST_F(HttpSendTest, StatusesAreReturnedAndRaisedWithReasonAndUrl) {
    const HttpResponse missing = http_send(get("/nowhere"));
    EXPECT_EQ(missing.status, 404);
    try {
        raise_for_status(missing);
        FAIL() << "404 not raised";
    } catch (const HttpStatusError& error) {
        EXPECT_EQ(error.status(), 404);
        EXPECT_EQ(std::string(error.what()),
                  "404 Client Error: Not Found for url: " + s_cloud->base() + "/nowhere");
    }
    s_cloud->set_account(
        {{"access_token", "AT"}, {"faults", {{"entitlements", {{"status", 500}}}}}});
    const HttpResponse broken = http_send(get("/v1/license/entitlements"));
    try {
        raise_for_status(broken);
        FAIL() << "500 not raised";
    } catch (const HttpStatusError& error) {
        EXPECT_EQ(std::string(error.what()), "500 Server Error: Internal Server Error for url: " +
                                                 s_cloud->base() + "/v1/license/entitlements");
    }
    EXPECT_NO_THROW(raise_for_status(http_send(get("/v1/license/pip"))));
}

TEST_F(HttpSendTest, RedirectIsNotFollowedUnlessAsked) {
    s_cloud->set_account(
        {{"access_token", "AT"}, {"pip_location", s_cloud->base() + "/v1/license/packages"}});
    const HttpResponse response = http_send(get("/v1/license/pip"));
    EXPECT_EQ(response.status, 303);
    EXPECT_EQ(response.reason, "See Other");
    EXPECT_EQ(response.header("Location"), s_cloud->base() + "/v1/license/packages");

    HttpRequest follow = get("/v1/license/pip");
    follow.follow_redirects = true;
    const HttpResponse followed = http_send(follow);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.url, s_cloud->base() + "/v1/license/packages");
    EXPECT_EQ(followed.header("location"), std::nullopt);
}

TEST_F(HttpSendTest, TruncatedBodyIsATransportError) {
    s_cloud->set_account({{"access_token", "AT"},
                          {"entitlements", json::array({std::string(4000, 'x')})},
                          {"faults", {{"entitlements", {{"truncate", true}}}}}});
    EXPECT_THROW(http_send(get("/v1/license/entitlements")), HttpError);
}

TEST_F(HttpSendTest, DroppedConnectionIsATransportError) {
    s_cloud->set_account({{"faults", {{"token", {{"drop", true}}}}}});
    HttpRequest request;
    request.method = "POST";
    request.url = s_cloud->base() + "/oauth/token";
    try {
        http_send(request);
        FAIL() << "dropped connection not reported";
    } catch (const HttpStatusError&) {
        FAIL() << "reported as a status";
    } catch (const HttpError& error) {
        EXPECT_NE(std::string(error.what()).find("(" + request.url + ")"), std::string::npos);
    }
}

TEST_F(HttpSendTest, TimeOutEndsASlowAnswer) {
    s_cloud->set_account({{"faults", {{"entitlements", {{"delay", 3}}}}}});
    HttpRequest request = get("/v1/license/entitlements");
    request.timeout_seconds = 1;
    try {
        http_send(request);
        FAIL() << "no time-out";
    } catch (const HttpError& error) {
        EXPECT_NE(std::string(error.what()).find("timed out"), std::string::npos) << error.what();
    }
}

TEST_F(HttpSendTest, ConnectionRefusedIsOneLineWithTheUrl) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    const std::string url =
        "https://core.cloud.localhost:" + std::to_string(ntohs(address.sin_port)) + "/v1/x";
    HttpRequest request;
    request.url = url;
    try {
        http_send(request);
        FAIL() << "no error";
    } catch (const HttpError& error) {
        const std::string text = error.what();
        EXPECT_EQ(text.rfind("Failed to connect to core.cloud.localhost port", 0), 0U) << text;
        EXPECT_EQ(text.substr(text.size() - url.size() - 2), "(" + url + ")");
        EXPECT_EQ(text.find('\n'), std::string::npos);
    }
}

TEST_F(HttpSendTest, UntrustedCertificateIsRefused) {
    ScopedEnv no_bundle("SSL_CERT_FILE", (s_cloud->state() / "account.json").string());
    try {
        http_send(get("/v1/license/entitlements"));
        FAIL() << "certificate accepted";
    } catch (const HttpError& error) {
        EXPECT_NE(std::string(error.what()).find("certificate"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(s_cloud->requests().empty());
}

TEST_F(HttpSendTest, CaBundleVariablesAreTriedInOrder) {
    {
        ScopedEnv unset("SSL_CERT_FILE", std::nullopt);
        ScopedEnv bundle("REQUESTS_CA_BUNDLE", s_cloud->ca().string());
        EXPECT_EQ(http_send(get("/v1/license/entitlements")).status, 200);
    }
    {
        ScopedEnv unset("SSL_CERT_FILE", "");
        ScopedEnv bundle("CURL_CA_BUNDLE", s_cloud->ca().string());
        EXPECT_EQ(http_send(get("/v1/license/entitlements")).status, 200);
    }
    {
        ScopedEnv first("SSL_CERT_FILE", (s_cloud->state() / "account.json").string());
        ScopedEnv second("REQUESTS_CA_BUNDLE", s_cloud->ca().string());
        EXPECT_THROW(http_send(get("/v1/license/entitlements")), HttpError);
    }
}

TEST(HttpHelpers, PasswordsInUrlsAreMasked) {
    EXPECT_EQ(redact_url("https://user:pw@host:1/p?q=a@b"), "https://user:***@host:1/p?q=a@b");
    EXPECT_EQ(redact_url("https://user@host/p"), "https://user@host/p");
    EXPECT_EQ(redact_url("https://host/p?x=a:b@c"), "https://host/p?x=a:b@c");
    EXPECT_EQ(redact_url("no url"), "no url");
}

TEST(HttpHelpers, StatusErrorsOnlyFor4xxAnd5xx) {
    HttpResponse response;
    response.url = "https://u:secret@h/x";
    for (long status : {200L, 303L, 399L, 600L}) {
        response.status = status;
        EXPECT_NO_THROW(raise_for_status(response)) << status;
    }
    response.status = 418;
    response.reason = std::string(standard_reason(418));
    try {
        raise_for_status(response);
        FAIL();
    } catch (const HttpStatusError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "418 Client Error: I'm a Teapot for url: https://u:***@h/x");
    }
}

} // namespace
} // namespace vorpane::util
