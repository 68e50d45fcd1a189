#pragma once
// A throw-away certificate authority and a server certificate for 127.0.0.1/localhost, made
// with the openssl command line into a directory.

#include <filesystem>
#include <string>

namespace varneth::test {

struct TestCa {
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
};

// Throws std::runtime_error when openssl fails. `expired_server`: the server certificate was valid
// for one day in 2020 only.
TestCa make_test_ca(const std::filesystem::path& dir, bool expired_server = false);

}  // namespace varneth::test
