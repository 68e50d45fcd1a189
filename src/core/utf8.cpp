/*
 * Decodes, encodes, checks, cuts and scans UTF-8 held in byte strings. Decoding takes one
 * character at a time and signals bad input by a length of 0; validation is a loop over that
 * decoder, so both accept the same sequences. The prefix cut and the scan look at raw bytes
 * without decoding, so they don't need valid text.
 */
#include "core/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varneth {

// Needs i < s.size(), as the first byte is read unchecked. When 0 is returned, `out` may already
// hold the refused value.
size_t decode_utf8(std::string_view s, size_t i, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // -1 covers both a missing byte and one not of the form 10xxxxxx, so a character cut off by
    // the end of the text fails like a broken one.
    auto cont = [&](size_t k) -> int {
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    if ((b0 & 0xE0) == 0xC0) {
        const int c1 = cont(1);
        if (c1 < 0) return 0;
        out = (static_cast<char32_t>(b0 & 0x1F) << 6) | c1;
        // Refuses overlong forms: C0 80 would give 0, which fits in one byte.
        return out >= 0x80 ? 2 : 0;
    }
    if ((b0 & 0xF0) == 0xE0) {
        const int c1 = cont(1), c2 = cont(2);
        if (c1 < 0 || c2 < 0) return 0;
        out = (static_cast<char32_t>(b0 & 0x0F) << 12) | (c1 << 6) | c2;
        // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC; ED A0 80 gives the surrogate 0xD800 and is
        // refused.
        return (out >= 0x800 && (out < 0xD800 || out > 0xDFFF)) ? 3 : 0;
    }
    if ((b0 & 0xF8) == 0xF0) {
        const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 < 0 || c2 < 0 || c3 < 0) return 0;
        out = (static_cast<char32_t>(b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
        return (out >= 0x10000 && out <= 0x10FFFF) ? 4 : 0;
    }
    return 0;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        char32_t c = 0;
        const size_t n = decode_utf8(s, i, c);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string_view utf8_prefix(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // s[cut] exists because s is longer than max_bytes. With 61 E2 82 AC and a limit of 3, the cut
    // moves from 3 to 1.
    size_t cut = max_bytes;
    // The byte just past the cut continues a character that began before it: cut before that
    // character's first byte. A character has at most three continuation bytes.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++i)
        --cut;
    return s.substr(0, cut);
}

TextScan scan_text(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    unsigned high = 0;
    bool lf = false;
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n');
    // OR-ing the blocks keeps every top bit seen, so one movemask after the loop suffices.
    __m128i any = _mm_setzero_si128();
    __m128i feeds = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        any = _mm_or_si128(any, v);
        feeds = _mm_or_si128(feeds, _mm_cmpeq_epi8(v, feed));
    }
    high = static_cast<unsigned>(_mm_movemask_epi8(any));
    lf = _mm_movemask_epi8(feeds) != 0;
#endif
    // The last n % 16 bytes, or the whole text without SSE2.
    for (; i < n; ++i) {
        high |= p[i] & 0x80u;
        lf |= p[i] == '\n';
    }
    return {high != 0, lf};
}

}  // namespace varneth
