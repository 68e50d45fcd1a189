#pragma once
// The user's setting of the largest list answer kept in memory (KubeSvc::list_body_limit): an
// environment variable, in megabytes, read once at start.

#include <cstddef>
#include <string_view>

#include "core/result.h"

namespace varneth {

inline constexpr const char* LIST_LIMIT_ENV = "VARNETH_MAX_LIST_MB";

// The limit in bytes that a value of LIST_LIMIT_ENV gives: a whole number of megabytes from 1 to
// 1048576 (1 TB). The error names the variable and quotes the value.
Result<size_t> list_body_limit_from(std::string_view megabytes);

}  // namespace varneth
