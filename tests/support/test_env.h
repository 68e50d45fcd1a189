#pragma once
// Small helpers shared by the test programs.

#include <filesystem>
#include <string>
#include <string_view>

namespace varneth::test {

// A fresh directory under the build tree's temporary area, removed when the object dies.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "varneth-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
// Lower-case hexadecimal of the bytes (for JSON fixtures that must carry any byte).
std::string to_hex(std::string_view bytes);
void write_file(const std::filesystem::path& path, const std::string& content);

// Sets an environment variable for the lifetime of the object and restores it afterwards.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const char* value);  // nullptr unsets
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace varneth::test
