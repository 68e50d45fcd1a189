/*
 * Creates, reads and writes 16-byte identifiers. parse strips a prefix or braces first, then fills
 * the bytes in the order to_string prints them, so printed text parses back to the same value.
 * Malformed text gives an empty result.
 */
#include "core/uuid.h"

#include <sys/random.h>

#include <random>

namespace varneth {

Uuid Uuid::new_v4() {
    Uuid u;
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop continues after those already
    // filled; an error or 0 ends it.
    while (got < u.bytes.size()) {
        const ssize_t n = getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // The fallback refills all sixteen bytes, including any getrandom had delivered.
    if (got < u.bytes.size()) {
        std::random_device rd;
        for (auto& b : u.bytes)
            b = static_cast<uint8_t>(rd());
    }
    // These masks fix the version and variant bits and leave the rest random: FF in byte 6 becomes
    // 4F, and FF in byte 8 becomes BF.
    u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);
    u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() >= 9 && (text.substr(0, 9) == "urn:uuid:" || text.substr(0, 9) == "URN:UUID:"))
        text.remove_prefix(9);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    Uuid u;
    if (text.size() == 32) {
        for (size_t i = 0; i < 16; ++i) {
            const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        return u;
    }
    if (text.size() != 36) return std::nullopt;
    size_t byte = 0;
    // The groups between hyphens have even lengths, so a digit pair never straddles a hyphen, i +
    // 1 stays within the 36 characters, and the 32 digits fill exactly sixteen bytes.
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes[byte++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return u;
}

std::string Uuid::to_string() const {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where parse
        // expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += HEX[bytes[i] >> 4];
        out += HEX[bytes[i] & 0x0F];
    }
    return out;
}

// True for a default-constructed value, never for one from new_v4, whose version bits are set.
bool Uuid::is_nil() const {
    for (auto b : bytes)
        if (b) return false;
    return true;
}

}  // namespace varneth
