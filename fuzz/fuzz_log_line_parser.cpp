// Splitting a line into time stamp and text gives exactly what the line pattern gives through
// RE2, for any bytes: the same error, or the same time and the same span of text.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "logs/log_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varneth;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_log_line(raw);

    re2::StringPiece ts, text;
    const bool matched =
        RE2::PartialMatch(re2::StringPiece(raw.data(), raw.size()), log_line_pattern(), &ts, &text);
    if (!matched) {
        if (parsed || parsed.error().to_string() != "Regex does not match") std::abort();
        return 0;
    }
    const auto time = parse_rfc3339_utc(std::string_view(ts.data(), ts.size()));
    if (!time) {
        if (parsed || parsed.error().to_string() != "No timestamp") std::abort();
        return 0;
    }
    if (!parsed) std::abort();
    if (parsed->date_time != *time) std::abort();
    if (parsed->data.data() != text.data() || parsed->data.size() != text.size()) std::abort();

    // The record built from the line carries the same split.
    std::optional<int64_t> last;
    auto rec = make_log_data(StreamIdentity::make("p", "c"), raw, last, {});
    if (rec->raw() != raw || rec->data() != parsed->data || !rec->date_time() || *rec->date_time() != *time)
        std::abort();
    return 0;
}
