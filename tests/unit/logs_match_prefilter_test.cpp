#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "core/regex.h"

using namespace varneth;

namespace {

// What RE2 alone answers: the definition the literal prefilter must never change.
bool re2_answer(const Regex& re, std::string_view text) {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re.get());
}

const std::vector<std::string>& queries() {
    static const std::vector<std::string> q = {
        std::string(ERRORS_QUERY),
        std::string(WARNINGS_QUERY),
        "refused",
        "(?i)TIMEOUT|refused",
        R"(job \d+ in 3[0-9]{2} ms)",
        "seq=0+4711[0-9]",
        "^ERROR",
        R"(\bfoo\b)",
        "(?i)k",
        "(?i)kelvin",
        "\\x{212A}",  // the Kelvin sign itself, case-sensitive
        "(?i)stra\xC3\x9F"
        "e",      // a literal outside ASCII
        "(?i)s",  // folds with U+017F, the long s
        "a.c",
        "x*",
        "abc|",
        "[[:upper:]]{3}",
        "(?i)(?:err|warn)[0-9]",
        "(?-i)Error",
        "\\Qa+b\\E",
        "\\C",
        "",
    };
    return q;
}

const std::vector<std::string>& lines() {
    static const std::vector<std::string> l = {
        "",
        "2023-05-04T10:11:12.123456789Z ERROR connection refused",
        "2023-05-04T10:11:12.123456789Z\tError\t",
        "2023-05-04T10:11:12.123456789Z WARN disk",
        "2023-05-04T10:11:12.123456789Z warning: disk",
        "ERROR at the start",
        "request TimeOut after 3s",
        "job 99812 in 340 ms",
        "job 99812 in 34 ms",
        "seq=0004711 seq=00047115",
        "foo",
        "xfoo foox",
        "KELVIN",
        "\xE2\x84\xAA"
        "elvin",  // Kelvin sign + "elvin": folds to "kelvin"
        "\xE2\x84\xAA",
        "STRASSE stra\xC3\x9F"
        "e",
        "\xC5\xBF",  // long s alone
        "abc a-c a\nc",
        "bad \xFF\xFE utf-8 ERROR x",
        "a+b",
        "tab\tERROR\tline\r",
        // Long enough for the vector paths, with the literal just at a block edge.
        std::string(15, 'x') + " error " + std::string(40, 'y'),
        std::string(61, 'z') + " FATAL ",
        std::string(200, 'q'),
    };
    return l;
}

// Every query on every line: the filtered answer equals RE2's.
TEST(MatchPrefilter, AgreesWithRe2OnATableOfLines) {
    for (const auto& q : queries()) {
        auto re = Regex::compile(q);
        ASSERT_TRUE(re) << q;
        for (const auto& line : lines()) {
            EXPECT_EQ(re->is_match(line), re2_answer(*re, line)) << "query " << q << " line " << line;
            MatchText text(line);
            EXPECT_EQ(re->is_match(text), re2_answer(*re, line)) << "query " << q << " line " << line;
        }
    }
}

// Random lines built from the queries' own words with random case and neighbours, so that the
// candidates found by the prefilter land on every offset of the vector loops.
TEST(MatchPrefilter, AgreesWithRe2OnRandomLines) {
    const std::vector<std::string> words = {"error",
                                            "fatal",
                                            "failed",
                                            "warn",
                                            "refused",
                                            "timeout",
                                            "job 12 in 345 ms",
                                            "seq=000471",
                                            "4711",
                                            "foo",
                                            "kelvin",
                                            "\xE2\x84\xAA",
                                            " ",
                                            "\t",
                                            "\n",
                                            "x",
                                            "3",
                                            "ERRor",
                                            "0",
                                            "\xFF"};
    std::mt19937 rng(4711);
    std::vector<Regex> compiled;
    for (const auto& q : queries())
        compiled.push_back(*Regex::compile(q));
    MatchText text;  // reused across lines, as the worker does
    for (int n = 0; n < 3000; ++n) {
        std::string line;
        const size_t parts = rng() % 12;
        for (size_t i = 0; i < parts; ++i) {
            std::string w = words[rng() % words.size()];
            for (char& c : w)
                if (rng() % 3 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            line += w;
        }
        text.reset(line);
        for (const auto& re : compiled)
            ASSERT_EQ(re.is_match(text), re2_answer(re, line)) << "query " << re.source() << " line " << line;
    }
}

struct LiteralCase {
    const char* name;
    std::string query;
    std::vector<std::string> literals;  // empty: every line goes to RE2
};

class LiteralTable : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(LiteralTable, DerivesTheRequiredLiterals) {
    auto re = Regex::compile(GetParam().query);
    ASSERT_TRUE(re);
    EXPECT_EQ(re->required_literals(), GetParam().literals);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, LiteralTable,
    ::testing::Values(
        // Blanks around the words are trimmed, so the many forms of `\s` collapse to one word each.
        LiteralCase{"errors_default", std::string(ERRORS_QUERY), {"error", "fatal", "failed"}},
        LiteralCase{"warnings_default", std::string(WARNINGS_QUERY), {"warn"}},
        LiteralCase{"case_insensitive_alternation", "(?i)TIMEOUT|refused", {"refused", "timeout"}},
        LiteralCase{"longest_required_part", R"(job \d+ in 3[0-9]{2} ms)", {"in 3"}},
        // Ten alternatives after a class share "4711".
        LiteralCase{"common_part_of_many", "seq=0+4711[0-9]", {"4711"}},
        LiteralCase{"anchor_does_not_matter", "^ERROR", {"error"}},
        LiteralCase{"contained_literal_dropped", "fail|failed|failure", {"fail"}},
        LiteralCase{"empty_alternative_matches_anything", "abc|", {}},
        LiteralCase{"star_matches_anything", "x*", {}}, LiteralCase{"blank_alone_is_no_filter", R"(\s)", {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
