/*
 * Checks the text form of the application configuration: what write_config() produces, which texts
 * read_config() accepts or refuses, and how load_config() and store_config() use them with a
 * KvStore. Many cases start from default_text(), the expected form of the default configuration,
 * and alter it with without() or replace(). Two tables feed the parameterized tests: accepted
 * texts carry a check of the loaded value, while refused texts are also put into a store to see
 * that loading falls back to the defaults. The last tests cover a missing store, a missing key and
 * a round trip through a file.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "config/app_config.h"
#include "config/config_store.h"
#include "config/kv_store.h"
#include "support/test_env.h"

using namespace varneth;

namespace {

// Fixed ids in the lower-case, hyphenated form that to_string() gives. Tests that compare the
// written text as a whole put them in place of the ids from default_config().
constexpr const char* U1 = "6f1c1d2e-3a4b-4c5d-8e9f-0a1b2c3d4e5f";
constexpr const char* U2 = "0b7e6c1a-2f3d-4e5f-9a8b-7c6d5e4f3a2b";

// The escapes here pass through two layers: four backslashes in this source are two in the
// configuration text and one in the regular expression. The edited cases search this string for
// exact parts, so a change to its layout or order has to be carried over to them.
std::string default_text(const std::string& u1 = U1, const std::string& u2 = U2) {
    return "(saved_searches:[(id:\"" + u1 +
           "\",name:\"Errors\",query:\".*\\\\s((?i)error|fatal|failed(?-i))\\\\s.*\",color:((255,0,0,255)),"
           "icon:'⏺',"
           "default:true),(id:\"" +
           u2 +
           "\",name:\"Warnings\",query:\".*\\\\s((?i)warn(?-i))\\\\s.*\",color:((207,111,57,255)),icon:'⏺',"
           "default:"
           "false)],context:None,suppress_version_check:None,theme:Light)";
}

TEST(ConfigText, DefaultConfigurationIsWrittenAsOneCompactLine) {
    AppConfig c = default_config();
    // The expected text holds U1 and U2, so both ids must be overwritten before writing.
    c.saved_searches[0].id = *Uuid::parse(U1);
    c.saved_searches[1].id = *Uuid::parse(U2);
    EXPECT_EQ(write_config(c), default_text());
}

TEST(ConfigText, DefaultRoundTripKeepsEverythingIncludingUuids) {
    const AppConfig c = default_config();
    EXPECT_NE(c.saved_searches[0].id, c.saved_searches[1].id);
    // Index 14 is the first digit of the third group (8 digits, a hyphen, 4 digits, another
    // hyphen), where a UUID holds its version.
    EXPECT_EQ(c.saved_searches[0].id.to_string()[14], '4') << "version 4";
    auto back = read_config(write_config(c));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, c);
    // The query wants whitespace on both sides of the word and ignores its case, so " FAILED " in
    // mid-line matches "failed".
    EXPECT_TRUE(back->saved_searches[0].query.is_match("2024-01-01T00:00:00Z request FAILED here"));
    EXPECT_FALSE(back->saved_searches[0].query.is_match("2024-01-01T00:00:00Z all good"));
    EXPECT_TRUE(back->saved_searches[1].query.is_match("ts Warn x"));
}

TEST(ConfigText, RoundTripOfUnusualValues) {
    AppConfig c;
    // The name, query and icon hold the characters that delimit or escape strings and character
    // literals, so a missing escape on either side breaks the round trip.
    c.saved_searches.push_back(SavedSearch{Uuid::new_v4(), "quote \" backslash \\ tab\t nl\n ' ü 🔎",
                                           *Regex::compile(R"(a\.b"c\\d)"), Color32{1, 2, 3, 4}, U'\'',
                                           false});
    // An empty name and an icon outside the basic plane. This search and the next are both marked
    // as default, and both marks must survive.
    c.saved_searches.push_back(
        SavedSearch{Uuid::new_v4(), "", *Regex::compile("x"), Color32{0, 0, 0, 0}, U'🔎', true});
    c.saved_searches.push_back(
        SavedSearch{Uuid::new_v4(), "bs", *Regex::compile("y"), Color32{}, U'\\', true});
    c.context = "kind-ctx \"x\"";
    // std::set sorts its entries, so "0.3.9" is written before "0.4.0" although it is given second
    // here.
    c.suppress_version_check = std::set<std::string>{"0.4.0", "0.3.9"};
    c.theme = VarnethTheme::Macchiato;
    // A look that differs from the default is needed for log_look to be written at all.
    c.log_look.field_columns = {"msg", "http.status", "we\"ird \\ key"};
    c.log_look.message_only = true;
    c.log_look.relative_time = true;
    c.log_look.bookmark_time = true;
    c.log_look.wrap = true;
    c.log_look.level_marks = true;
    c.log_look.timeline_levels = true;
    const std::string text = write_config(c);
    EXPECT_NE(text.find("context:Some(\"kind-ctx \\\"x\\\"\")"), std::string::npos) << text;
    EXPECT_NE(text.find("suppress_version_check:Some([\"0.3.9\",\"0.4.0\"])"), std::string::npos) << text;
    EXPECT_NE(text.find("icon:'\\''"), std::string::npos) << text;
    EXPECT_NE(text.find("icon:'🔎'"), std::string::npos) << text;
    EXPECT_NE(
        text.find("theme:Macchiato,log_look:(field_columns:[\"msg\",\"http.status\",\"we\\\"ird \\\\ key\"]"),
        std::string::npos)
        << text;
    auto back = read_config(text);
    // Stops the test before back is dereferenced, and shows the text that could not be read.
    ASSERT_TRUE(back.has_value()) << back.error().to_string() << "\n" << text;
    EXPECT_EQ(*back, c);
}

// Texts that must load, with a check of what they load as.
struct GoodCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique within its table.
    const char* name;
    std::string text;
    // Runs only once the text has loaded. A failed ASSERT inside it leaves just this function,
    // which is enough because Loads does nothing after it.
    std::function<void(const AppConfig&)> check;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const GoodCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadsGood : public ::testing::TestWithParam<GoodCase> {};

TEST_P(ReadsGood, Loads) {
    auto c = read_config(GetParam().text);
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    GetParam().check(*c);
}

// Removes the first occurrence only. If part does not occur, the text comes back unchanged, so a
// case must quote default_text() exactly, including the comma that has to go with the member.
std::string without(std::string text, const std::string& part) {
    const auto pos = text.find(part);
    if (pos != std::string::npos) text.erase(pos, part.size());
    return text;
}

// Changes the first occurrence only: "icon:'⏺'" stands in both default searches, and just the one
// of "Errors" is replaced. As in without(), a part that is not found leaves the text unchanged.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    const auto pos = text.find(from);
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReadsGood,
    ::testing::Values(
        GoodCase{"optional_members_missing",
                 without(without(default_text(), "context:None,"), "suppress_version_check:None,"),
                 [](const AppConfig& c) {
                     // A member that is left out loads just like one written as None.
                     EXPECT_FALSE(c.context);
                     EXPECT_FALSE(c.suppress_version_check);
                     EXPECT_EQ(c.saved_searches.size(), 2u);
                 }},
        GoodCase{"whitespace_comments_and_trailing_commas",
                 "AppConfig ( saved_searches : [ ] , // none yet\n context : Some ( \"prod\" ) ,\n"
                 " /* skipped */ suppress_version_check : Some ( [ \"0.3.5\" , ] ) , theme : Mocha , )",
                 [](const AppConfig& c) {
                     EXPECT_TRUE(c.saved_searches.empty());
                     EXPECT_EQ(c.context, "prod");
                     // Must be an ASSERT, since the next line dereferences the optional.
                     ASSERT_TRUE(c.suppress_version_check);
                     EXPECT_TRUE(c.suppress_version_check->contains("0.3.5"));
                     EXPECT_EQ(c.theme, VarnethTheme::Mocha);
                 }},
        GoodCase{
            "unknown_keys_with_nested_values_at_both_levels",
            replace(replace(default_text(), "theme:Light",
                            "extra:{\"k\":[1,(2,'x'),Some(Foo(a:\"])\"))]},theme:Light"),
                    "default:true", "default:true,future:Shape(w:1.5e3,tags:[\"a\",\"b\"],r:r#\"raw\"#)"),
            [](const AppConfig& c) {
                // The skipped value contains the string "])", whose brackets must not be taken for
                // the end of the list or struct around it. Losing count there would swallow the
                // members that follow.
                EXPECT_EQ(c.saved_searches.size(), 2u);
                EXPECT_TRUE(c.saved_searches[0].is_default);
            }},
        GoodCase{"escapes_in_names_and_queries",
                 "(saved_searches:[(id:\"6F1C1D2E3A4B4C5D8E9F0A1B2C3D4E5F\",name:\"a\\tb\\u{e9}\\\"\",query:"
                 "\"\\\\d+\\\\s\","
                 "color:((9,8,7,6)),icon:'\\u{1F50E}',default:false)],theme:Dark)",
                 [](const AppConfig& c) {
                     ASSERT_EQ(c.saved_searches.size(), 1u);
                     const auto& s = c.saved_searches[0];
                     // The id was given in upper case without hyphens; it comes back in the usual
                     // form.
                     EXPECT_EQ(s.id.to_string(), "6f1c1d2e-3a4b-4c5d-8e9f-0a1b2c3d4e5f");
                     EXPECT_EQ(s.name, "a\tb\xc3\xa9\"");
                     EXPECT_EQ(s.query.source(), "\\d+\\s");
                     EXPECT_EQ(s.icon, U'\U0001F50E');
                     // The extra parentheses keep the macro from splitting its arguments at the
                     // commas inside the braces.
                     EXPECT_EQ(s.color, (Color32{9, 8, 7, 6}));
                 }},
        GoodCase{
            "crlf_line_ends",
            "(\r\n  saved_searches: [ // one\r\n    (id: \"6f1c1d2e-3a4b-4c5d-8e9f-0a1b2c3d4e5f\",\r\n"
            "     name: \"n\", query: \"q\", color: ((1, 2, 3, 4)), icon: 'x', default: true),\r\n  ],\r\n"
            "  theme: Mocha,\r\n)\r\n",
            [](const AppConfig& c) {
                // Fails if the // comment in the text runs past its CRLF, because the search
                // stands on the next line.
                ASSERT_EQ(c.saved_searches.size(), 1u);
                EXPECT_EQ(c.saved_searches[0].name, "n");
                EXPECT_EQ(c.theme, VarnethTheme::Mocha);
            }},
        GoodCase{"log_look_with_a_member_of_a_later_version",
                 replace(default_text(), "theme:Light",
                         "theme:Light,log_look:(field_columns:[\"msg\",\"a.b\"],local_time:true,"
                         "later:Mode(x:1),)"),
                 [](const AppConfig& c) {
                     // The unknown member "later" is skipped inside log_look as well, and flags
                     // that are not given keep their defaults.
                     EXPECT_EQ(c.log_look.field_columns, (std::vector<std::string>{"msg", "a.b"}));
                     EXPECT_TRUE(c.log_look.local_time);
                     EXPECT_FALSE(c.log_look.message_only);
                 }},
        GoodCase{"non_ascii_icon_literal", replace(default_text(), "icon:'⏺'", "icon:'✔'"),
                 [](const AppConfig& c) { EXPECT_EQ(c.saved_searches[0].icon, U'✔'); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
    const char* name;
    std::string text;
};
void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class RejectsBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(RejectsBad, WholeTextIsRejected) {
    auto c = read_config(GetParam().text);
    EXPECT_FALSE(c.has_value()) << GetParam().text;
    // and so the stored configuration falls back to the defaults
    KvStore store;
    // "config" has to be the key that load_config() reads; under another one the defaults would
    // come back for want of a value, and the checks below would prove nothing.
    store.set("config", GetParam().text);
    const AppConfig loaded = load_config(&store);
    // Nothing of a refused text is kept, not even the members that were well formed before the
    // fault.
    ASSERT_EQ(loaded.saved_searches.size(), 2u);
    EXPECT_EQ(loaded.saved_searches[0].name, "Errors");
    EXPECT_EQ(loaded.theme, VarnethTheme::Light);
}

// Each text is meant to have one fault, so removed members take their leading comma along and the
// rest stays well formed. "unterminated" keeps 60 characters: 22 up to the opening quote of the
// first id, 36 of the id, then its closing quote and a comma, so the text ends inside the first
// search. The byte C0 cannot occur in valid UTF-8, and 256 is one more than a colour component can
// hold.
INSTANTIATE_TEST_SUITE_P(
    Texts, RejectsBad,
    ::testing::Values(
        BadCase{"missing_theme", without(default_text(), ",theme:Light")},
        BadCase{"missing_saved_searches", "(context:None,theme:Dark)"},
        BadCase{"saved_search_without_default", without(default_text(), ",default:false")},
        BadCase{"malformed_uuid", replace(default_text(), U1, "not-a-uuid")},
        BadCase{"short_colour", replace(default_text(), "((255,0,0,255))", "((255,0,0))")},
        BadCase{"colour_out_of_range", replace(default_text(), "((255,0,0,255))", "((256,0,0,255))")},
        BadCase{"duplicate_member", replace(default_text(), "theme:Light", "theme:Light,theme:Dark")},
        BadCase{"duplicate_saved_search_member",
                replace(default_text(), "name:\"Errors\"", "name:\"E\",name:\"F\"")},
        BadCase{"unknown_theme", replace(default_text(), "theme:Light", "theme:Solarized")},
        BadCase{"two_char_icon", replace(default_text(), "icon:'⏺'", "icon:'ab'")},
        BadCase{"bare_string_for_option", replace(default_text(), "context:None", "context:\"x\"")},
        BadCase{"bad_escape", replace(default_text(), "name:\"Errors\"", "name:\"E\\q\"")},
        BadCase{"unterminated", default_text().substr(0, 60)},
        BadCase{"trailing_garbage", default_text() + "x"}, BadCase{"empty", ""},
        BadCase{"invalid_utf8_in_a_string",
                replace(default_text(), "name:\"Errors\"", "name:\"E\xc0rrors\"")},
        BadCase{"wrong_struct_name", "Other(saved_searches:[],theme:Dark)"},
        BadCase{"log_look_flag_not_a_bool",
                replace(default_text(), "theme:Light", "theme:Light,log_look:(message_only:1)")},
        BadCase{"log_look_column_not_a_string",
                replace(default_text(), "theme:Light", "theme:Light,log_look:(field_columns:[msg])")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigText, QueryThatDoesNotCompileRejectsTheTextOrLeavesOnlyItsSearchOut) {
    // "(" is a valid string but not a valid regular expression, as its group is never closed. The
    // fault thus appears only when the query is compiled.
    const std::string text = replace(default_text(), "\".*\\\\s((?i)warn(?-i))\\\\s.*\"", "\"(\"");
    EXPECT_FALSE(read_config(text).has_value());
    // Passing a list changes the outcome: a search whose query does not compile is left out and
    // reported here with its name and the reason, and the rest of the text still loads.
    std::vector<DroppedSearch> dropped;
    auto c = read_config(text, &dropped);
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    ASSERT_EQ(c->saved_searches.size(), 1u);
    EXPECT_EQ(c->saved_searches[0].name, "Errors");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].name, "Warnings");
    EXPECT_NE(dropped[0].reason.find("invalid query"), std::string::npos) << dropped[0].reason;
    // other faults still reject the whole text
    EXPECT_FALSE(read_config(replace(text, U1, "not-a-uuid"), &dropped).has_value());
}

TEST(ConfigText, UnknownKeyIsDroppedAtTheNextSave) {
    auto c = read_config(replace(default_text(), "theme:Light", "legacy:[1,2],theme:Light"));
    ASSERT_TRUE(c.has_value());
    // The ids were read from the text, so the output can match it without being overwritten first.
    EXPECT_EQ(write_config(*c), default_text());
}

TEST(ConfigText, DefaultLookIsNotWrittenSoOlderReadersSeeTheTextAsBefore) {
    AppConfig c = default_config();
    c.saved_searches[0].id = *Uuid::parse(U1);
    c.saved_searches[1].id = *Uuid::parse(U2);
    c.log_look.source_colors = true;
    const std::string text = write_config(c);
    EXPECT_NE(text, default_text());
    // What a reader of today makes of it is what a reader without the look makes of the default.
    const std::string before_look = text.substr(0, text.find(",log_look:")) + ")";
    // The look is the last member written, so cutting at ",log_look:" and closing the parenthesis
    // again gives the complete older form.
    EXPECT_EQ(before_look, default_text());
    // Back at its default, the look is left out of the text again.
    c.log_look = {};
    EXPECT_EQ(write_config(c), default_text());
}

TEST(ConfigStore, NoStorageOrNoKeyGivesDefaults) {
    // A null store is a valid argument and yields the defaults.
    EXPECT_EQ(load_config(nullptr).saved_searches.size(), 2u);
    KvStore empty;
    EXPECT_EQ(load_config(&empty).theme, VarnethTheme::Light);
}

TEST(ConfigStore, StoredConfigurationIsReadBack) {
    test::TempDir dir;
    AppConfig c = default_config();
    c.theme = VarnethTheme::Frappe;
    c.context = "sim";
    {
        // This store lives in a scope of its own, so it is gone before the same path is opened
        // again and the value has to come from the file.
        KvStore store = KvStore::open(dir.path() / "app_state.kv");
        store_config(c, store);
        ASSERT_TRUE(store.flush().has_value());
    }
    KvStore again = KvStore::open(dir.path() / "app_state.kv");
    // Compares the whole configuration, including the ids that default_config() made for c.
    EXPECT_EQ(load_config(&again), c);
}

}  // namespace
