// Pure rules of cluster access that kubectl decides the same way: which proxy a server gets,
// when an exec credential is renewed, how impersonation extras are named, what the plugin is
// told, which auth providers are gone, what the list size setting accepts.

#include <gtest/gtest.h>

#include "cluster/exec_credential.h"
#include "cluster/kube_credentials.h"
#include "cluster/list_limit.h"
#include "cluster/proxy_env.h"
#include "support/test_env.h"

namespace varneth {
namespace {

using namespace std::chrono_literals;

// An empty result means a direct connection. The two proxy variables don't stand in for each
// other: an https server goes direct when only the http one is set, and the reverse.
TEST(ProxyEnvTest, PicksTheProxyAsKubectlDoes) {
    // The two proxies differ, so the result shows which variable was used.
    const std::string S = "http://https-proxy:3128";
    const std::string H = "http://http-proxy:3128";
    struct Case {
        const char* server;
        std::string http;
        std::string https;
        const char* no_proxy;
        std::string expected;
    };
    // A NO_PROXY entry with a port matches that port only, and a server URL without one counts as
    // its scheme's default: an https server with no port matches an entry ending in :443, while
    // the same host on 6443 does not. A bare name covers itself and its subdomains, a leading dot
    // the subdomains alone. Matching stops at label borders, so "ample.com" does not cover
    // "api.example.com". Entries that are empty, as in ",,", match nothing.
    const Case cases[] = {
        // The variable follows the server's scheme.
        {"https://api.example.com:6443", H, S, "", S},
        {"https://api.example.com:6443", H, "", "", ""},
        {"http://api.example.com:8080", H, S, "", H},
        {"http://api.example.com:8080", "", S, "", ""},
        // Loopback servers never go through a proxy.
        {"https://127.0.0.1:6443", H, S, "", ""},
        {"https://127.5.6.7:6443", H, S, "", ""},
        {"https://localhost:6443", H, S, "", ""},
        {"https://LocalHost:6443", H, S, "", ""},
        {"https://[::1]:6443", H, S, "", ""},
        {"http://127.0.0.1:8001", H, S, "", ""},
        // NO_PROXY: IP addresses, ranges, ports.
        {"https://10.1.2.3:6443", H, S, "10.0.0.0/8", ""},
        {"https://11.1.2.3:6443", H, S, "10.0.0.0/8", S},
        {"https://10.1.2.3:6443", H, S, "10.1.2.3", ""},
        {"https://10.1.2.3:6443", H, S, "10.1.2.3:6443", ""},
        {"https://10.1.2.3:6443", H, S, "10.1.2.3:443", S},
        {"https://10.1.2.3", H, S, "10.1.2.3:443", ""},
        {"https://[fd00::5]:6443", H, S, "fd00::/8", ""},
        {"https://[fd00::5]:6443", H, S, "[fd00::5]:6443", ""},
        {"https://[fd00::5]:6443", H, S, "fd00::6", S},
        // NO_PROXY: names, with and without a leading dot, a star, a port; any case, spaces.
        {"https://api.example.com:6443", H, S, "example.com", ""},
        {"https://example.com:6443", H, S, "example.com", ""},
        {"https://api.example.com:6443", H, S, ".example.com", ""},
        {"https://example.com:6443", H, S, ".example.com", S},
        {"https://api.example.com:6443", H, S, "*.example.com", ""},
        {"https://api.example.com:6443", H, S, "ample.com", S},
        {"https://api.example.com:6443", H, S, "example.com:6443", ""},
        {"https://api.example.com:6443", H, S, "example.com:443", S},
        {"https://API.Example.COM:6443", H, S, " other.org , EXAMPLE.com ", ""},
        {"https://api.example.com:6443", H, S, "*", ""},
        {"https://api.example.com:6443", H, S, ",,", S},
        // A proxy without a scheme is an http one.
        {"https://api.example.com:6443", "", "corp-proxy:3128", "", "http://corp-proxy:3128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " NO_PROXY=" + c.no_proxy);
        // The fields are filled by position: http, https, then no_proxy. All three are strings, so
        // a swapped pair would still compile.
        auto proxy = proxy_for_server(c.server, ProxyEnv{c.http, c.https, c.no_proxy});
        ASSERT_TRUE(proxy.has_value()) << proxy.error().to_string();
        EXPECT_EQ(*proxy, c.expected);
    }
}

TEST(ProxyEnvTest, ReadsUpperCaseFirstAndSkipsEmptyVariables) {
    // All six variables are set, so the proxy settings of the machine running the test can't
    // change the result. HTTPS_PROXY is set but empty, which must count as unset and let the
    // lower-case one through; the other two pairs are both filled, and there upper case wins.
    test::ScopedEnv a("HTTPS_PROXY", ""), b("https_proxy", "http://lower:1"),
        c("HTTP_PROXY", "http://upper:2"), d("http_proxy", "http://lower:2"), e("NO_PROXY", "upper.example"),
        f("no_proxy", "lower.example");
    const ProxyEnv env = proxy_env_from_environment();
    EXPECT_EQ(env.https_proxy, "http://lower:1");
    EXPECT_EQ(env.http_proxy, "http://upper:2");
    EXPECT_EQ(env.no_proxy, "upper.example");
}

// A credential is renewed 10 seconds before its expiry, or at half its life if that is shorter.
// For an hour the margin is 10 seconds, so 11 seconds left is fresh and 9 is not; for 5 seconds it
// is 2.5, so age 2.4 is fresh and 2.6 is not. Without the half-life rule, a 5 second credential
// would be due for renewal the moment it was obtained.
TEST(ExecCredentialTest, IsRenewedBeforeItExpiresButNotBeforeHalfItsLife) {
    // The clock is read once; ages are added to it and passed in as the current time, so the test
    // never waits and does not depend on its own speed.
    const auto t0 = std::chrono::system_clock::now();
    struct Case {
        const char* name;
        std::optional<std::chrono::seconds> lifetime;  // none: no expirationTimestamp
        std::chrono::milliseconds age;
        bool fresh;
    };
    const Case cases[] = {
        {"no expiry", std::nullopt, 100h, true},    {"an hour, new", 3600s, 0ms, true},
        {"an hour, 11 s left", 3600s, 3589s, true}, {"an hour, 9 s left", 3600s, 3591s, false},
        {"20 s, at 9.9 s", 20s, 9900ms, true},      {"20 s, at 10.1 s", 20s, 10100ms, false},
        {"5 s, at 2.4 s", 5s, 2400ms, true},        {"5 s, at 2.6 s", 5s, 2600ms, false},
        {"expired when printed", -1s, 0ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExecCredentialData cred;
        cred.obtained = t0;
        // Without a lifetime the expiry stays unset, and such a credential is still fresh after
        // 100 hours. A lifetime of -1 s puts the expiry before the moment it was obtained, so it
        // is stale from the start.
        if (c.lifetime) cred.expiration = t0 + *c.lifetime;
        EXPECT_EQ(exec_credential_fresh(cred, t0 + c.age), c.fresh);
    }
    ExecCredentialData five;
    five.obtained = t0;
    five.expiration = t0 + 5s;
    // Half of the 5 seconds, as that is less than 10.
    EXPECT_EQ(exec_refresh_margin(five), std::chrono::system_clock::duration(2500ms));
}

TEST(ExecCredentialTest, ExecInfoCarriesTheClusterOnlyWhenAskedFor) {
    KubeExecConfig exec;
    exec.api_version = "client.authentication.k8s.io/v1";
    KubeCluster cluster;
    cluster.server = "https://10.0.0.1:6443";
    cluster.tls_server_name = "api.internal";
    cluster.proxy_url = "http://proxy:3128";
    // Already JSON: it must appear in the output as an object, not as a quoted string.
    cluster.exec_config_json = R"({"audience":"sts","port":8443})";
    const std::string ca = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    // The cluster is filled in completely and still left out, since the exec config has not asked
    // for it yet. The comparison is of the exact text, so key order and spacing are part of what
    // is checked.
    EXPECT_EQ(exec_info_json(exec, cluster, ca),
              R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential",)"
              R"("spec":{"interactive":false}})");
    // Only this flag changes between the two calls, so the added cluster object comes from it
    // alone. The PEM text goes in as base64, which also keeps its line breaks out of the JSON
    // string.
    exec.provide_cluster_info = true;
    EXPECT_EQ(
        exec_info_json(exec, cluster, ca),
        R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","spec":{"interactive":false,)"
        R"("cluster":{"server":"https://10.0.0.1:6443","tls-server-name":"api.internal",)"
        R"("certificate-authority-data":")" +
            base64_encode(ca) +
            R"(","proxy-url":"http://proxy:3128","config":{"audience":"sts","port":8443}}}})");
}

TEST(ImpersonationTest, ExtraKeysAreEscapedAsClientGoEscapesThem) {
    // The key becomes part of a header name, so characters allowed there stay as they are and each
    // other byte becomes % and two upper-case hex digits. The percent sign is escaped too,
    // although header names allow it: otherwise a key containing "%2F" would look like an escaped
    // slash. Escaping goes by bytes, so a two-byte UTF-8 letter gives two escapes.
    const std::pair<const char*, const char*> cases[] = {
        {"scopes", "scopes"},
        {"example.org/team", "example.org%2Fteam"},
        {"a b", "a%20b"},
        {"100%", "100%25"},
        {"x!#$&'*+-.^_`|~9", "x!#$&'*+-.^_`|~9"},
        {"k:v=\"q\"", "k%3Av%3D%22q%22"},
        {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
    };
    for (const auto& [key, escaped] : cases)
        EXPECT_EQ(impersonate_extra_header_key(key), escaped) << key;
}

TEST(AuthProviderTest, RemovedProvidersNameTheirPluginAndUnknownOnesFail) {
    struct Case {
        const char* provider;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"gcp",
         "The gcp auth plugin has been removed.\nPlease use the \"gke-gcloud-auth-plugin\" kubectl/client-go "
         "credential plugin instead.\nSee "
         "https://cloud.google.com/blog/products/containers-kubernetes/kubectl-auth-changes-in-gke for "
         "further "
         "details"},
        {"azure",
         "The azure auth plugin has been removed.\nPlease use the https://github.com/Azure/kubelogin "
         "kubectl/client-go credential plugin instead.\nSee "
         "https://kubernetes.io/docs/reference/access-authn-authz/authentication/"
         "#client-go-credential-plugins "
         "for further details"},
        {"openstack", "no Auth Provider found for name \"openstack\""},
        {"oidc", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        KubeUser user;
        user.auth_provider = c.provider;
        // Set for each provider, so the refused ones fail because of their name and not for lack
        // of a token.
        user.auth_provider_id_token = "id";
        // The provider is judged when the source is created, before any request is made, so a
        // config with a removed plugin gets its full explanation at once.
        auto source = CredentialSource::create(KubeCluster{}, user, "");
        if (c.error.empty()) {
            EXPECT_TRUE(source.has_value()) << source.error().to_string();
        } else {
            ASSERT_FALSE(source.has_value());
            EXPECT_EQ(source.error().to_string(), c.error);
        }
    }
}

// The setting is a plain decimal count of megabytes from 1 to 1048576. The largest is 1048576
// times 1048576 bytes, or 2 to the power of 40, which needs a 64-bit size_t.
TEST(ListLimitTest, TakesWholeMegabytesAndRefusesTheRestClearly) {
    constexpr size_t MB = 1024 * 1024;
    const std::pair<const char*, size_t> good[] = {{"1", MB}, {"256", 256 * MB}, {"1048576", 1048576 * MB}};
    for (const auto& [text, bytes] : good) {
        auto limit = list_body_limit_from(text);
        ASSERT_TRUE(limit.has_value()) << text << ": " << limit.error().to_string();
        EXPECT_EQ(*limit, bytes) << text;
    }
    // Covers both edges, 0 and 1048577, and a number too long for 64 bits, which must be refused
    // rather than wrap round to a small limit. Units, fractions, signs and a leading space are
    // refused instead of being partly read: "12MB" does not become 12.
    for (const char* text :
         {"", "0", "-5", "12MB", "1.5", " 64", "1048577", "99999999999999999999", "\x1b[2J"}) {
        auto limit = list_body_limit_from(text);
        ASSERT_FALSE(limit.has_value()) << text;
        const std::string message = limit.error().to_string();
        EXPECT_TRUE(message.starts_with("VARNETH_MAX_LIST_MB=\"")) << message;
        // A refused setting must also tell the user which limit applies in its place.
        EXPECT_NE(message.find("list answers stay limited to 256 MB"), std::string::npos) << message;
        // The message quotes the refused text and may be shown in a terminal, where a raw escape
        // character would act as a command.
        EXPECT_EQ(message.find('\x1b'), std::string::npos) << "control characters are escaped";
    }
}

}  // namespace
}  // namespace varneth
