#pragma once
// 128-bit UUIDs: random version 4, lower-case hyphenated text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varneth {

struct Uuid {
    std::array<uint8_t, 16> bytes{};

    static Uuid new_v4();
    // Accepts the hyphenated, simple (32 hex digits), braced and urn:uuid: forms, any letter case.
    static std::optional<Uuid> parse(std::string_view text);
    std::string to_string() const;  // 36 lower-case characters

    bool is_nil() const;
    auto operator<=>(const Uuid&) const = default;
};

}  // namespace varneth
