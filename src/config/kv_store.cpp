#include "config/kv_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/log.h"

namespace varneth {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::config::kv_store";
constexpr std::string_view HEADER = "varneth-kv 1";

void escape_into(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
}

Result<std::string> unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i >= s.size()) return make_error("dangling backslash");
        switch (s[i]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                return make_error("unknown escape \\{}", s[i]);
        }
    }
    return out;
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error("{}", std::strerror(errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}
}  // namespace

std::string KvStore::serialize(const std::map<std::string, std::string, std::less<>>& entries) {
    std::string out(HEADER);
    out += '\n';
    for (const auto& [k, v] : entries) {
        escape_into(out, k);
        out += '\t';
        escape_into(out, v);
        out += '\n';
    }
    return out;
}

Result<std::map<std::string, std::string, std::less<>>> KvStore::parse(std::string_view text) {
    std::map<std::string, std::string, std::less<>> entries;
    size_t pos = text.find('\n');
    if (pos == std::string_view::npos || text.substr(0, pos) != HEADER)
        return make_error("not a Varneth store");
    ++pos;
    size_t line_no = 1;
    while (pos < text.size()) {
        ++line_no;
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) return make_error("line {} is cut short", line_no);
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return make_error("line {} has no value", line_no);
        auto key = unescape(line.substr(0, tab));
        auto value = unescape(line.substr(tab + 1));
        if (!key || !value) return make_error("line {} has a bad escape", line_no);
        entries.insert_or_assign(std::move(*key), std::move(*value));
    }
    return entries;
}

KvStore KvStore::open(std::filesystem::path path) {
    KvStore store;
    store.path_ = std::move(path);
    std::ifstream in(store.path_, std::ios::binary);
    if (!in) {
        std::error_code ec;
        if (std::filesystem::exists(store.path_, ec))
            LOG_ERROR("Failed to read app state {}: cannot open", store.path_.string());
        return store;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
        LOG_ERROR("Failed to read app state {}: read error", store.path_.string());
        return store;
    }
    auto parsed = parse(buf.str());
    if (!parsed) {
        LOG_ERROR("Failed to read app state {}: {}", store.path_.string(), parsed.error());
        return store;
    }
    store.entries_ = std::move(*parsed);
    return store;
}

std::optional<std::string> KvStore::get(std::string_view key) const {
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    return std::nullopt;
}

void KvStore::set(std::string key, std::string value) {
    entries_.insert_or_assign(std::move(key), std::move(value));
}

void KvStore::remove(std::string_view key) {
    if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
}

Result<void> KvStore::flush() const {
    if (path_.empty()) return make_error("the store has no file");
    std::error_code ec;
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return make_error("Failed to create {}: {}", path_.parent_path().string(), ec.message());
    const std::filesystem::path tmp = path_.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return make_error("Failed to write {}: {}", tmp.string(), std::strerror(errno));
    auto written = write_all(fd, serialize(entries_));
    if (written && ::fsync(fd) != 0) written = make_error("{}", std::strerror(errno));
    if (::close(fd) != 0 && written) written = make_error("{}", std::strerror(errno));
    if (!written) {
        ::unlink(tmp.c_str());
        return wrap_error(written.error(), "Failed to write " + tmp.string());
    }
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        ::unlink(tmp.c_str());
        return make_error("Failed to replace {}: {}", path_.string(), reason);
    }
    // Make the rename itself durable.
    if (const int dir =
            ::open(path_.parent_path().empty() ? "." : path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
        dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace varneth
