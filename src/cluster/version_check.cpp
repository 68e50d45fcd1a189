/*
 * Fetches a small TOML document over HTTP or HTTPS and turns it into a VersionInfo. check_version
 * drives a blocking libcurl transfer in which collect gathers the body and stop_requested can end
 * it early; the finished body then passes through decode_body, which makes it UTF-8, and
 * parse_version_file, which checks its fields. The address comes from an environment variable or a
 * build setting, and an empty address means the check is off. Failures come back as error results,
 * including the exception of the TOML parser, which is caught here.
 */
#include "cluster/version_check.h"

#include <curl/curl.h>
#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <toml++/toml.h>

namespace varneth {

namespace {
// The maker's web server: the build setting, unless VARNETH_UPDATE_URL names another base (an
// empty value or "off" switches the check off; the test scripts do that).
std::optional<std::string> update_base_url() {
    // A variable that is set decides alone, even when empty: the built-in address is the fallback
    // only when it is unset.
    if (const char* env = std::getenv("VARNETH_UPDATE_URL")) {
        const std::string_view v(env);
        if (v.empty() || v == "off") return std::nullopt;
        return std::string(v);
    }
    const std::string_view built(VARNETH_UPDATE_BASE_URL);
    if (built.empty()) return std::nullopt;
    return std::string(built);
}
}  // namespace

// Empty when the check is off; check_version turns that into an error before it creates a handle.
// The environment is read again on each call.
std::string version_file_url() {
    const auto base = update_base_url();
    return base ? *base + "/static/version.toml" : std::string();
}
std::string download_page_url() {
    const auto base = update_base_url();
    return base ? *base + "/download/" : std::string();
}

Result<VersionInfo> parse_version_file(std::string_view text) {
    toml::table table;
    try {
        table = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return make_error("Invalid version file: {}", e.description());
    }
    VersionInfo info;
    const toml::node* current = table.get("current");
    if (!current) return make_error("Invalid version file: missing field `current`");
    // Without this test a number here would convert to no value and pass silently as an empty
    // version.
    if (!current->is_string()) return make_error("Invalid version file: `current` is not a string");
    info.current = current->value<std::string>().value_or("");
    if (const toml::node* msg = table.get("msg")) {
        // A wrong type is an error, so that it can't be mistaken for an absent message.
        if (!msg->is_string()) return make_error("Invalid version file: `msg` is not a string");
        info.msg = msg->value<std::string>();
    }
    return info;
}

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string charset_of(std::string_view content_type) {
    const std::string ct = lower(content_type);
    const size_t p = ct.find("charset=");
    if (p == std::string::npos) return "";
    // Skips the 8 characters of "charset=". From `text/plain; Charset="ISO-8859-1"` this leaves
    // `"iso-8859-1"`, and the quotes go below.
    std::string cs = ct.substr(p + 8);
    if (const size_t end = cs.find_first_of("; \t"); end != std::string::npos) cs.resize(end);
    if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
    return cs;
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// UTF-8 with every invalid sequence replaced.
std::string sanitize_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        const auto b0 = static_cast<unsigned char>(in[i]);
        size_t len = 0;
        uint32_t cp = 0;
        if (b0 < 0x80) {
            out += static_cast<char>(b0);
            ++i;
            continue;
        }
        // Bytes that can't start a sequence (0x80 to 0xC1, 0xF5 to 0xFF) match no branch, so len
        // stays 0 and marks them invalid.
        if (b0 >= 0xC2 && b0 <= 0xDF)
            len = 2, cp = b0 & 0x1F;
        else if (b0 >= 0xE0 && b0 <= 0xEF)
            len = 3, cp = b0 & 0x0F;
        else if (b0 >= 0xF0 && b0 <= 0xF4)
            len = 4, cp = b0 & 0x07;
        bool ok = len > 0 && i + len <= in.size();
        for (size_t k = 1; ok && k < len; ++k) {
            const auto b = static_cast<unsigned char>(in[i + k]);
            if ((b & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (b & 0x3F);
        }
        // Well-formed bits can still be forbidden: E0 80 AF gives 0x2F, an overlong form, and ED
        // A0 80 gives 0xD800, a surrogate.
        if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                   (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
            ok = false;
        if (!ok) {
            // Only one byte is skipped, so what follows is examined afresh: E2 82 41 becomes two
            // replacement characters and then "A".
            out += REPLACEMENT;
            ++i;
            continue;
        }
        out.append(in.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace

std::string decode_body(std::string_view bytes, std::string_view content_type) {
    const std::string cs = charset_of(content_type);
    if (cs.empty() || cs == "utf-8" || cs == "utf8") return sanitize_utf8(bytes);
    iconv_t cd = iconv_open("UTF-8", cs.c_str());
    // iconv's own failure value. Unknown charset: read as UTF-8.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    if (cd == reinterpret_cast<iconv_t>(-1)) return sanitize_utf8(bytes);
    std::string out;
    out.resize(bytes.size() * 4 + 16);
    char* in_ptr = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    char* out_ptr = out.data();
    size_t out_left = out.size();
    while (in_left > 0) {
        // iconv advances both pointers and both counts, so after a failure they stand at the first
        // byte not yet converted.
        const size_t r = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
        if (r != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) {
            // Growing may move the buffer, so the write position is kept as an offset and the
            // pointer rebuilt from it.
            const size_t used = static_cast<size_t>(out_ptr - out.data());
            out.resize(out.size() * 2);
            out_ptr = out.data() + used;
            out_left = out.size() - used;
            continue;
        }
        // an undecodable or cut-off byte: replace it and go on
        if (out_left < REPLACEMENT.size()) {
            const size_t used = static_cast<size_t>(out_ptr - out.data());
            out.resize(out.size() + 16);
            out_ptr = out.data() + used;
            out_left = out.size() - used;
        }
        std::memcpy(out_ptr, REPLACEMENT.data(), REPLACEMENT.size());
        out_ptr += REPLACEMENT.size();
        out_left -= REPLACEMENT.size();
        // Stepping over the bad byte keeps the loop moving; otherwise iconv would stop at it
        // again.
        ++in_ptr;
        --in_left;
    }
    iconv_close(cd);
    // Cuts off the unused tail of the buffer.
    out.resize(static_cast<size_t>(out_ptr - out.data()));
    return out;
}

namespace {
// A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
// check_version reports as "stopped".
int stop_requested(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* body = static_cast<std::string*>(user);
    // The limit is 8 MiB, counted before appending. Returning fewer bytes than were offered makes
    // libcurl fail the transfer.
    if (body->size() + size * n > (8u << 20)) return 0;  // a version file is tiny; refuse floods
    body->append(data, size * n);
    return size * n;
}
}  // namespace

Result<VersionInfo> check_version(const VersionCheckOptions& options) {
    if (options.url.empty()) return make_error("The update check is switched off");
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return make_error("Failed to create the HTTP client");
    std::string body;
    // Zeroed so that error[0] tells whether libcurl wrote a detail; if not, the general text for
    // the code is used.
    char error[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, options.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are held to the same two schemes, so a server can't send the request on to a file
    // path, for example.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_USERAGENT, "varneth/" VARNETH_VERSION);
    if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    // libcurl asks about once a second, and at every received piece.
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &stop_requested);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &options.stop);
    // The progress callback is off by default; without this line a stop request would go unnoticed
    // until the transfer ended.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    const CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return make_error("Failed to fetch {}: stopped", options.url);
    // libcurl words the time limit by the phase it ended ("SSL connection timeout" in the
    // handshake): one message says what happened, with its detail.
    if (rc == CURLE_OPERATION_TIMEDOUT)
        return make_error("Failed to fetch {}: timed out after {} ms ({})", options.url,
                          options.timeout.count(), error[0] ? error : curl_easy_strerror(rc));
    if (rc != CURLE_OK)
        return make_error("Failed to fetch {}: {}", options.url, error[0] ? error : curl_easy_strerror(rc));
    // Stays null when the server sends no content type, and the body is then read as UTF-8. The
    // text belongs to the handle, so it must be used before the handle is freed.
    const char* ct = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
    return parse_version_file(decode_body(body, ct ? ct : ""));
}

}  // namespace varneth
