// The context and namespace view against the simulated cluster.
#include <algorithm>
#include <ostream>

#include "core/log.h"
#include "selection_fixture.h"
#include "support/child_process.h"
#include "support/test_ca.h"

namespace varneth::ui_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using NamespaceView = SelectionFixture;

// The auth method tells whose credentials were used: the context "sim" sends "token" and
// "sim-basic" sends "basic". The path must match in full, so requests for pods are not counted.
size_t count_namespace_requests(const std::vector<SimRequest>& requests, std::string_view auth) {
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(), [&](const SimRequest& r) {
        return r.path == "/api/v1/namespaces" && r.auth == auth;
    }));
}

struct FirstChoiceCase {
    const char* stored;    // the configuration's `context`, nullptr for none
    const char* chosen;    // what becomes the current context
    bool namespaces_load;  // whether the cluster answers for it
};
// GoogleTest finds this by argument lookup when it prints a parameter. The null case needs its own
// text, because a null char pointer must not be streamed.
void PrintTo(const FirstChoiceCase& c, std::ostream* os) {
    *os << (c.stored ? c.stored : "(none)");
}

class FirstChoice : public SelectionFixture, public ::testing::WithParamInterface<FirstChoiceCase> {};

// With nothing stored, "sim" becomes the current context while config->context stays empty; with
// "gone" stored, that name is used although its request fails.
TEST_P(FirstChoice, PublishesTheStoredOrFirstContextOnceAndLoadsItsNamespaces) {
    const auto& c = GetParam();
    // Has to come before start, whose first frames already make the choice.
    if (c.stored) config->context = c.stored;
    start();
    // Accepts any end of the request, so that the checks below, not a timeout, tell how it ended.
    ASSERT_TRUE(step_until([&] { return namespaces_view->namespace_list.state() != PromiseState::Pending; }));
    h.step(2);

    EXPECT_EQ(namespaces_view->selected_context, c.chosen);
    EXPECT_EQ(ctx->kube_ctx, c.chosen);
    // Fatal, because the next line reads the front of the list, which must not be done when it is
    // empty.
    ASSERT_EQ(count_published<ContextChanged>(), 1u);
    EXPECT_EQ(std::get<ContextChanged>(published.front()).context, c.chosen);
    // The first choice is not a choice of the user: nothing is written to the configuration.
    EXPECT_EQ(config->context, c.stored ? std::optional<std::string>(c.stored) : std::nullopt);
    ASSERT_EQ(namespaces_view->namespace_list.state(), PromiseState::Ready);
    if (c.namespaces_load) {
        // The cluster's three namespaces follow the entry "All", which comes first and carries the
        // all_namespaces flag.
        EXPECT_THAT(namespace_labels(), ElementsAre("All", "default", "empty", "shop"));
        EXPECT_TRUE(namespaces_view->namespace_list.value().front().all_namespaces);
        EXPECT_TRUE(h.find("shop"));
        EXPECT_TRUE(ctx->toasts.pending().empty());
    } else {
        // A stored name the kubeconfig no longer lists is still used; its request fails.
        EXPECT_THAT(namespace_labels(), IsEmpty());
        ASSERT_EQ(ctx->toasts.pending().size(), 1u);
        EXPECT_EQ(ctx->toasts.pending().front().text,
                  std::string("Failed to load namespaces: context '") + c.chosen + "' not found");
    }
    // A view that published its choice in each frame would raise the count during these five.
    h.step(5);
    EXPECT_EQ(count_published<ContextChanged>(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstChoice,
                         ::testing::Values(FirstChoiceCase{nullptr, "sim", true},
                                           FirstChoiceCase{"sim-basic", "sim-basic", true},
                                           FirstChoiceCase{"gone", "gone", false}));

TEST_F(NamespaceView, ChoosingAContextStoresItAndReloadsItsNamespaces) {
    start();
    ASSERT_TRUE(namespaces_loaded());
    ASSERT_TRUE(h.click("default"));
    // Something must be chosen under the old context, or the check that the switch clears it would
    // prove nothing.
    ASSERT_THAT(chosen_namespaces(), ElementsAre("default"));
    (void)new_requests();
    // Drops the messages of the start and of the click on "default", so the count of
    // ContextChanged below covers the switch alone.
    published.clear();

    ASSERT_TRUE(h.click("##cluster_selector"));
    ASSERT_TRUE(h.find("sim-basic")) << "the picker lists the kubeconfig's contexts";
    EXPECT_TRUE(h.find("sim-hang"));
    ASSERT_TRUE(h.click("sim-basic"));
    // This wait would pass at once on the old list if the switch had left it in place; the request
    // count below shows that a new one was fetched.
    ASSERT_TRUE(namespaces_loaded());
    h.step();

    EXPECT_EQ(namespaces_view->selected_context, "sim-basic");
    EXPECT_EQ(ctx->kube_ctx, "sim-basic");
    EXPECT_EQ(config->context, "sim-basic");
    EXPECT_FALSE(ctx->namespaces.has_value()) << "the chosen namespaces belong to the old context";
    ASSERT_EQ(count_published<ContextChanged>(), 1u);
    EXPECT_EQ(std::get<ContextChanged>(published.front()).context, "sim-basic");
    // The list was asked for again, with the new context's credentials, and comes unchecked.
    EXPECT_EQ(count_namespace_requests(new_requests(), "basic"), 1u);
    EXPECT_THAT(checked_namespaces(), IsEmpty());

    // Picking the context already chosen changes nothing.
    published.clear();
    // The list was cleared just before, so it stays empty only if picking the same context
    // publishes no message of any type.
    ASSERT_TRUE(h.click("##cluster_selector"));
    ASSERT_TRUE(h.click("sim-basic"));
    h.step(2);
    EXPECT_THAT(published, IsEmpty());
}

// Walks the checked set through {default, shop}, {All}, {empty} and nothing, comparing the boxes
// in the view with the choice in the context.
TEST_F(NamespaceView, AllAndSingleNamespacesExcludeEachOther) {
    start();
    ASSERT_TRUE(namespaces_loaded());
    published.clear();

    ASSERT_TRUE(h.click("default"));
    ASSERT_TRUE(h.click("shop"));
    EXPECT_THAT(chosen_namespaces(), ElementsAre("default", "shop"));
    // Two clicks, two messages: the choice is announced per click and not collected.
    EXPECT_EQ(count_published<NamespacesChanged>(), 2u);

    ASSERT_TRUE(h.click("All"));
    EXPECT_THAT(checked_namespaces(), ElementsAre("All"));
    ASSERT_TRUE(ctx->namespaces.has_value());
    ASSERT_EQ(ctx->namespaces->size(), 1u);
    EXPECT_TRUE(ctx->namespaces->front().all_namespaces);
    // The choice of all namespaces travels as a single entry with an empty name, told apart by its
    // flag; the label "All" is not its name.
    EXPECT_EQ(ctx->namespaces->front().name, "");

    // Here "empty" is the name of a namespace in the simulated cluster, not an empty choice.
    ASSERT_TRUE(h.click("empty"));
    EXPECT_THAT(checked_namespaces(), ElementsAre("empty"));
    EXPECT_THAT(chosen_namespaces(), ElementsAre("empty"));

    // Unchecking the last one leaves nothing chosen, and says so.
    published.clear();
    ASSERT_TRUE(h.click("empty"));
    // No choice is an unset optional, not a list without entries, so readers of the context have
    // one state to test for.
    EXPECT_FALSE(ctx->namespaces.has_value());
    EXPECT_EQ(count_published<NamespacesChanged>(), 1u);
}

TEST_F(NamespaceView, FilterIgnoresCaseHidesAllAndKeepsHiddenEntriesInTheRule) {
    start();
    ASSERT_TRUE(namespaces_loaded());
    // The three clicks show that the rule works in both directions while all entries are visible,
    // and leave only "All" checked for the filtered part.
    ASSERT_TRUE(h.click("All"));
    ASSERT_TRUE(h.click("default"));  // unchecks "All"
    ASSERT_TRUE(h.click("All"));      // unchecks "default" again
    ASSERT_THAT(checked_namespaces(), ElementsAre("All"));

    // "SH" matches "shop" only when case is ignored, and neither "default" nor "empty" contains
    // it.
    type_into("##namespace_filter", "SH");
    EXPECT_EQ(namespaces_view->filter, "SH");
    EXPECT_TRUE(h.find("shop"));
    EXPECT_FALSE(h.find("All")) << "\"All\" has no name, so any filter hides it";
    EXPECT_FALSE(h.find("default"));
    EXPECT_FALSE(h.find("empty"));
    // find sees only drawn items, while checked_namespaces reads the list itself, which is how the
    // state of a hidden entry can be checked.
    EXPECT_THAT(checked_namespaces(), ElementsAre("All")) << "a hidden entry keeps its state";

    ASSERT_TRUE(h.click("shop"));
    EXPECT_THAT(checked_namespaces(), ElementsAre("shop")) << "the rule reaches the hidden \"All\"";
    EXPECT_THAT(chosen_namespaces(), ElementsAre("shop"));

    clear_field("##namespace_filter");
    EXPECT_TRUE(namespaces_view->filter.empty());
    EXPECT_TRUE(h.find("All"));
    EXPECT_TRUE(h.find("default"));
}

// After a refresh the boxes and the context differ on purpose: the new list arrives with nothing
// checked, while the context still holds "shop".
TEST_F(NamespaceView, RefreshReloadsUncheckedButKeepsTheChosenNamespaces) {
    start();
    ASSERT_TRUE(namespaces_loaded());
    ASSERT_TRUE(h.click("shop"));
    (void)new_requests();
    // In ImGui the part after "##" is not displayed but belongs to the identifier, so a button
    // that shows only a symbol can still be found by name.
    ASSERT_TRUE(h.click("\U0001F503##refresh_namespaces"));
    ASSERT_TRUE(namespaces_loaded());
    h.step();
    EXPECT_EQ(count_namespace_requests(new_requests(), "token"), 1u);
    EXPECT_THAT(checked_namespaces(), IsEmpty());
    EXPECT_THAT(chosen_namespaces(), ElementsAre("shop"));
}

TEST_F(NamespaceView, AFailedListIsReportedOnceAndRefreshTriesAgain) {
    // Declared before the logger and the guard, so the directory is destroyed after both.
    test::TempDir logs{"varneth-ns-log"};
    log::LoggerOptions options;
    options.dir = logs.path();
    // Plain text, so that no escape sequences get between the words searched for below.
    options.ansi = false;
    auto logger = log::Logger::open(options);
    ASSERT_TRUE(logger.has_value());
    log::Guard guard = log::install(*logger);

    config->context = "sim-bad-token";
    start();
    ASSERT_TRUE(step_until([&] { return namespaces_view->namespace_list.state() != PromiseState::Pending; }));
    // Ten more frames give a failure that was reported per frame the chance to pile up notices.
    h.step(10);
    ASSERT_EQ(ctx->toasts.pending().size(), 1u);
    // This reference is used only up to the refresh below, which adds a second notice to the same
    // container.
    const Toast& toast = ctx->toasts.pending().front();
    const std::string reason = "GET /api/v1/namespaces failed with status 401: Unauthorized";
    EXPECT_EQ(toast.text, "Failed to load namespaces: " + reason);
    EXPECT_TRUE(h.find("Failed to load namespaces: " + reason)) << "the reason stays in the list area";
    EXPECT_EQ(toast.kind, Toast::Kind::Error);
    EXPECT_DOUBLE_EQ(toast.duration_s, 3.5);
    EXPECT_FALSE(toast.closable);
    EXPECT_THAT(namespace_labels(), IsEmpty());

    (void)new_requests();
    ASSERT_TRUE(h.click("\U0001F503##refresh_namespaces"));
    ASSERT_TRUE(step_until([&] { return namespaces_view->namespace_list.state() != PromiseState::Pending; }));
    h.step(2);
    const auto requests = new_requests();
    // One click makes exactly one request: a 401 is not retried.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().status, 401);
    // Nothing in this fixture takes the notices away, so the first is still pending beside the one
    // from the refresh.
    EXPECT_EQ(ctx->toasts.pending().size(), 2u);

    (*logger)->flush();
    const std::string text =
        test::read_file(logs.path() / log::log_file_name(std::chrono::system_clock::now()));
    size_t lines = 0;
    // The search resumes one character after each hit, so none is counted twice. Two failed lists
    // must give two hits, even though many frames were drawn in between.
    for (size_t at = text.find("Failed to load namespaces: "); at != std::string::npos;
         at = text.find("Failed to load namespaces: ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << text;
    EXPECT_NE(text.find("Unauthorized"), std::string::npos) << text;
}

// A server whose certificate the program refuses: the user reads why, in the notice and in the
// list area, not only that the list failed.
TEST_F(NamespaceView, ARefusedServerCertificateShowsItsReason) {
    test::TempDir pki{"varneth-ns-tls"};
    const auto good = test::make_test_ca(pki.path() / "good");
    const auto expired = test::make_test_ca(pki.path() / "expired", true);
    // Starts a local HTTPS server and waits for the line that names its port. The lambda returns a
    // value and so cannot use ASSERT; a server that did not start is returned with an empty port,
    // which the caller checks.
    auto serve = [&](const test::TestCa& ca) {
        test::write_file(pki.path() / "routes.json", "{}");
        auto server = std::make_unique<test::ChildProcess>(std::vector<std::string>{
            "python3", VARNETH_SOURCE_DIR "/tests/support/local_https.py", "--cert", ca.server_cert.string(),
            "--key", ca.server_key.string(), "--routes", (pki.path() / "routes.json").string()});
        const auto ready = server->wait_for_line("READY", std::chrono::seconds(90));
        return std::make_pair(std::move(server), ready ? *test::field_of(*ready, "port") : std::string());
    };
    // The process objects stay in scope to the end of the test, as the cases below need both
    // servers.
    auto [good_server, good_port] = serve(good);
    auto [expired_server, expired_port] = serve(expired);
    ASSERT_FALSE(good_port.empty());
    ASSERT_FALSE(expired_port.empty());
    struct Case {
        const char* name;
        std::string port;
        std::string cluster;  // members besides the server
        const char* reason;
    };
    // Each case has one thing wrong: the first trusts another authority, the second trusts the
    // right one but expects another name, the third has the right authority and an expired
    // certificate. Otherwise one refusal could hide another.
    const Case cases[] = {
        {"unknown authority", good_port, "certificate-authority: " + sim_->ca_path().string(),
         "TLS: the server's certificate is not signed by a trusted certificate authority"},
        {"host name mismatch", good_port,
         "certificate-authority: " + good.ca_cert.string() + ", tls-server-name: not-the-server.example",
         "TLS: the server's certificate is not valid for the server's name"},
        {"expired", expired_port, "certificate-authority: " + expired.ca_cert.string(),
         "TLS: the server's certificate has expired"},
    };
    const auto path = pki.path() / "kubeconfig";
    // The path stays the same and only the content changes, so a refresh must pick up the new
    // content for its own reason to appear. The case's members are pasted after the server entry,
    // inside the same braces.
    auto write_kubeconfig = [&](const Case& c) {
        test::write_file(path,
                         "contexts: [{name: tls, context: {cluster: c, user: u}}]\n"
                         "clusters: [{name: c, cluster: {server: \"https://127.0.0.1:" +
                             c.port + "\", " + c.cluster + "}}]\nusers: [{name: u, user: {token: t}}]\n");
    };
    kubeconfig_env.emplace("KUBECONFIG", path.c_str());
    config->context = "tls";
    // The list asked for at start has failed before the cases begin: its notice is no case's.
    write_kubeconfig(cases[0]);
    start();
    ASSERT_TRUE(step_until([&] { return namespaces_view->load_error.has_value(); }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_kubeconfig(c);
        (void)ctx->toasts.take_pending();
        h.step(30);  // half a second: the click is no double click of the last one
        ASSERT_TRUE(h.click("\U0001F503##refresh_namespaces"));
        // An error left from the previous case would end this wait at once. The notices were
        // emptied before the click, so the count of one below would then fail.
        ASSERT_TRUE(step_until([&] { return namespaces_view->load_error.has_value(); }));
        h.step();
        ASSERT_EQ(ctx->toasts.pending().size(), 1u);
        const std::string& toast = ctx->toasts.pending().front().text;
        EXPECT_NE(toast.find(std::string("Failed to load namespaces: GET /api/v1/namespaces: ") + c.reason),
                  std::string::npos)
            << toast;
        EXPECT_TRUE(h.find(toast)) << "the list area shows the same text";
    }
}

struct BadKubeconfigCase {
    // Also becomes the name of the generated test, so it may hold only letters, digits and
    // underscores.
    const char* name;
    const char* content;  // nullptr: the file does not exist
    const char* message_part;
};
void PrintTo(const BadKubeconfigCase& c, std::ostream* os) {
    *os << c.name;
}

class BadKubeconfig : public SelectionFixture, public ::testing::WithParamInterface<BadKubeconfigCase> {};

TEST_P(BadKubeconfig, ShowsTheNoticeOnceAndLeavesTheWindowUsable) {
    const auto& c = GetParam();
    test::TempDir dir{"varneth-kubeconfig"};
    const auto path = dir.path() / "config";
    // Without content nothing is written, and the path names a file that does not exist in a fresh
    // directory.
    if (c.content) test::write_file(path, c.content);
    // SetUp created the service while the good kubeconfig was set; the variable changes before
    // start, so the views meet the bad one from their first frame.
    kubeconfig_env.reset();
    kubeconfig_env.emplace("KUBECONFIG", path.c_str());
    start();
    h.step(20);

    ASSERT_EQ(ctx->toasts.pending().size(), 1u);
    const Toast& toast = ctx->toasts.pending().front();
    EXPECT_EQ(toast.kind, Toast::Kind::Error);
    // Searching backwards from position 0 can match only there, which makes this a test for the
    // prefix.
    EXPECT_EQ(toast.text.rfind("Error: ", 0), 0u) << toast.text;
    EXPECT_NE(toast.text.find(c.message_part), std::string::npos) << toast.text;
    // Longer than the 3.5 s of a failed list, and with a close button.
    EXPECT_DOUBLE_EQ(toast.duration_s, 10.0);
    EXPECT_TRUE(toast.closable);

    EXPECT_THAT(published, IsEmpty());
    EXPECT_FALSE(ctx->kube_ctx.has_value());
    EXPECT_EQ(namespaces_view->selected_context, "");
    ASSERT_TRUE(h.click("##cluster_selector"));
    EXPECT_FALSE(h.find("sim")) << "the picker is empty";
    // Closes the open picker, which would otherwise take the next click.
    h.press(ImGuiKey_Escape);
    // The tool row is disabled without a context: Refresh asks for nothing.
    ASSERT_TRUE(h.click("\U0001F503##refresh_namespaces"));
    // Still none rather than Pending or Ready: no list was ever asked for.
    EXPECT_TRUE(namespaces_view->namespace_list.is_none());

    // The other views still work.
    EXPECT_TRUE(h.find("No namespace selected"));
    // "warn" finds "Warnings" and hides "Errors", so this view filters as usual without a cluster.
    type_into("##saved_searches_filter", "warn");
    EXPECT_TRUE(h.find("Warnings"));
    EXPECT_FALSE(h.find("Errors"));
    // Neither opening the picker nor clicking Refresh repeated the notice.
    EXPECT_EQ(ctx->toasts.pending().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadKubeconfig,
                         ::testing::Values(BadKubeconfigCase{"missing", nullptr, "No kubeconfig found"},
                                           BadKubeconfigCase{"broken", "clusters: [ {{{",
                                                             "Failed to load kubeconfig"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A readable kubeconfig that lists no contexts is not an error: unlike a missing or broken file it
// raises no notice, and with nothing to choose no context is set and no list requested.
TEST_F(NamespaceView, AKubeconfigWithoutContextsPublishesNothing) {
    test::TempDir dir{"varneth-kubeconfig"};
    test::write_file(dir.path() / "config",
                     "apiVersion: v1\nkind: Config\nclusters: []\ncontexts: []\nusers: []\n");
    kubeconfig_env.reset();
    kubeconfig_env.emplace("KUBECONFIG", (dir.path() / "config").c_str());
    start();
    h.step(5);
    EXPECT_THAT(published, IsEmpty());
    EXPECT_FALSE(ctx->kube_ctx.has_value());
    EXPECT_TRUE(ctx->toasts.pending().empty());
    EXPECT_TRUE(namespaces_view->namespace_list.is_none());
}

}  // namespace
}  // namespace varneth::ui_test
