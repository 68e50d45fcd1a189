#pragma once
// Text helpers of the log readers: decoding a line's bytes, the server's time stamp in front of
// each line, and making text from a server safe to show and to log.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/time_util.h"

namespace varneth {

// Text with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

// The time stamp the server puts in front of each line, "2023-05-04T10:11:12.123456789Z", or
// none. Texts of this fixed shape order like the instants they name.
std::optional<std::string_view> server_timestamp(std::string_view line);
// The instant of a time stamp of that shape.
std::optional<DateTime> server_timestamp_instant(std::string_view timestamp);
// That time stamp's whole second, as a log request's sinceTime takes it: "2023-05-04T10:11:12Z";
// `plus_seconds` later when given.
std::string whole_second(std::string_view timestamp, int plus_seconds = 0);

// Text from a server (a message, a name) as it may be shown and logged: invalid UTF-8 replaced
// and control characters written as escapes ("\x1b", "\r", "\n", "\t", "\u009b"; also the line
// separators and bidirectional overrides, "\u2028", "\u202e"), so it can neither steer a terminal
// nor start a line of its own or reorder what follows it.
std::string escape_controls(std::string_view text);
// At most `max_bytes` bytes, cut on a character boundary, with "…" when something was cut.
std::string cut_text(std::string_view text, size_t max_bytes);

}  // namespace varneth
