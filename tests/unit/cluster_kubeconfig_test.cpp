/*
 * Checks kubeconfig parsing, merging and path lookup, and the base64 helpers, on fixed inputs. One
 * test hands YAML text and a base directory straight to parse_kubeconfig; the other kubeconfig
 * tests write files under a TempDir and go through load_kubeconfig or read_context_names. Where
 * the environment decides which files are read, ScopedEnv sets KUBECONFIG or HOME before the first
 * lookup, so those lines must stay in that order. Each kubeconfig test asserts whether a result
 * holds a value or an error before reading from it.
 */
#include "cluster/kubeconfig.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace varneth {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_file;

TEST(KubeconfigTest, ReadsEveryFieldAndResolvesPathsAgainstTheFile) {
    // c1 has two extensions, and only the one named client.authentication.k8s.io/exec may reach
    // exec_config_json. Quoting decides the type there: 8443 stays a number and "8443" a string, a
    // bare off turns into false while "yes" stays a string, and 1.5e3 keeps its spelling.
    const std::string text = R"(
apiVersion: v1
kind: Config
current-context: b
clusters:
- name: c1
  cluster:
    server: https://127.0.0.1:6443
    certificate-authority: certs/ca.crt
    insecure-skip-tls-verify: true
    tls-server-name: api.internal
    proxy-url: socks5://127.0.0.1:1080
    extensions:
    - name: other/extension
      extension: {ignored: true}
    - name: client.authentication.k8s.io/exec
      extension:
        audience: "sts.example"
        port: 8443
        quoted: "8443"
        flags: [true, null, off, "yes"]
        nested: {a: 1.5e3}
- name: c2
  cluster:
    server: https://127.0.0.1:7443
    certificate-authority-data: aGVsbG8=
users:
- name: u1
  user:
    token: t0k
    tokenFile: ../tok
    username: admin
    password: pw
    client-certificate: /abs/client.crt
    client-key: client.key
    client-key-data: a2V5
    as: alice
    as-groups: [devs, ops]
    as-user-extra:
      scopes: [view, "edit all"]
      example.org/team: [core]
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: ./bin/plugin
      args: [get-token, --x]
      env: [{name: A, value: "1"}]
      installHint: install it
      provideClusterInfo: true
      interactiveMode: Never
- name: u2
  user:
    exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: aws}
    auth-provider: {name: oidc, config: {id-token: idt}}
contexts:
- name: b
  context: {cluster: c1, user: u1, namespace: ns}
- name: a
  context: {cluster: c2, user: u2}
)";
    // The second argument is the directory that relative paths are joined to, with dot segments
    // folded away: ../tok under /home/me/.kube gives /home/me/tok.
    auto cfg = parse_kubeconfig(text, "/home/me/.kube");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().to_string();
    EXPECT_EQ(cfg->context_names(), (std::vector<std::string>{"b", "a"}));  // file order, not sorted
    EXPECT_EQ(cfg->current_context, "b");
    const KubeCluster* c1 = cfg->cluster("c1");
    // Must be an ASSERT: the lookup returns a pointer, and the lines below dereference it.
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(c1->server, "https://127.0.0.1:6443");
    EXPECT_EQ(c1->certificate_authority, "/home/me/.kube/certs/ca.crt");
    EXPECT_TRUE(c1->insecure_skip_tls_verify);
    EXPECT_EQ(c1->tls_server_name, "api.internal");
    EXPECT_EQ(c1->proxy_url, "socks5://127.0.0.1:1080");
    // Typed as kubectl reads YAML (1.1): plain numbers, booleans and null keep their type.
    EXPECT_EQ(c1->exec_config_json,
              R"({"audience":"sts.example","port":8443,"quoted":"8443","flags":[true,null,false,"yes"],)"
              R"("nested":{"a":1.5e3}})");
    // A cluster without the exec extension gives an empty string, not "null" or "{}".
    EXPECT_EQ(cfg->cluster("c2")->exec_config_json, "");
    // The -data fields are held decoded, so callers get the raw bytes and must not decode them
    // again.
    EXPECT_EQ(cfg->cluster("c2")->certificate_authority_data, "hello");
    const KubeUser* u1 = cfg->user("u1");
    ASSERT_NE(u1, nullptr);
    EXPECT_EQ(u1->token, "t0k");
    EXPECT_EQ(u1->token_file, "/home/me/tok");
    EXPECT_EQ(u1->username, "admin");
    EXPECT_EQ(u1->password, "pw");
    // An absolute path passes through unchanged.
    EXPECT_EQ(u1->client_certificate, "/abs/client.crt");
    // u1 sets both client-key and client-key-data. The parser keeps the two side by side and
    // leaves the choice between them to its callers.
    EXPECT_EQ(u1->client_key, "/home/me/.kube/client.key");
    EXPECT_EQ(u1->client_key_data, "key");
    EXPECT_EQ(u1->impersonate, "alice");
    EXPECT_EQ(u1->impersonate_groups, (std::vector<std::string>{"devs", "ops"}));
    using Extra = std::vector<std::pair<std::string, std::vector<std::string>>>;
    // A list of pairs, so the order of the keys in the file counts in this comparison as well as
    // the order of the values.
    EXPECT_EQ(u1->impersonate_extra,
              (Extra{{"scopes", {"view", "edit all"}}, {"example.org/team", {"core"}}}));
    ASSERT_TRUE(u1->exec.has_value());
    // The command contains a slash, so it is resolved against the kubeconfig's directory like the
    // other paths.
    EXPECT_EQ(u1->exec->command, "/home/me/.kube/bin/plugin");
    EXPECT_EQ(u1->exec->args, (std::vector<std::string>{"get-token", "--x"}));
    ASSERT_EQ(u1->exec->env.size(), 1u);
    EXPECT_EQ(u1->exec->env[0], (std::pair<std::string, std::string>{"A", "1"}));
    EXPECT_EQ(u1->exec->install_hint, "install it");
    EXPECT_TRUE(u1->exec->provide_cluster_info);
    const KubeUser* u2 = cfg->user("u2");
    EXPECT_EQ(u2->exec->command, "aws");  // a bare name stays for the PATH lookup
    EXPECT_EQ(u2->auth_provider, "oidc");
    EXPECT_EQ(u2->auth_provider_id_token, "idt");
    EXPECT_EQ(cfg->context("b")->namespace_, "ns");
}

TEST(KubeconfigTest, RejectsBrokenFilesWithTheirPath) {
    struct Case {
        const char* name;
        const char* text;
        // Only a fragment of the expected error; it is searched for anywhere after the path
        // prefix.
        const char* message;
    };
    const Case cases[] = {
        {"yaml", "clusters: [\n", "invalid YAML"},
        {"not a map", "- a\n- b\n", "not a kubeconfig"},
        {"bad base64", "clusters: [{name: c, cluster: {certificate-authority-data: '@@@'}}]\n",
         "cluster 'c': 'certificate-authority-data': invalid base64 data"},
        {"bad bool", "clusters: [{name: c, cluster: {insecure-skip-tls-verify: maybe}}]\n",
         "'insecure-skip-tls-verify' must be true or false"},
        {"list shape", "users: {name: u}\n", "'users' must be a list"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path, so each write has to replace the text of the case before.
        const auto path = dir.path() / "config";
        write_file(path, c.text);
        // Passing the list explicitly keeps KUBECONFIG and HOME out of this test.
        auto cfg = load_kubeconfig({path});
        ASSERT_FALSE(cfg.has_value());
        const std::string msg = cfg.error().to_string();
        // The prefix names the file, which tells the user which one of several merged files is
        // broken.
        EXPECT_TRUE(msg.starts_with("Failed to load kubeconfig " + path.string() + ": ")) << msg;
        EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    }
}

TEST(KubeconfigTest, MergesFilesTheWayKubectlDoes) {
    TempDir dir;
    // The two files sit in different directories so that a relative path shows which file it was
    // resolved against.
    const auto first = dir.path() / "one" / "config";
    const auto second = dir.path() / "two" / "config";
    // Sets no current-context, which leaves the second file's y to take effect.
    write_file(first, R"(
clusters: [{name: shared, cluster: {server: https://127.0.0.1:1}}]
users: [{name: me, user: {token: first}}]
contexts: [{name: x, context: {cluster: shared, user: me}}]
)");
    // Repeats shared, me and x with different values, to show which file wins, and adds other and
    // y, which must survive the merge.
    write_file(second, R"(
current-context: y
clusters:
- {name: shared, cluster: {server: https://127.0.0.1:2}}
- {name: other, cluster: {server: https://127.0.0.1:3, certificate-authority: ca.crt}}
users: [{name: me, user: {token: second}}]
contexts:
- {name: y, context: {cluster: other, user: me}}
- {name: x, context: {cluster: other, user: me}}
)");
    // Five entries: the first file, a missing one, an empty one between the two colons, the second
    // file, and the first again. Three paths remain, because the missing file is still listed and
    // is only passed over when loading.
    ScopedEnv env("KUBECONFIG", (first.string() + ":" + (dir.path() / "missing").string() +
                                 "::" + second.string() + ":" + first.string())
                                    .c_str());
    const auto paths = kubeconfig_paths();
    ASSERT_EQ(paths.size(), 3u);  // empty entries and repeats dropped
    auto cfg = load_kubeconfig();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().to_string();
    // x comes from the first file and keeps its place, although the second file lists y before x.
    EXPECT_EQ(cfg->context_names(), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(cfg->context("x")->cluster, "shared");  // the first file's x wins
    EXPECT_EQ(cfg->cluster("shared")->server, "https://127.0.0.1:1");
    EXPECT_EQ(cfg->user("me")->token, "first");
    EXPECT_EQ(cfg->current_context, "y");  // the first file that sets it
    // Paths stay relative to the file that names them.
    EXPECT_EQ(cfg->cluster("other")->certificate_authority, (dir.path() / "two" / "ca.crt").string());
}

TEST(KubeconfigTest, FallsBackToTheHomeConfigAndToleratesMissingFiles) {
    TempDir home;
    // A null value stands for KUBECONFIG being unset, the condition for falling back to HOME.
    ScopedEnv env("KUBECONFIG", nullptr);
    ScopedEnv home_env("HOME", home.path().c_str());
    ASSERT_EQ(kubeconfig_paths(), (std::vector<std::filesystem::path>{home.path() / ".kube" / "config"}));
    auto none = read_context_names();
    // With no file on disk the result is an empty list, not an error.
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    // Written after the first read, so the second call must look at the disk again. Cluster c is
    // defined nowhere, yet the context's name is still listed.
    write_file(home.path() / ".kube" / "config", "contexts: [{name: only, context: {cluster: c}}]\n");
    auto names = read_context_names();
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, std::vector<std::string>{"only"});
}

TEST(Base64Test, RoundTripsAndRejectsGarbage) {
    // Lengths 0 to 4 go through each padding form, and the last string adds a byte that is not
    // valid UTF-8.
    for (std::string s : {"", "a", "ab", "abc", "abcd", "user:p@ss\xff"})
        EXPECT_EQ(*base64_decode(base64_encode(s)), s);
    EXPECT_EQ(base64_encode("admin:secret"), "YWUkaM59x0YpbvG0");
    // A line feed inside the data is skipped, as in wrapped base64.
    EXPECT_EQ(*base64_decode("aGVs\nbG8="), "hello");
    EXPECT_FALSE(base64_decode("a$==").has_value());
    // Padding may only stand at the end; here data follows it.
    EXPECT_FALSE(base64_decode("aG=Vs").has_value());
}

}  // namespace
}  // namespace varneth
