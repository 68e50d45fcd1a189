#pragma once
// The CPU time of the calling thread: the machines the benchmarks run on are shared, so wall time
// also counts other programs.

#include <time.h>

namespace varneth::bench {

inline double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double thread_cpu_ms() {
    return thread_cpu_seconds() * 1e3;
}

}  // namespace varneth::bench
