// The log line parser: its quick path for a time stamp at the start must give exactly what the
// pattern gives through the regular-expression engine, for any bytes; the record built from a
// line keeps the same time stamp and shows the same text.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "logs/log_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varneth;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);

    // The reference: the pattern alone, as written.
    re2::StringPiece ts, text;
    std::optional<DateTime> want_time;
    std::string_view want_data;
    if (RE2::PartialMatch(re2::StringPiece(raw.data(), raw.size()), log_line_pattern(), &ts, &text) &&
        ts.data() != nullptr && text.data() != nullptr) {
        want_time = parse_rfc3339_utc(std::string_view(ts.data(), ts.size()));
        want_data = std::string_view(text.data(), text.size());
    }

    auto got = parse_log_line(raw);
    if (got.has_value() != want_time.has_value()) std::abort();
    if (got) {
        if (got->date_time != *want_time) std::abort();
        // The same bytes of the same line, not a copy that happens to be equal.
        if (got->data.data() != want_data.data() || got->data.size() != want_data.size()) std::abort();
    }

    static const StreamRef stream = StreamIdentity::make("pod", "container");
    std::optional<int64_t> last = 42;
    LogDataPtr record = make_log_data(stream, raw, last, {});
    if (record->raw() != raw) std::abort();
    if (got) {
        if (!record->date_time() || *record->date_time() != got->date_time) std::abort();
        // The record shows exactly the pattern's text, also where the line holds a line feed or
        // invalid UTF-8 (which the reader never passes on).
        if (record->data().data() - record->raw().data() != got->data.data() - raw.data()) std::abort();
        if (record->data() != got->data) std::abort();
        if (last != record->timestamp()) std::abort();
    } else {
        // A line without a time stamp sorts after the stream's last one and shows whole.
        if (record->date_time() || record->timestamp() != std::optional<int64_t>(42) || record->data() != raw)
            std::abort();
    }
    return 0;
}
