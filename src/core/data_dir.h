#pragma once
// The user data directory by the XDG base-directory rules: $XDG_DATA_HOME when it is absolute,
// else ~/.local/share, followed by "varneth".

#include <filesystem>

#include "core/result.h"

namespace varneth {

Result<std::filesystem::path> user_data_dir();

}  // namespace varneth
