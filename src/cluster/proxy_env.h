#pragma once
// The proxy of an API server as kubectl picks it from the environment (Go's
// ProxyFromEnvironment): HTTPS_PROXY for https servers, HTTP_PROXY for http servers (each
// variable in upper case first, then lower case; an empty one does not count), no proxy for a
// loopback server (localhost, 127.0.0.0/8, ::1) or one that NO_PROXY names. A cluster's own
// proxy-url is not decided here: it wins over all of this.

#include <string>
#include <string_view>

#include "core/result.h"

namespace varneth {

struct ProxyEnv {
    std::string http_proxy;   // HTTP_PROXY, else http_proxy
    std::string https_proxy;  // HTTPS_PROXY, else https_proxy
    std::string no_proxy;     // NO_PROXY, else no_proxy
};

ProxyEnv proxy_env_from_environment();

// The proxy URL for requests to `server_url` (scheme://host[:port][/path]); empty: connect
// directly. A proxy given without a scheme is an http:// one, as in Go.
Result<std::string> proxy_for_server(std::string_view server_url, const ProxyEnv& env);

// Whether NO_PROXY (`no_proxy`, comma-separated) or the loopback rule keeps `host` (a name or an
// IP address, without brackets) on `port` away from the proxy. Entries: "*"; an IP address, with
// or without ":port" ("[v6]:port"); a CIDR range; a domain "example.com" (itself and every name
// under it), ".example.com" or "*.example.com" (only the names under it), each with an optional
// ":port". Names compare without regard to case.
bool bypasses_proxy(std::string_view host, std::string_view port, std::string_view no_proxy);

}  // namespace varneth
