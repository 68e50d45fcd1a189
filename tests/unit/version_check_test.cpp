/*
 * Checks two functions on fixed inputs: parse_version_file, which turns TOML text into a result or
 * an error, and decode_body, which turns response bytes into UTF-8 using a content type string.
 * The parsing cases run from one table through a single parameterized body, while the decoding
 * cases compare bytes directly.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "cluster/version_check.h"

using namespace varneth;

namespace {

// When ok is false, current and msg are never compared, so those rows hold only placeholders.
struct VersionCase {
    const char* name;
    const char* text;
    bool ok;
    const char* current;
    const char* msg;  // nullptr: none
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// VersionCase.
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name;
}

class VersionFile : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionFile, IsReadOrRejected) {
    const auto& c = GetParam();
    auto r = parse_version_file(c.text);
    // A mismatch ends the test here, so the dereferences below only run on a result that holds a
    // value.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().to_string());
    if (!c.ok) return;
    EXPECT_EQ(r->current, c.current);
    if (c.msg)
        EXPECT_EQ(r->msg, c.msg);
    else
        EXPECT_FALSE(r->msg);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, VersionFile,
    ::testing::Values(VersionCase{"current_only", "current = \"0.3.4\"\n", true, "0.3.4", nullptr},
                      VersionCase{"with_msg", "msg = \"Faster search\"\ncurrent = \"0.4.0\"", true, "0.4.0",
                                  "Faster search"},
                      VersionCase{"other_keys_ignored", "current = \"1\"\nchannel = \"beta\"\n[extra]\nx = 1",
                                  true, "1", nullptr},
                      VersionCase{"missing_current", "msg = \"hi\"", false, "", nullptr},
                      VersionCase{"current_not_string", "current = 4", false, "", nullptr},
                      VersionCase{"msg_not_string", "current = \"1\"\nmsg = [1]", false, "", nullptr},
                      VersionCase{"duplicate_key", "current = \"1\"\ncurrent = \"2\"", false, "", nullptr},
                      VersionCase{"not_toml", "<html><body>502 Bad Gateway</body></html>", false, "",
                                  nullptr},
                      VersionCase{"empty", "", false, "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeBody, UsesTheCharsetOfTheContentType) {
    EXPECT_EQ(decode_body("caf\xe9", "text/plain; charset=ISO-8859-1"), "caf\xc3\xa9");
    EXPECT_EQ(decode_body("caf\xe9", "text/plain;charset=\"latin1\""), "caf\xc3\xa9");
    EXPECT_EQ(decode_body("caf\xc3\xa9", "application/toml"), "caf\xc3\xa9");
    EXPECT_EQ(decode_body("caf\xc3\xa9", ""), "caf\xc3\xa9");
}

TEST(DecodeBody, ReplacesUndecodableBytes) {
    // The literal is split because a hex escape takes every hex digit after it: "\xffb" would be
    // one oversized escape.
    EXPECT_EQ(decode_body("a\xff"
                          "b",
                          ""),
              "a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(decode_body("a\xc3", "text/plain; charset=utf-8"), "a\xef\xbf\xbd");
    // ED A0 80 would encode U+D800; each of its three bytes becomes its own U+FFFD.
    EXPECT_EQ(decode_body("\xed\xa0\x80", ""), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd")
        << "surrogates are not UTF-8";
    // Byte 0x81 has no character assigned in windows-1252.
    EXPECT_EQ(decode_body("x\x81y", "text/plain; charset=windows-1252"), "x\xef\xbf\xbdy");
}

}  // namespace
