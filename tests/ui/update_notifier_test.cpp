// The update notifier on the headless harness, fed by a local HTTPS server with its own CA.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config/config_store.h"
#include "config/kv_store.h"
#include "core/log.h"
#include "harness.h"
#include "support/child_process.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "views/update_notifier.h"

namespace varneth::ui_test {
namespace {

using namespace std::chrono_literals;

// Every test follows the same path: serve a version file, make a notifier, then settle it by
// running frames until its check is no longer pending. After that it looks for the window's texts,
// clicks them and inspects the config object shared with the notifier. The server has to be
// started before make(), because the address contains the port that the server reports.
class UpdateNotice : public ::testing::Test {
  protected:
    void SetUp() override { ca_ = test::make_test_ca(dir_.path() / "pki"); }

    // Serves `body` as the version file (with `status`), or hangs.
    void serve(const std::string& body, int status = 200,
               const std::string& content_type = "application/toml", bool hang = false) {
        // The body travels as hex, so the quotes and line breaks of a version file need no
        // escaping inside the JSON.
        test::write_file(dir_.path() / "routes.json",
                         "{\"/static/version.toml\": {\"status\": " + std::to_string(status) +
                             ", \"content_type\": \"" + content_type + "\", \"body_hex\": \"" +
                             test::to_hex(body) + "\"}}");
        std::vector<std::string> argv = {"python3",  VARNETH_SOURCE_DIR "/tests/support/local_https.py",
                                         "--cert",   ca_.server_cert.string(),
                                         "--key",    ca_.server_key.string(),
                                         "--routes", (dir_.path() / "routes.json").string()};
        if (hang) argv.push_back("--hang");
        server_ = std::make_unique<test::ChildProcess>(argv);
        const auto ready = server_->wait_for_line("READY", 90s);
        ASSERT_TRUE(ready);
        // The port is taken from the server's READY line, so each call to serve() sets the address
        // anew.
        url_ = "https://127.0.0.1:" + *test::field_of(*ready, "port") + "/static/version.toml";
    }

    std::unique_ptr<UpdateNotifier> make(std::chrono::milliseconds timeout = 10s) {
        // The address, certificate path and timeout are copied into the check, so a later serve()
        // does not redirect a notifier that already exists. Links are recorded in opened_ instead
        // of being opened.
        return std::make_unique<UpdateNotifier>(
            runtime_->handle(), config_,
            [url = url_, ca = ca_.ca_cert.string(), timeout](const std::stop_token& stop) {
                return check_version({url, ca, timeout, stop});
            },
            [this](const std::string& url) { opened_.push_back(url); });
    }

    // Runs frames until the check has settled.
    void settle(UpdateNotifier& n) {
        // The body holds a reference to `n`, so the notifier must live as long as frames are run
        // with it. Settling another notifier replaces the body, and the earlier one is no longer
        // drawn.
        h.set_body([&] { n.show(h.ctx()); });
        h.step();
        // The check finishes on its own while frames go on. The loop gives up after 2000 rounds of
        // at least 5 ms, about 10 seconds or more, so a stuck check fails the test instead of
        // blocking it.
        for (int i = 0; i < 2000 && n.check_state() == PromiseState::Pending; ++i) {
            std::this_thread::sleep_for(5ms);
            h.step();
        }
        ASSERT_NE(n.check_state(), PromiseState::Pending);
        h.step(2);
    }

    bool window_shown() const { return h.find("Skip this version") != nullptr; }

    // Declared first and so destroyed last: the server process is gone before the directory with
    // its keys and routes.
    test::TempDir dir_;
    test::TestCa ca_;
    std::unique_ptr<test::ChildProcess> server_;
    std::string url_;
    std::shared_ptr<AppConfig> config_ = std::make_shared<AppConfig>(default_config());
    std::shared_ptr<Runtime> runtime_ = *Runtime::create(RuntimeOptions{1});
    std::vector<std::string> opened_;
    Harness h;
};

struct FileCase {
    const char* name;
    std::string body;
    int status;
    bool shown;
};
// GoogleTest finds this overload by the argument's type and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateNoticeFiles : public UpdateNotice, public ::testing::WithParamInterface<FileCase> {};

TEST_P(UpdateNoticeFiles, ShowsOnlyAnotherVersion) {
    const FileCase& c = GetParam();
    // Failures are silent: nothing may be written to the diagnostic log, at any level.
    log::LoggerOptions o;
    o.dir = dir_.path() / "logs";
    // The lowest level, so that even a trace message about a failed check would end up in the file
    // and break the last expectation.
    o.filter = log::Filter::parse("trace");
    auto logger = log::Logger::open(o);
    ASSERT_TRUE(logger.has_value());
    auto guard = log::install(*logger);

    serve(c.body, c.status);
    auto n = make();
    settle(*n);
    EXPECT_EQ(window_shown(), c.shown);
    EXPECT_EQ(n->due(), c.shown);
    (*logger)->flush();
    EXPECT_EQ(test::read_file(o.dir / log::log_file_name(std::chrono::system_clock::now())), "");
}

// The running version is 0.3.4, and a different string counts as news even if it is older, as
// 0.3.3 shows. Error pages, a missing or non-string `current` and text that is not valid TOML,
// which includes a repeated key, show nothing.
INSTANTIATE_TEST_SUITE_P(
    VersionFiles, UpdateNoticeFiles,
    ::testing::Values(FileCase{"same_version", "current = \"0.3.4\"\n", 200, false},
                      FileCase{"older_version_still_counts", "current = \"0.3.3\"\n", 200, true},
                      FileCase{"newer_version", "current = \"0.4.0\"\nmsg = \"Faster search\"\n", 200, true},
                      FileCase{"html_error_page", "<html><body>502 Bad Gateway</body></html>", 502, false},
                      FileCase{"missing_current", "msg = \"x\"\n", 200, false},
                      FileCase{"wrong_type", "current = 35\n", 200, false},
                      FileCase{"duplicate_key", "current = \"1\"\ncurrent = \"2\"\n", 200, false},
                      FileCase{"not_toml", "current: 0.4.0", 200, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateNotice, MessageAboveTheLinkOrTheLinkDirectlyUnderTheTitle) {
    serve("current = \"0.4.0\"\nmsg = \"Faster search\"\n");
    auto with_msg = make();
    settle(*with_msg);
    const Item* msg = h.find("Faster search");
    const Item* link = h.find("Download version: 0.4.0");
    const Item* mine = h.find("(Your current version is: 0.3.4)");
    ASSERT_TRUE(msg && link && mine);
    EXPECT_LT(msg->rect.Min.y, link->rect.Min.y);
    EXPECT_LT(link->rect.Min.y, mine->rect.Min.y);
    // Kept as a number, because `link` is looked up again after further frames.
    const float link_y_with_msg = link->rect.Min.y;

    // The first server is stopped before its routes file is rewritten. A new notifier is needed
    // too, since the first one has already finished its check.
    server_.reset();
    serve("current = \"0.4.0\"\n");
    auto without = make();
    settle(*without);
    link = h.find("Download version: 0.4.0");
    ASSERT_TRUE(link);
    EXPECT_FALSE(h.find("Faster search"));
    EXPECT_LT(link->rect.Min.y, link_y_with_msg);
}

TEST_F(UpdateNotice, LinkOpensTheDownloadPage) {
    // The maker's server is a setting; only the path of the download page is fixed.
    test::ScopedEnv base("VARNETH_UPDATE_URL", "https://updates.example.invalid");
    serve("current = \"0.4.0\"\n");
    auto n = make();
    settle(*n);
    ASSERT_TRUE(h.click("Download version: 0.4.0"));
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0], "https://updates.example.invalid/download/");
    // Following the link leaves the window open, unlike the two buttons.
    EXPECT_TRUE(n->open());
}

TEST_F(UpdateNotice, SkipThisVersionIsRememberedAcrossRuns) {
    serve("current = \"0.4.0\"\n");
    auto n = make();
    settle(*n);
    ASSERT_TRUE(h.click("Skip this version"));
    EXPECT_FALSE(n->open());
    ASSERT_TRUE(config_->suppress_version_check);
    EXPECT_TRUE(config_->suppress_version_check->contains("0.4.0"));
    h.step(2);
    EXPECT_FALSE(window_shown());

    // Saved and read back as at the next start: the same version stays quiet.
    const auto store_path = dir_.path() / "app_state.kv";
    {
        // The inner block closes the store before the same file is opened again below.
        KvStore store = KvStore::open(store_path);
        store_config(*config_, store);
        ASSERT_TRUE(store.flush().has_value());
    }
    KvStore reopened = KvStore::open(store_path);
    // A new object, filled from the file alone, so the skipped version can't come from what the
    // first notifier left in memory.
    config_ = std::make_shared<AppConfig>(load_config(&reopened));
    ASSERT_TRUE(config_->suppress_version_check);
    auto next_run = make();
    settle(*next_run);
    EXPECT_FALSE(window_shown());

    // A later release is announced again.
    server_.reset();
    serve("current = \"0.4.1\"\n");
    auto later = make();
    settle(*later);
    EXPECT_TRUE(window_shown());
}

TEST_F(UpdateNotice, RemindMeLaterClosesWithoutRememberingAnything) {
    serve("current = \"0.4.0\"\n");
    auto n = make();
    settle(*n);
    ASSERT_TRUE(h.click("Remind me later"));
    EXPECT_FALSE(n->open());
    // Nothing is stored, so a later run would announce the same version again.
    EXPECT_FALSE(config_->suppress_version_check);
    h.step(2);
    EXPECT_FALSE(window_shown());
}

TEST_F(UpdateNotice, AServerThatNeverAnswersDoesNotHoldUpFrames) {
    serve("", 200, "", /*hang=*/true);
    // Three seconds is long enough for the twenty frames below and well short of the time settle()
    // is willing to wait, so the check ends as failed by its own timeout.
    auto n = make(3s);
    h.set_body([&] { n->show(h.ctx()); });
    // Twenty frames drawn while the check is still waiting: none of them waited for it.
    h.step(20);
    EXPECT_EQ(n->check_state(), PromiseState::Pending);
    EXPECT_FALSE(window_shown());
    settle(*n);
    EXPECT_EQ(n->check_state(), PromiseState::Failed);
    EXPECT_FALSE(window_shown());
}

}  // namespace
}  // namespace varneth::ui_test
