#pragma once
// The lines of the store benchmarks: line i of stream s carries the time stamp
// start + i * spacing + s * 137 ns, the stream's name, a sequence number, one of six messages and
// padding up to the line length. Written fast (a benchmark of the store must not measure its
// generator): the date part is formatted once per second, the rest patched in place.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/time_util.h"

namespace store_bench {

inline constexpr int64_t START_NS = 1'781'000'000'000'000'000;

class LineGenerator {
  public:
    // `needle`: put before the message of every line `i` with i % 97 == 13, when not empty.
    LineGenerator(size_t stream, size_t bytes, int64_t spacing_ns, std::string_view needle = {})
        : stream_(stream), bytes_(bytes), spacing_ns_(spacing_ns), needle_(needle) {}

    static bool has_needle(uint64_t i) { return i % 97 == 13; }

    // Appends line next() and its line feed to `out`.
    void append_line(std::string& out) {
        const int64_t ns =
            START_NS + static_cast<int64_t>(next_) * spacing_ns_ + static_cast<int64_t>(stream_) * 137;
        const int64_t second = ns / 1'000'000'000;
        if (second != second_) {
            second_ = second;
            date_ = varneth::format_rfc3339(varneth::DateTime(std::chrono::seconds(second)), 0);
            date_.pop_back();  // the Z
        }
        static constexpr std::string_view TEXTS[] = {"INFO orders: GET /api/orders 200 12ms",
                                                     "INFO payments: POST /api/pay 201 48ms user=4711",
                                                     "DEBUG cache miss for key session:8f2a, loading from db",
                                                     "WARN worker finished job 99812 in 340 ms",
                                                     "ERROR connection to db-0.shop:5432 refused, retrying",
                                                     "INFO health check ok"};
        const size_t at = out.size();
        out += date_;
        out += '.';
        put_digits(out, static_cast<uint64_t>(ns % 1'000'000'000), 9);
        out += "Z [web-";
        out += std::to_string(stream_);
        out += "/app seq=";
        put_digits(out, next_, 8);
        out += "] ";
        if (!needle_.empty() && has_needle(next_)) {
            out += needle_;
            out += ' ';
        }
        out += TEXTS[(next_ * 7 + stream_) % 6];
        if (out.size() - at < bytes_) {
            out += " pad=";
            while (out.size() - at < bytes_)
                out += static_cast<char>('a' + (out.size() - at) % 26);
        }
        out.resize(at + bytes_);
        out += '\n';
        ++next_;
    }
    // Appends `n` lines.
    void make(std::string& out, size_t n) {
        for (size_t k = 0; k < n; ++k)
            append_line(out);
    }
    uint64_t next() const { return next_; }

  private:
    static void put_digits(std::string& out, uint64_t v, int width) {
        char buf[20];
        for (int i = width - 1; i >= 0; --i, v /= 10)
            buf[i] = static_cast<char>('0' + v % 10);
        out.append(buf, static_cast<size_t>(width));
    }

    size_t stream_;
    size_t bytes_;
    int64_t spacing_ns_;
    std::string_view needle_;
    uint64_t next_ = 0;
    int64_t second_ = -1;
    std::string date_;
};

}  // namespace store_bench
