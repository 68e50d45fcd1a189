// The Kubernetes client and KubeSvc against the simulated cluster over real TLS.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>

#include "cluster/kube_client.h"
#include "cluster/kube_svc.h"
#include "cluster/kubeconfig.h"
#include "cluster_test_util.h"
#include "core/log.h"
#include "support/child_process.h"
#include "support/test_ca.h"

namespace varneth {
namespace {

using namespace std::chrono_literals;
using test::kubeconfig_text;
using test::KubeconfigSpec;
using test::quoted;
using test::ScopedEnv;
using test::SimCluster;
using test::TempDir;
using test::wait_result;
using test::write_file;
using test::write_script;

// A full list must match these labels exactly, order included, because the tests compare whole
// vectors. A missing, extra or reordered namespace therefore fails the comparison.
const std::vector<std::string> SIM_NAMESPACES{"All", "default", "empty", "shop"};

// The tests share one simulated server but get their own temporary directory, environment settings
// and KubeSvc. Requests recorded by earlier tests can still be in the server's record, so a test
// looks at the newest one right after the call it checks.
class ClusterClientTest : public ::testing::Test {
  protected:
    // GoogleTest runs this once before the first test of the suite and the matching teardown once
    // after the last. A test that changes how the server answers must leave it answering normally
    // for the next one.
    static void SetUpTestSuite() { sim_ = new SimCluster(); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    // A new service for each test keeps changed settings such as list_body_limit or
    // list_connect_timeout out of the next test. A failed assertion here makes GoogleTest skip the
    // test body, so svc_ is not used while null.
    void SetUp() override {
        auto svc = KubeSvc::create();
        ASSERT_TRUE(svc.has_value());
        svc_ = *svc;
    }

    // Writes a kubeconfig for the simulated server and points KUBECONFIG at it.
    std::filesystem::path use_kubeconfig(const KubeconfigSpec& spec) {
        // The file name comes from spec.name, and the specs here are all named "ctx". A loop over
        // cases thus rewrites ctx.kubeconfig in place, and the same svc_ has to work from the new
        // content each time.
        const auto path = dir_.path() / (spec.name + ".kubeconfig");
        write_file(path, kubeconfig_text(spec));
        // emplace destroys the ScopedEnv already held before it builds the next one, so two
        // settings of KUBECONFIG never overlap. Assigning a freshly built object would create the
        // new one first.
        kubeconfig_env_.emplace("KUBECONFIG", path.c_str());
        return path;
    }
    // The user argument is the inside of a JSON object without its braces, for example "token":
    // "abc". The cluster part names the server's real CA file, so a test built on this spec
    // verifies the server's certificate.
    KubeconfigSpec spec(std::string user) const {
        return KubeconfigSpec{"ctx", sim_->server_url(),
                              "\"certificate-authority\": " + quoted(sim_->ca_path().string()),
                              std::move(user)};
    }
    std::string token_user() const { return "\"token\": " + quoted(sim_->token()); }

    // Blocks until the list has succeeded or failed. A failure comes back inside the Result, so a
    // test must check has_value() before it reads the list.
    Result<std::vector<NamespaceData>> namespaces(const std::string& context = "ctx") {
        auto p = svc_->get_namespaces(context);
        return wait_result(p);
    }
    // For lists that must be cut off by the client: the explicit limit bounds how long the test
    // waits for that to happen.
    Result<std::vector<NamespaceData>> namespaces_within(std::chrono::seconds limit) {
        auto p = svc_->get_namespaces("ctx");
        return wait_result(p, limit);
    }
    // With nothing recorded this returns an empty request, so the caller's comparisons fail with a
    // readable message; calling back() on an empty vector would be undefined behaviour.
    test::RecordedRequest last_request() const {
        auto all = test::recorded_requests(*sim_);
        return all.empty() ? test::RecordedRequest{} : all.back();
    }

    static SimCluster* sim_;
    // Members are destroyed in reverse order of declaration. The service goes first, then the
    // environment settings, and this directory last, so kubeconfigs, plugins and token files
    // outlive the service that uses them.
    TempDir dir_;
    // No proxy from the surroundings of the test run.
    ScopedEnv p1_{"HTTP_PROXY", nullptr}, p2_{"http_proxy", nullptr}, p3_{"HTTPS_PROXY", nullptr},
        p4_{"https_proxy", nullptr};
    // Empty until a test chooses its kubeconfig, since the path is known only then.
    std::optional<ScopedEnv> kubeconfig_env_;
    std::shared_ptr<KubeSvc> svc_;
};
SimCluster* ClusterClientTest::sim_ = nullptr;

// Each case checks the list and also the authentication method the server saw. The second check
// catches a client that got in with a different credential from the one the kubeconfig names.
TEST_F(ClusterClientTest, EveryCredentialKindListsNamespaces) {
    const std::string plugin_v1 = (dir_.path() / "plugin-v1").string();
    const std::string plugin_beta = (dir_.path() / "plugin-v1beta1").string();
    const std::string plugin_cert = (dir_.path() / "plugin-cert").string();
    // Builds a shell script that prints an ExecCredential. For version "v1" and a status of
    // "token": "T" the output ends in "status": {"token": "T"}}. The quotes around the heredoc
    // word JSON stop the shell from expanding anything in the credential.
    auto exec_credential = [](const std::string& version, const std::string& status) {
        return "cat <<'JSON'\n{\"apiVersion\": \"client.authentication.k8s.io/" + version +
               "\", \"kind\": \"ExecCredential\", \"status\": {" + status + "}}\nJSON\n";
    };
    write_script(plugin_v1, exec_credential("v1", "\"token\": " + quoted(sim_->token())));
    write_script(plugin_beta, exec_credential("v1beta1", "\"token\": " + quoted(sim_->token())));
    const std::string cert_pem = test::read_file(sim_->state_dir() / "client.crt");
    const std::string key_pem = test::read_file(sim_->state_dir() / "client.key");
    // PEM text spans several lines, and a JSON string may not hold a raw line break. Each one
    // becomes the two characters \n, so the lines AB and CD turn into "AB\nCD" on a single line.
    // PEM contains no quotes or backslashes, so nothing else needs escaping.
    auto json_text = [](const std::string& s) {
        std::string out;
        for (char c : s)
            out += c == '\n' ? std::string("\\n") : std::string(1, c);
        return "\"" + out + "\"";
    };
    write_script(plugin_cert, exec_credential("v1", "\"clientCertificateData\": " + json_text(cert_pem) +
                                                        ", \"clientKeyData\": " + json_text(key_pem)));
    const auto token_file = dir_.path() / "token";
    // The file ends in a line break, as token files often do. It must not become part of the token
    // that is sent.
    write_file(token_file, sim_->token() + "\n");

    // A case works in one of two ways. With sim_variant_file set, that file is used as it is and
    // user and cluster_extra stay empty; without it, the two strings are built into a new
    // kubeconfig.
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> sim_variant_file;  // one of the sim's own kubeconfigs
        std::string user;
        std::string cluster_extra;
        const char* auth_method;
    };
    const std::string ca = "\"certificate-authority\": " + quoted(sim_->ca_path().string());
    // One v1 plugin case sets interactiveMode and the client certificate case leaves it out, so
    // both forms must be accepted. The last case gives no CA, so its connection depends on the
    // skip setting alone.
    const Case cases[] = {
        {"token", sim_->kubeconfig("token"), "", "", "token"},
        {"basic", sim_->kubeconfig("basic"), "", "", "basic"},
        {"client certificate files", sim_->kubeconfig("cert"), "", "", "clientCertificate"},
        {"client certificate data", sim_->kubeconfig("cert-data"), "", "", "clientCertificate"},
        {"token file", std::nullopt, "\"tokenFile\": " + quoted(token_file.string()), ca, "token"},
        {"exec v1", std::nullopt,
         "\"exec\": {\"apiVersion\": \"client.authentication.k8s.io/v1\", \"command\": " + quoted(plugin_v1) +
             ", \"interactiveMode\": \"Never\"}",
         ca, "token"},
        {"exec v1beta1", std::nullopt,
         "\"exec\": {\"apiVersion\": \"client.authentication.k8s.io/v1beta1\", \"command\": " +
             quoted(plugin_beta) + "}",
         ca, "token"},
        {"exec client certificate", std::nullopt,
         "\"exec\": {\"apiVersion\": \"client.authentication.k8s.io/v1\", \"command\": " +
             quoted(plugin_cert) + "}",
         ca, "clientCertificate"},
        {"insecure skip without CA", std::nullopt, token_user(), "\"insecure-skip-tls-verify\": true",
         "token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string context = "ctx";
        if (c.sim_variant_file) {
            kubeconfig_env_.emplace("KUBECONFIG", c.sim_variant_file->c_str());
            // The sim's own kubeconfigs use the sim's context name; the ones written here use
            // "ctx".
            context = sim_->context();
        } else {
            use_kubeconfig(KubeconfigSpec{"ctx", sim_->server_url(), c.cluster_extra, c.user});
        }
        auto list = namespaces(context);
        ASSERT_TRUE(list.has_value()) << list.error().to_string();
        EXPECT_EQ(test::labels_of(*list), SIM_NAMESPACES);
        EXPECT_TRUE((*list)[0].all_namespaces);
        // "All" is just the label. The name is empty, which later makes a pod list ask for the
        // path without a namespace.
        EXPECT_EQ((*list)[0].name, "");
        const auto req = last_request();
        EXPECT_EQ(req.path, "/api/v1/namespaces");
        EXPECT_EQ(req.auth_method, c.auth_method);
    }
}

// The plugin writes down what it received, and the test then searches that line for the arguments,
// the extra environment variable and the cluster information.
TEST_F(ClusterClientTest, ExecPluginGetsItsArgsEnvAndExecInfo) {
    const auto seen = dir_.path() / "seen";
    const auto plugin = dir_.path() / "plugin";
    // The script appends one line of the form "arguments|PLUGIN_MODE|KUBERNETES_EXEC_INFO" and
    // then prints a working credential, so the list can succeed. Its own output must stay pure
    // JSON, which is why the record goes to a file.
    write_script(
        plugin, "printf '%s|%s|%s\\n' \"$1 $2\" \"$PLUGIN_MODE\" \"$KUBERNETES_EXEC_INFO\" >> " +
                    seen.string() +
                    "\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
                    "\"status\":{\"token\":\"" +
                    sim_->token() + "\"}}'\n");
    // The CA comes from a file, and the cluster has the exec extension: the plugin gets both.
    auto with_cluster =
        spec("\"exec\": {\"apiVersion\": \"client.authentication.k8s.io/v1\", \"command\": " +
             quoted(plugin.string()) +
             ", \"args\": [\"get\", \"token with space\"], \"env\": [{\"name\": \"PLUGIN_MODE\", "
             "\"value\": \"test\"}], \"provideClusterInfo\": true}");
    // The extension is found by its name, and its content must reach the plugin as the "config" of
    // the cluster information.
    with_cluster.cluster_extra +=
        ", \"extensions\": [{\"name\": \"client.authentication.k8s.io/exec\", \"extension\": {\"audience\": "
        "\"sim\", \"port\": 8443}}]";
    use_kubeconfig(with_cluster);
    auto list = namespaces();
    ASSERT_TRUE(list.has_value()) << list.error().to_string();
    const std::string line = test::read_file(seen);
    // The second argument contains spaces and must arrive whole. If it were split, $2 would be
    // just "token" and the line would start with "get token|test|".
    EXPECT_NE(line.find("get token with space|test|"), std::string::npos) << line;
    EXPECT_NE(line.find("\"apiVersion\":\"client.authentication.k8s.io/v1\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"kind\":\"ExecCredential\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"server\":\"" + sim_->server_url() + "\""), std::string::npos) << line;
    // The kubeconfig gives the CA as a path, but the plugin must receive the file's content in
    // base64 under certificate-authority-data.
    const std::string ca_data = base64_encode(test::read_file(sim_->ca_path()));
    EXPECT_NE(line.find("\"certificate-authority-data\":\"" + ca_data + "\""), std::string::npos) << line;
    // The extension keeps its JSON types on the way: the port arrives as the number 8443, not as a
    // string.
    EXPECT_NE(line.find("\"config\":{\"audience\":\"sim\",\"port\":8443}"), std::string::npos) << line;
}

// The expiry lies far in the future, so the rejected token is the one reason the plugin has to run
// a second time.
TEST_F(ClusterClientTest, ExecCredentialIsCachedUntilA401) {
    const auto count = dir_.path() / "count";
    const auto plugin = dir_.path() / "plugin";
    // The first run hands out a token the server refuses; later runs the good one.
    write_script(plugin, "echo run >> " + count.string() + "\nif [ $(wc -l < " + count.string() +
                             ") -eq 1 ]; then T=not-a-valid-token; else T=" + sim_->token() +
                             "; fi\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":"
                             "\"ExecCredential\",\"status\":{\"token\":\"'$T'\",\"expirationTimestamp\":"
                             "\"2999-01-01T00:00:00Z\"}}'\n");
    use_kubeconfig(spec("\"exec\": {\"apiVersion\": \"client.authentication.k8s.io/v1\", \"command\": " +
                        quoted(plugin.string()) + "}"));
    // Each run appends one line, so the number of line breaks in the file is the number of plugin
    // runs.
    auto runs = [&] {
        const std::string text = test::read_file(count);
        return std::count(text.begin(), text.end(), '\n');
    };
    // One call covers the whole recovery: the bad token is refused, the plugin runs again and the
    // request is repeated. The caller sees just the success.
    auto first = namespaces();
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_EQ(runs(), 2);  // refused once, run again, accepted
    for (int i = 0; i < 3; ++i) {
        auto again = namespaces();
        ASSERT_TRUE(again.has_value()) << again.error().to_string();
    }
    EXPECT_EQ(runs(), 2);  // not run again while the credential holds
}

// The token is one the server accepts, so no 401 is involved and the past expiry alone causes the
// second run. Two lists must give exactly two runs: an expired credential still serves the request
// it was fetched for, but is not kept for the next.
TEST_F(ClusterClientTest, ExpiredExecCredentialRunsThePluginAgain) {
    const auto count = dir_.path() / "count";
    const auto plugin = dir_.path() / "plugin";
    write_script(
        plugin, "echo run >> " + count.string() +
                    "\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
                    "\"status\":{\"token\":\"" +
                    sim_->token() + "\",\"expirationTimestamp\":\"2000-01-01T00:00:00Z\"}}'\n");
    use_kubeconfig(spec("\"exec\": {\"apiVersion\": \"client.authentication.k8s.io/v1\", \"command\": " +
                        quoted(plugin.string()) + "}"));
    ASSERT_TRUE(namespaces().has_value());
    ASSERT_TRUE(namespaces().has_value());
    const std::string text = test::read_file(count);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

// The steps build on each other through the same svc_, and the last one relies on the test
// reaching it within the minute.
TEST_F(ClusterClientTest, TokenFileIsReReadAtMostOnceAMinuteAndAtOnceAfterA401) {
    const auto token_file = dir_.path() / "token";
    write_file(token_file, "not-a-valid-token\n");
    use_kubeconfig(spec("\"tokenFile\": " + quoted(token_file.string())));
    // The file still holds the bad token, so reading it again could not help and the 401 reaches
    // the caller.
    auto refused = namespaces();
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().to_string().find("status 401: Unauthorized"), std::string::npos);
    // The file changes within the minute: the 401 of the kept token makes the client read it again.
    write_file(token_file, sim_->token() + "\n");
    auto accepted = namespaces();
    ASSERT_TRUE(accepted.has_value()) << accepted.error().to_string();
    // Without a 401 the kept token is used; the file is not read for every request.
    write_file(token_file, "not-a-valid-token\n");
    // Success is the proof that the file was not read: the token in it now would be refused.
    auto cached = namespaces();
    ASSERT_TRUE(cached.has_value()) << cached.error().to_string();
}

// The texts are compared in full, so wording, quoting and the place of the hint are all fixed by
// this test.
TEST_F(ClusterClientTest, FailingExecPluginQuotesItsErrorAndInstallHint) {
    const auto plugin = dir_.path() / "plugin";
    write_script(plugin, "echo 'session expired, run sim-login' >&2\nexit 3\n");
    struct Case {
        std::string command;
        std::string message;
    };
    // The first plugin starts and exits with 3, so its stderr text is quoted without the final
    // line break. The second does not exist, so the system's error text takes that place. The
    // install hint follows in parentheses in both.
    const Case cases[] = {
        {plugin.string(),
         "exec plugin '" + plugin.string() +
             "' failed with exit code 3: session expired, run sim-login (Install sim-login first)"},
        {(dir_.path() / "missing-plugin").string(),
         "exec plugin '" + (dir_.path() / "missing-plugin").string() +
             "' could not be started: No such file or directory (Install sim-login first)"},
    };
    for (const auto& c : cases) {
        use_kubeconfig(spec("\"exec\": {\"apiVersion\": \"client.authentication.k8s.io/v1\", \"command\": " +
                            quoted(c.command) + ", \"installHint\": \"Install sim-login first\"}"));
        auto list = namespaces();
        ASSERT_FALSE(list.has_value());
        EXPECT_EQ(list.error().to_string(), c.message);
    }
}

// Each case breaks one thing and expects a text that points to it. Some fail before any request is
// sent, such as the unknown context, others during the TLS handshake or at the server's answer.
TEST_F(ClusterClientTest, ConfigurationErrorsAreReadable) {
    TempDir other;
    // This is a valid CA, but not the one that signed the server's certificate. Its directory has
    // to exist until the loop is done, because the client reads the file during the list call.
    const auto wrong_ca = test::make_test_ca(other.path());
    struct Case {
        const char* name;
        KubeconfigSpec spec;
        std::string context;
        std::string expected;  // a part of the error text
    };
    const Case cases[] = {
        {"unknown context", spec(token_user()), "nope", "context 'nope' not found"},
        {"wrong CA",
         KubeconfigSpec{"ctx", sim_->server_url(),
                        "\"certificate-authority\": " + quoted(wrong_ca.ca_cert.string()), token_user()},
         "ctx",
         "GET /api/v1/namespaces: TLS: the server's certificate is not signed by a trusted certificate "
         "authority (certificate-authority of the kubeconfig): SSL certificate problem"},
        {"missing CA file",
         KubeconfigSpec{"ctx", sim_->server_url(), "\"certificate-authority\": \"/nonexistent/ca.crt\"",
                        token_user()},
         "ctx", "Failed to read certificate-authority /nonexistent/ca.crt"},
        {"CA data that is no certificate",
         KubeconfigSpec{"ctx", sim_->server_url(), "\"certificate-authority-data\": \"aGVsbG8=\"",
                        token_user()},
         "ctx", "unusable certificate-authority data"},
        {"bad server URL", KubeconfigSpec{"ctx", "ftp://127.0.0.1:1", "", token_user()}, "ctx",
         "invalid server URL: unsupported scheme 'ftp'"},
        {"refused token", spec("\"token\": \"not-a-valid-token\""), "ctx",
         "GET /api/v1/namespaces failed with status 401: Unauthorized"},
        // The providers kubectl 1.26 removed fail as in kubectl, naming the plugin to use instead.
        {"gcp auth provider", spec("\"auth-provider\": {\"name\": \"gcp\"}"), "ctx",
         "The gcp auth plugin has been removed.\nPlease use the \"gke-gcloud-auth-plugin\" kubectl/client-go "
         "credential plugin instead."},
        {"azure auth provider", spec("\"auth-provider\": {\"name\": \"azure\"}"), "ctx",
         "The azure auth plugin has been removed.\nPlease use the https://github.com/Azure/kubelogin "
         "kubectl/client-go credential plugin instead."},
        {"unknown auth provider", spec("\"auth-provider\": {\"name\": \"openstack\"}"), "ctx",
         "no Auth Provider found for name \"openstack\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_kubeconfig(c.spec);
        auto list = namespaces(c.context);
        ASSERT_FALSE(list.has_value());
        // Only a part of the message is compared, since the rest can depend on the TLS library.
        EXPECT_NE(list.error().to_string().find(c.expected), std::string::npos) << list.error().to_string();
    }
    // An unreadable kubeconfig names its path.
    const auto broken = dir_.path() / "broken";
    // The bracket is never closed, so the text is not valid YAML and loading stops before any
    // context is looked up.
    write_file(broken, "clusters: [\n");
    kubeconfig_env_.emplace("KUBECONFIG", broken.c_str());
    auto list = namespaces();
    ASSERT_FALSE(list.has_value());
    // The parser's own message follows the colon and is left open.
    EXPECT_TRUE(list.error().to_string().starts_with("Failed to load kubeconfig " + broken.string() + ": "));
}

// Both files define the context "merged" and the user "me", and the first file must win. If the
// second won, "merged" would lead to a server that does not answer there and to a refused token.
TEST_F(ClusterClientTest, MergedKubeconfigWithRelativeCaPath) {
    // The first file holds the context and user, the second the cluster with a CA path
    // relative to its own directory.
    const auto first = dir_.path() / "a" / "config";
    const auto second = dir_.path() / "b" / "config";
    std::filesystem::create_directories(dir_.path() / "b" / "pki");
    std::filesystem::copy_file(sim_->ca_path(), dir_.path() / "b" / "pki" / "ca.crt");
    write_file(first,
               "contexts:\n- name: merged\n  context: {cluster: sim, user: me}\nusers:\n- name: me\n  user: "
               "{token: " +
                   sim_->token() + "}\n");
    // The cluster "me" and the second user "me" are decoys. Context "second" exists only here, yet
    // its user must be taken from the first file, so it succeeds only if entries are merged by
    // name across files. The CA path pki/ca.crt must resolve to b/pki/ca.crt.
    write_file(
        second,
        "clusters:\n- name: sim\n  cluster:\n    server: " + sim_->server_url() +
            "\n    certificate-authority: pki/ca.crt\n- name: me\n  cluster: {server: https://127.0.0.1:1}\n"
            "users:\n- name: me\n  user: {token: not-a-valid-token}\n"
            "contexts:\n- name: merged\n  context: {cluster: me, user: me}\n- name: second\n"
            "  context: {cluster: sim, user: me}\n");
    kubeconfig_env_.emplace("KUBECONFIG", (first.string() + ":" + second.string()).c_str());
    auto names = read_context_names();
    ASSERT_TRUE(names.has_value());
    // The duplicate "merged" appears once, and names keep the order in which the files introduce
    // them.
    EXPECT_EQ(*names, (std::vector<std::string>{"merged", "second"}));
    for (const char* context : {"merged", "second"}) {
        auto list = namespaces(context);
        ASSERT_TRUE(list.has_value()) << context << ": " << list.error().to_string();
        EXPECT_EQ(test::labels_of(*list), SIM_NAMESPACES);
    }
}

// The headers are checked as the server recorded them, so this covers the whole way from the
// kubeconfig to the wire.
TEST_F(ClusterClientTest, ImpersonationHeadersReachTheServer) {
    kubeconfig_env_.emplace("KUBECONFIG", sim_->kubeconfig("impersonate").c_str());
    auto list = namespaces(sim_->context());
    ASSERT_TRUE(list.has_value()) << list.error().to_string();
    const auto req = last_request();
    EXPECT_EQ(test::header_values(req, "Impersonate-User"), std::vector<std::string>{"alice"});
    // One header per group, not one joined header.
    EXPECT_EQ(test::header_values(req, "Impersonate-Group"), (std::vector<std::string>{"devs", "ops"}));
}

// as-user-extra becomes one Impersonate-Extra-<key> header per value, the key escaped as
// client-go escapes it: what kubectl sends for the same kubeconfig is the oracle.
TEST_F(ClusterClientTest, ImpersonationExtrasAreSentAsKubectlSendsThem) {
    // The keys cover three situations: a plain key with two values, a slash that is not allowed in
    // a header name, and a percent sign that must itself be escaped to stay unambiguous.
    auto s = spec(token_user() +
                  ", \"as\": \"alice\", \"as-user-extra\": {\"scopes\": [\"view\", \"edit all\"], "
                  "\"example.org/team\": [\"core\"], \"100%\": [\"x\"]}");
    const auto path = use_kubeconfig(s);
    // Reduces a request to its extra headers in a comparable form. Header names are
    // case-insensitive and the two clients may send them in different orders, so names are
    // lowercased and the pairs sorted. The cast to unsigned char is needed because tolower is
    // undefined for negative values.
    auto extras = [](const test::RecordedRequest& r) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [k, v] : r.headers) {
            std::string key = k;
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            if (key.starts_with("impersonate-extra-")) out.emplace_back(key, v);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    auto list = namespaces();
    ASSERT_TRUE(list.has_value()) << list.error().to_string();
    const auto ours = extras(last_request());
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // "100%" becomes 100%25 and the slash becomes %2f, lowercase because of the helper. Values are
    // not escaped, so "edit all" keeps its space. Sorting puts it before "view" under the same
    // name.
    EXPECT_EQ(ours, (Headers{{"impersonate-extra-100%25", "x"},
                             {"impersonate-extra-example.org%2fteam", "core"},
                             {"impersonate-extra-scopes", "edit all"},
                             {"impersonate-extra-scopes", "view"}}));

    test::ChildProcess kubectl({"kubectl", "--kubeconfig", path.string(), "get", "namespaces"});
    ASSERT_TRUE(kubectl.started());
    // Reading until no more lines come waits for kubectl to finish its output, so that its list
    // request is in the record before the next line looks for it.
    while (kubectl.read_line(30s)) {
    }
    const auto req = last_request();
    // Makes sure the headers compared below belong to a namespace list and not to another request
    // kubectl sends.
    EXPECT_EQ(req.path, "/api/v1/namespaces");
    EXPECT_EQ(extras(req), ours) << "kubectl sends other headers";
}

// A server without a scheme is https when the kubeconfig has TLS settings, as in kubectl.
TEST_F(ClusterClientTest, ServerWithoutSchemeIsHttpsWithTlsSettings) {
    const std::string port = std::to_string(sim_->port());
    // Either TLS setting alone must be enough to choose https: a CA in the first case, the skip
    // setting in the second. The second server also ends in a slash, which must not spoil the
    // request path.
    const KubeconfigSpec cases[] = {
        {"ctx", "127.0.0.1:" + port, "\"certificate-authority\": " + quoted(sim_->ca_path().string()),
         token_user()},
        {"ctx", "localhost:" + port + "/", "\"insecure-skip-tls-verify\": true", token_user()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        use_kubeconfig(c);
        auto list = namespaces();
        ASSERT_TRUE(list.has_value()) << list.error().to_string();
        EXPECT_EQ(test::labels_of(*list), SIM_NAMESPACES);
    }
}

// An endless list (or a huge one) fails at the limit, and the next list works.
TEST_F(ClusterClientTest, ListAnswersLargerThanTheLimitFail) {
    use_kubeconfig(spec(token_user()));
    // 2 * 1024 * 1024 is 2097152 bytes, which the error texts below report as 2 MB. The small
    // limit keeps the test quick.
    svc_->list_body_limit = 2 * 1024 * 1024;
    // A count of 1 applies each endless answer to one request, so the namespace list at the end
    // gets the normal answer again.
    sim_->control_post("/sim/respond", R"([{"target": "namespaces", "answer": "endlessList", "count": 1},
        {"target": "pods", "answer": "endlessList", "count": 1}])");
    auto list = namespaces_within(15s);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().to_string(), "The answer of GET /api/v1/namespaces is larger than 2 MB");
    // Pod lists take a different path through the service and must obey the same limit.
    auto p = svc_->get_pods("ctx", {NamespaceData{"All", "", false, true}});
    auto pods = wait_result(p, 15s);
    ASSERT_FALSE(pods.has_value());
    EXPECT_EQ(pods.error().to_string(), "The answer of GET /api/v1/pods is larger than 2 MB");
    auto again = namespaces();
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(test::labels_of(*again), SIM_NAMESPACES);
    // Giving up on an endless answer must also end its transfer; otherwise the client would go on
    // receiving data after the error was reported.
    EXPECT_EQ(svc_->http().active_transfers(), 0u);
}

TEST_F(ClusterClientTest, PodListsArriveNamespaceByNamespaceInServerOrder) {
    use_kubeconfig(spec(token_user()));
    // "shop" is asked for before "default", the reverse of alphabetical order, so the result shows
    // that pods follow the order of the request and are not sorted by namespace.
    auto p = svc_->get_pods("ctx", {NamespaceData{"shop", "shop"}, NamespaceData{"default", "default"}});
    auto pods = wait_result(p);
    ASSERT_TRUE(pods.has_value()) << pods.error().to_string();
    std::vector<std::string> names;
    for (const auto& pod : *pods)
        names.push_back(pod.namespace_ + "/" + pod.name);
    EXPECT_EQ(names, (std::vector<std::string>{"shop/checkout-7d9f", "shop/db-0", "shop/migrate-x2",
                                               "default/faulty", "default/web-1"}));
    EXPECT_EQ((*pods)[0].containers, (std::vector<std::string>{"api", "proxy"}));
    EXPECT_EQ((*pods)[0].phase, PodPhase::Running);
    EXPECT_EQ((*pods)[1].phase, PodPhase::Pending);
    EXPECT_EQ((*pods)[2].phase, PodPhase::Terminating);

    // The all-namespaces entry sends an empty namespace segment.
    auto all_p = svc_->get_pods("ctx", {NamespaceData{"All", "", false, true}});
    auto all = wait_result(all_p);
    ASSERT_TRUE(all.has_value()) << all.error().to_string();
    // The three pods of shop and two of default make five, so the namespace "empty" adds none.
    EXPECT_EQ(all->size(), 5u);
    EXPECT_EQ(last_request().path, "/api/v1/pods");  // as kubectl asks
}

// A refused pod list must come back as an error and not as an empty list, which would look like a
// namespace without pods. The path in the message tells which namespace failed.
TEST_F(ClusterClientTest, AFailingPodListFailsTheWholeRequest) {
    use_kubeconfig(spec("\"token\": \"not-a-valid-token\""));
    auto p = svc_->get_pods("ctx", {NamespaceData{"shop", "shop"}});
    auto pods = wait_result(p);
    ASSERT_FALSE(pods.has_value());
    EXPECT_EQ(pods.error().to_string(),
              "GET /api/v1/namespaces/shop/pods failed with status 401: Unauthorized");
}

TEST_F(ClusterClientTest, ListGivesUpWhenTheServerNeverAnswers) {
    // The hang port accepts TCP and never speaks TLS; lists give up after their connect time-out.
    kubeconfig_env_.emplace("KUBECONFIG", sim_->kubeconfig("hang").c_str());
    // Shortened so that the test takes about a second.
    svc_->list_connect_timeout = 1s;
    const auto start = std::chrono::steady_clock::now();
    auto list = namespaces(sim_->context());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(list.has_value());
    EXPECT_NE(list.error().to_string().find("GET /api/v1/namespaces: "), std::string::npos)
        << list.error().to_string();
    // The lower bound shows that the client really waited for the time-out and did not fail at
    // once for another reason; 100 ms are left for timer inaccuracy. The upper bound leaves room
    // for a slow machine.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 8s);
}

// Runs the client with several kinds of credential under the most detailed logging, then searches
// the written log files for what must and must not be there.
TEST_F(ClusterClientTest, LogsTheRequestsButNoSecret) {
    log::LoggerOptions o;
    o.dir = dir_.path() / "logs";
    o.filter = log::Filter::parse("trace");
    // Colour codes could split the texts searched for below.
    o.ansi = false;
    auto logger = log::Logger::open(o);
    ASSERT_TRUE(logger.has_value());
    {
        // The guard is limited to this block, so the logger is installed just while the requests
        // run, and the files are read after it has been flushed.
        auto guard = log::install(*logger);
        const auto plugin = dir_.path() / "plugin";
        write_script(plugin,
                     "echo '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
                     "\"status\":{\"token\":\"" +
                         sim_->token() + "\"}}'\n");
        // Covers a token, a user name with password, a plugin and a refused token, so that logging
        // on the failure path is checked too.
        for (const std::string& user :
             {token_user(),
              "\"username\": " + quoted(sim_->username()) + ", \"password\": " + quoted(sim_->password()),
              "\"exec\": {\"apiVersion\": \"client.authentication.k8s.io/v1\", \"command\": " +
                  quoted(plugin.string()) + "}",
              std::string("\"token\": \"not-a-valid-token\"")}) {
            use_kubeconfig(spec(user));
            (void)namespaces();
            // The results are ignored here because the last user is meant to fail; the log is what
            // counts.
            auto p =
                svc_->get_pods("ctx", {NamespaceData{"All", "", false, true}, NamespaceData{"shop", "shop"}});
            (void)wait_result(p);
        }
        (*logger)->flush();
    }
    std::string text;
    for (const auto& f : std::filesystem::directory_iterator(o.dir))
        text += test::read_file(f.path());
    // These two searches also guard the ones below: with an empty log, no secret would be found
    // and the test would prove nothing.
    EXPECT_NE(text.find("Loading namespaces in context 'ctx'"), std::string::npos) << text;
    // The names are joined with ", ", and the all-namespaces entry has an empty name, so the list
    // reads ", shop".
    EXPECT_NE(text.find("Loading pods for namespaces ', shop' in context 'ctx'"), std::string::npos) << text;
    // A password can also leak in its encoded form, so the base64 of "user:password", as basic
    // authentication sends it, is searched for as well. The header name is included to catch a
    // dump of the request headers.
    for (const std::string& secret :
         {sim_->token(), sim_->password(), std::string("not-a-valid-token"),
          base64_encode(sim_->username() + ":" + sim_->password()), std::string("Authorization")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace varneth
