#pragma once
// The once-per-run check for a newer release: fetch the maker's version file and read it.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"

namespace varneth {

inline constexpr std::string_view APP_VERSION = VARNETH_VERSION;

struct VersionInfo {
    std::optional<std::string> msg;
    std::string current;
    bool operator==(const VersionInfo&) const = default;
};

// The version file on the maker's web server, and its download page.
std::string version_file_url();
std::string download_page_url();

// `current` (required string) and `msg` (optional string); other keys are ignored. A document
// that is not TOML, repeats a key, lacks `current` or has a value of another type is an error.
Result<VersionInfo> parse_version_file(std::string_view text);

// The body as text: decoded with the charset named in the content type (UTF-8 when none is
// named); undecodable bytes become U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type);

struct VersionCheckOptions {
    std::string url = version_file_url();
    std::string ca_file;  // extra trust anchor (PEM file); empty: the system's roots
    std::chrono::milliseconds timeout{30'000};
    // The request is given up as soon as a stop is requested (the program is exiting).
    std::stop_token stop;
};

// A blocking HTTPS GET of the version file, then decoding and parsing. The HTTP status is not
// looked at: whatever body arrives is parsed.
Result<VersionInfo> check_version(const VersionCheckOptions& options = {});

}  // namespace varneth
