#pragma once
// The program's diagnostic log in a test program, for the check that no credential ever reaches
// it: when VARNETH_LOG is set, every test runs with a logger that writes to the user data
// directory (XDG_DATA_HOME) with that filter, and the fixtures note the credentials they hand out
// in the file named by VARNETH_TEST_SECRETS_FILE. Neither does anything when its variable is unset.

#include <filesystem>
#include <string_view>

namespace varneth::test {

// Registers the logger with the test framework; call once from a static initialiser.
bool install_trace_log_from_env();

// Appends one credential value, a line of its own, to the secrets file.
void record_secret(std::string_view value);
// The credentials of a simulated cluster's state directory: tokens, password, Basic value and
// the body of the client key.
void record_sim_secrets(const std::filesystem::path& state_dir, std::string_view token,
                        std::string_view username, std::string_view password);

}  // namespace varneth::test
