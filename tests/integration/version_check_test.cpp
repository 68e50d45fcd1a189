// The version check against a local HTTPS server with its own certificate authority.

#include <gtest/gtest.h>

#include <chrono>

#include "cluster/version_check.h"
#include "support/child_process.h"
#include "support/test_ca.h"
#include "support/test_env.h"

using namespace varneth;
using namespace std::chrono_literals;

namespace {

// Each test gets its own fixture object, and so its own directory, certificates and server
// process. SetUp creates the CA, start() launches the server and yields the base URL, and the test
// hands that URL to check_version. Members are destroyed in reverse order, so server_ stops the
// process before dir_, which holds the files it was given, goes away.
class VersionServer : public ::testing::Test {
  protected:
    void SetUp() override { ca_ = test::make_test_ca(dir_.path() / "pki"); }

    // Starts the server with the given routes ("path" -> status, content type, body).
    std::string start(const std::string& routes_json, bool hang = false) {
        // The routes must be on disk before the spawn, because the server only receives the file's
        // path.
        test::write_file(dir_.path() / "routes.json", routes_json);
        std::vector<std::string> argv = {"python3",  VARNETH_SOURCE_DIR "/tests/support/local_https.py",
                                         "--cert",   ca_.server_cert.string(),
                                         "--key",    ca_.server_key.string(),
                                         "--routes", (dir_.path() / "routes.json").string()};
        if (hang) argv.push_back("--hang");
        server_ = std::make_unique<test::ChildProcess>(argv);
        const auto ready = server_->wait_for_line("READY", 90s);
        if (!ready) return "";
        return "https://127.0.0.1:" + *test::field_of(*ready, "port");
    }

    static std::string route(const std::string& path, int status, const std::string& ct,
                             const std::string& body) {
        // The body travels as hex, so quotes and newlines in it cannot break the JSON. path and ct
        // are pasted in unescaped and must contain neither quotes nor backslashes.
        return "\"" + path + "\": {\"status\": " + std::to_string(status) + ", \"content_type\": \"" + ct +
               "\", \"body_hex\": \"" + test::to_hex(body) + "\"}";
    }

    test::TempDir dir_;
    test::TestCa ca_;
    std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(VersionServer, ReadsTheVersionFileOverHttps) {
    const std::string base = start("{" +
                                   route("/static/version.toml", 200, "application/toml; charset=utf-8",
                                         "current = \"0.4.0\"\nmsg = \"New timeline\"\n") +
                                   "}");
    ASSERT_FALSE(base.empty());
    auto r = check_version({base + "/static/version.toml", ca_.ca_cert.string(), 10s});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->current, "0.4.0");
    EXPECT_EQ(r->msg, "New timeline");
}

TEST_F(VersionServer, ErrorPageFailsToParse) {
    const std::string base = start(
        "{" +
        route("/static/version.toml", 503, "text/html", "<html><body>Service Unavailable</body></html>") +
        "}");
    ASSERT_FALSE(base.empty());
    auto r = check_version({base + "/static/version.toml", ca_.ca_cert.string(), 10s});
    ASSERT_FALSE(r.has_value());
    // The 503 surfaces as a parse error of the HTML body, so the wording checked here is that of
    // the parser path, not of an HTTP status.
    EXPECT_NE(r.error().to_string().find("Invalid version file"), std::string::npos) << r.error().to_string();
}

TEST_F(VersionServer, CertificateVerificationStaysOn) {
    // The route answers 200, so the CA file passed below is what should make this check fail.
    const std::string base = start("{" + route("/static/version.toml", 200, "", "current = \"1\"") + "}");
    ASSERT_FALSE(base.empty());
    // Without our test CA the server's certificate is not trusted.
    test::write_file(dir_.path() / "other.pem", "");
    auto r = check_version({base + "/static/version.toml", (dir_.path() / "other.pem").string(), 10s});
    EXPECT_FALSE(r.has_value());
}

TEST_F(VersionServer, AServerThatNeverAnswersTimesOut) {
    const std::string base = start("{}", /*hang=*/true);
    ASSERT_FALSE(base.empty());
    const auto t0 = std::chrono::steady_clock::now();
    auto r = check_version({base + "/static/version.toml", ca_.ca_cert.string(), 1500ms});
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("timed out"), std::string::npos) << r.error().to_string();
    // The bound is far above the 1.5 s limit to tolerate slow machines, yet still catches a
    // request that reports a timeout much too late.
    EXPECT_LT(took, 20s) << "the time limit must end the request";
}

}  // namespace
