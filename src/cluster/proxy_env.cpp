/*
 * Decides whether requests to a server go through a proxy, and through which one. The environment
 * is read once into a ProxyEnv; proxy_for_server then splits the server URL, picks a proxy by
 * scheme and lets bypasses_proxy test host and port against the NO_PROXY entries. Hosts are
 * lowered and addresses are brought to one 16-byte form first, so the comparisons are plain
 * equality, suffix or bit tests. Apart from reading the environment, the functions depend on their
 * arguments alone.
 */
#include "cluster/proxy_env.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

namespace varneth {

namespace {

std::string first_set(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return {};
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Returns a view into the argument, so the text must outlive the result. The casts are needed
// because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// An IP address as 16 bytes; IPv4 addresses in their IPv4-mapped form.
struct Ip {
    std::array<unsigned char, 16> bytes{};
    bool v4 = false;  // written as IPv4, or IPv4-mapped
};

std::optional<Ip> parse_ip(std::string_view text) {
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string s(text);
    Ip ip;
    unsigned char v4[4];
    if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
        ip.bytes[10] = ip.bytes[11] = 0xff;
        std::copy(v4, v4 + 4, ip.bytes.begin() + 12);
        ip.v4 = true;
        return ip;
    }
    if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
        static constexpr unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        ip.v4 = std::equal(MAPPED, MAPPED + 12, ip.bytes.begin());
        return ip;
    }
    return std::nullopt;
}

bool is_loopback(const Ip& ip) {
    if (ip.v4) return ip.bytes[12] == 127;
    static constexpr std::array<unsigned char, 16> V6_LOOPBACK = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                  0, 0, 0, 0, 0, 0, 0, 1};
    return ip.bytes == V6_LOOPBACK;
}

struct Cidr {
    Ip network;
    int bits = 0;  // of the 16-byte form
};

std::optional<Cidr> parse_cidr(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto ip = parse_ip(text.substr(0, slash));
    const std::string_view len_text = text.substr(slash + 1);
    // At most three digits, so the sum below cannot go past 999 and needs no overflow check.
    if (!ip || len_text.empty() || len_text.size() > 3) return std::nullopt;
    int len = 0;
    for (char c : len_text) {
        if (c < '0' || c > '9') return std::nullopt;
        len = len * 10 + (c - '0');
    }
    // A range written in IPv4 covers IPv4 addresses only, as in Go.
    const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
    if (len > (v4 ? 32 : 128)) return std::nullopt;
    return Cidr{*ip, v4 ? 96 + len : len};
}

bool contains(const Cidr& c, const Ip& ip) {
    // Keeps ::/0 from matching IPv4 addresses, whose mapped form would otherwise fall inside it.
    if (c.network.v4 != ip.v4) return false;
    for (int bit = 0; bit < c.bits; ++bit) {
        const int byte = bit / 8;
        const int mask = 0x80 >> (bit % 8);
        if ((c.network.bytes[byte] & mask) != (ip.bytes[byte] & mask)) return false;
    }
    return true;
}

// Go's net.SplitHostPort: "host:port" or "[host]:port"; none for a text without a port.
std::optional<std::pair<std::string_view, std::string_view>> split_host_port(std::string_view s) {
    if (!s.empty() && s.front() == '[') {
        const size_t close = s.find(']');
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
            return std::nullopt;
        return std::pair{s.substr(1, close - 1), s.substr(close + 2)};
    }
    const size_t colon = s.rfind(':');
    // More than one colon without brackets is a bare IPv6 address such as "fe80::1", which must
    // not lose its last group as a port.
    if (colon == std::string_view::npos || s.find(':') != colon) return std::nullopt;
    return std::pair{s.substr(0, colon), s.substr(colon + 1)};
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct ServerAddress {
    std::string scheme;
    std::string host;  // lower case, without brackets
    std::string port;  // the scheme's default when the URL has none
};

std::optional<ServerAddress> parse_server(std::string_view url) {
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    ServerAddress a;
    a.scheme = lower(url.substr(0, sep));
    std::string_view authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // User information ends at the last "@", so an "@" within it does not become part of the host.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // Brackets are handled first, because the search for the last colon would cut an IPv6 address
    // apart.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        a.host = lower(authority.substr(1, close - 1));
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            a.port = std::string(authority.substr(close + 2));
    } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        a.host = lower(authority.substr(0, colon));
        a.port = std::string(authority.substr(colon + 1));
    } else {
        a.host = lower(authority);
    }
    // Filled in so that a NO_PROXY entry with ":443" also matches an https URL that names no port.
    // Other schemes keep an empty port.
    if (a.port.empty()) a.port = a.scheme == "https" ? "443" : a.scheme == "http" ? "80" : "";
    return a;
}

}  // namespace

ProxyEnv proxy_env_from_environment() {
    return ProxyEnv{first_set("HTTP_PROXY", "http_proxy"), first_set("HTTPS_PROXY", "https_proxy"),
                    first_set("NO_PROXY", "no_proxy")};
}

bool bypasses_proxy(std::string_view host_text, std::string_view port, std::string_view no_proxy) {
    const std::string host = lower(trim(host_text));
    if (host == "localhost") return true;
    const auto ip = parse_ip(host);
    if (ip && is_loopback(*ip)) return true;

    // "<=" lets an empty list or a trailing comma give one last empty entry, which is skipped.
    // Without a further comma, start becomes size + 1 and the loop ends.
    for (size_t start = 0; start <= no_proxy.size();) {
        size_t comma = no_proxy.find(',', start);
        if (comma == std::string_view::npos) comma = no_proxy.size();
        const std::string entry = lower(trim(no_proxy.substr(start, comma - start)));
        start = comma + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        // Ranges are tried first and carry no port. A text that is no valid range goes on to be
        // read as an address or a name.
        if (auto cidr = parse_cidr(entry)) {
            if (ip && contains(*cidr, *ip)) return true;
            continue;
        }
        std::string_view entry_host = entry;
        std::string_view entry_port;
        if (auto hp = split_host_port(entry)) {
            entry_host = hp->first;
            entry_port = hp->second;
        }
        // An entry without a port, or with nothing after its colon, applies to every port.
        const bool port_ok = entry_port.empty() || entry_port == port;
        if (auto entry_ip = parse_ip(entry_host)) {
            if (ip && ip->bytes == entry_ip->bytes && port_ok) return true;
            // An address entry is settled here even when it differs, so it is never used as a name
            // suffix.
            continue;
        }
        // An entry such as ":443" names no host; front() below needs at least one character.
        if (entry_host.empty()) continue;
        // "*.example.com" is ".example.com"; "example.com" also names itself.
        if (entry_host.starts_with("*.")) entry_host.remove_prefix(1);
        const bool names_itself = entry_host.front() != '.';
        // The leading dot makes the match stop at a label: "example.com" covers "api.example.com"
        // but not "myexample.com".
        const std::string suffix = names_itself ? "." + std::string(entry_host) : std::string(entry_host);
        if ((ends_with(host, suffix) || (names_itself && host == entry_host)) && port_ok) return true;
    }
    return false;
}

Result<std::string> proxy_for_server(std::string_view server_url, const ProxyEnv& env) {
    auto server = parse_server(server_url);
    if (!server) return make_error("invalid server URL: no scheme");
    std::string proxy;
    if (server->scheme == "https")
        proxy = env.https_proxy;
    else if (server->scheme == "http")
        proxy = env.http_proxy;
    // An unset proxy, a scheme other than http and https, and a bypassed host all end as the empty
    // string, which is a success and not an error.
    if (proxy.empty() || bypasses_proxy(server->host, server->port, env.no_proxy)) return std::string();
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    return proxy;
}

}  // namespace varneth
