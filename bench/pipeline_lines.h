#pragma once
// Realistic container log lines for the pipeline benchmarks: the server's time stamp, a level,
// a pod/container tag and a message, about 120 bytes, with a few ERROR and WARN lines.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/time_util.h"

namespace varneth::bench {

inline std::string make_line(uint64_t i, size_t target = 120) {
    static constexpr const char* LEVELS[] = {"INFO ", "INFO ", "INFO ", "DEBUG", "INFO ", "WARN ",
                                             "INFO ", "INFO ", "INFO ", "ERROR", "INFO ", "INFO "};
    static constexpr const char* TEXTS[] = {"orders: GET /api/orders 200 12ms",
                                            "payments: POST /api/pay 201 48ms user=4711",
                                            "cache miss for key session:8f2a, loading from db",
                                            "worker finished job 99812 in 340 ms",
                                            "connection to db-0.shop:5432 refused, retrying",
                                            "health check ok"};
    const int64_t ns = 1'781'000'000'000'000'000 + static_cast<int64_t>(i) * 1'000'000;
    std::string line = format_rfc3339(DateTime(std::chrono::nanoseconds(ns)), 9);
    line += fmt::format(" {} [web-{}/app seq={:06}] {}", LEVELS[i % 12], i % 7, i + 1, TEXTS[(i * 7) % 6]);
    if (line.size() < target) {
        line += " pad=";
        while (line.size() < target)
            line += static_cast<char>('a' + (line.size() % 26));
    }
    line.resize(target);
    return line;
}

}  // namespace varneth::bench
