/*
 * Checks how parse_fields() turns a log line, either a JSON object or logfmt pairs, into a flat
 * list of nodes that describes a tree, and when it refuses a line. Nodes stand in the order of the
 * line with a parent before its children, and `depth`, `parent` and `end` carry the structure.
 * render() prints such a tree for comparison with the expected text and verifies those links along
 * the way. Further tests look up fields by dotted path, pick the message field, and apply
 * FieldLimits to lines that are too deep, too long or have too many fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logs/log_fields.h"

using namespace varneth;

namespace {

// One character per kind keeps the expected trees short and tells a string "200" (s200) from a
// number (#200).
char kind_mark(FieldKind k) {
    switch (k) {
        case FieldKind::Object:
            return '{';
        case FieldKind::Array:
            return '[';
        case FieldKind::String:
            return 's';
        case FieldKind::Number:
            return '#';
        case FieldKind::Bool:
            return '?';
        case FieldKind::Null:
            return '~';
        case FieldKind::Truncated:
            return '!';
    }
    // Reached only by a kind without a case above, which then shows as '-' in the rendered tree.
    return '-';
}

// The tree as one line per node, indented by depth: "  key:<kind mark><value>". Also checks that
// every subtree's `end` and `parent` agree with the depths.
std::string render(const FieldTree& t) {
    std::string out;
    const auto nodes = t.nodes();
    for (size_t i = 0; i < nodes.size(); ++i) {
        const FieldNode& n = nodes[i];
        out += std::string(n.depth * 2, ' ') + n.key + ":" + kind_mark(n.kind) + n.value + "\n";
        // `end` is the index just past the node's last descendant. It is worked out here from the
        // depths alone: for {"a":1,"b":2} the root has end 3 and "a" has end 2.
        size_t end = i + 1;
        while (end < nodes.size() && nodes[end].depth > n.depth)
            ++end;
        EXPECT_EQ(n.end, end) << "subtree end of node " << i;
        // The root has depth 0 and no parent to compare with.
        if (n.depth > 0) {
            EXPECT_EQ(nodes[n.parent].depth + 1, n.depth) << "parent of node " << i;
        }
    }
    return out;
}

// A non-empty `error` decides that the line must be refused; otherwise `tree` is compared in full.
struct ParseCase {
    const char* name;
    std::string line;
    std::string tree;   // expected render(); empty when an error is expected
    std::string error;  // start of the expected error text
};

class ParseFields : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseFields, BuildsTheTreeOrRefuses) {
    const auto& c = GetParam();
    const auto r = parse_fields(c.line);
    if (!c.error.empty()) {
        ASSERT_FALSE(r.has_value()) << render(*r);
        // Only the start is compared, so the parser is free to add details such as a position.
        EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
        return;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(render(*r), c.tree);
    // None of the table's lines may reach the default limits.
    EXPECT_FALSE(r->truncated());
}

// Numbers keep their spelling: 12345678901234567890 is beyond a signed 64-bit integer and would
// lose digits as a double, and 1e3 or -0 would be written differently after a conversion. Array
// elements get their index as key. A line that starts as an object but is broken, or has text
// after the object, is refused as JSON and is not tried as logfmt.
INSTANTIATE_TEST_SUITE_P(
    Json, ParseFields,
    ::testing::Values(
        ParseCase{"nested_in_order",
                  R"({"level":"info","http":{"status":200,"ok":true},"tags":["a",null],"z":{}})",
                  ":{\n  level:sinfo\n  http:{\n    status:#200\n    ok:?true\n  tags:[\n    0:sa\n    1:~\n"
                  "  z:{\n",
                  ""},
        ParseCase{"escapes_unescaped", R"({"k\u00e9y":"line\nbreak \"q\" \u2713"})",
                  ":{\n  k\xC3\xA9y:sline\nbreak \"q\" \xE2\x9C\x93\n", ""},
        ParseCase{"numbers_as_written", R"({"a":0.1,"b":1e3,"c":12345678901234567890,"d":-0})",
                  ":{\n  a:#0.1\n  b:#1e3\n  c:#12345678901234567890\n  d:#-0\n", ""},
        ParseCase{"duplicate_keys_both_kept", R"({"a":1,"a":2})", ":{\n  a:#1\n  a:#2\n", ""},
        ParseCase{"leading_blanks", "  \t{\"a\":\"b\"}  ", ":{\n  a:sb\n", ""},
        ParseCase{"trailing_comma", R"({"a":1,})", "", "Malformed JSON"},
        ParseCase{"cut_line", R"({"msg":"hello","n":)", "", "Malformed JSON"},
        ParseCase{"unterminated_string", R"({"msg":"hel)", "", "Malformed JSON"},
        ParseCase{"bad_atom", R"({"ok":tru})", "", "Malformed JSON"},
        ParseCase{"bad_escape", R"({"a":"\x"})", "", "Malformed JSON"},
        ParseCase{"text_after_object", R"({"a":1} and more)", "", "Malformed JSON"},
        ParseCase{"two_objects", R"({"a":1}{"b":2})", "", "Malformed JSON"}),
    [](const auto& info) { return std::string(info.param.name); });

// Logfmt values stay strings, even 200, and a bare key becomes a Null node. A pair is split at its
// first '=', so url=/a?b=c keeps "b=c" in the value, and http.status remains one flat key. Plain
// prose must not pass: a single pair is refused, and so are two pairs among four bare words, while
// one bare word beside two pairs is accepted. A JSON array ends up here because only an object is
// read as JSON.
INSTANTIATE_TEST_SUITE_P(
    Logfmt, ParseFields,
    ::testing::Values(
        ParseCase{
            "go_kit",
            R"(ts=2024-01-02T12:00:00Z level=info msg="hello \"world\"" http.status=200 empty= url=/a?b=c)",
            ":{\n  ts:s2024-01-02T12:00:00Z\n  level:sinfo\n  msg:shello \"world\"\n  http.status:s200\n"
            "  empty:s\n  url:s/a?b=c\n",
            ""},
        ParseCase{"bare_key_among_pairs", "a=1 b=2 debug", ":{\n  a:s1\n  b:s2\n  debug:~\n", ""},
        ParseCase{"quoted_escapes", R"(a="tab\there" b="back\\slash")",
                  ":{\n  a:stab\there\n  b:sback\\slash\n", ""},
        ParseCase{"plain_sentence", "connection reset by peer", "", "Not logfmt"},
        ParseCase{"one_pair_is_not_enough", "retry=3", "", "Not logfmt"},
        ParseCase{"sentence_with_two_pairs", "GET done in time a=1 b=2", "", "Not logfmt"},
        ParseCase{"unterminated_quote", R"(a=1 msg="never closed)", "", "Not logfmt"},
        ParseCase{"text_glued_to_quote", R"(a="x"y b=1)", "", "Not logfmt"},
        ParseCase{"quote_in_bare_value", R"(a=x"y b=1)", "", "Not logfmt"},
        ParseCase{"value_without_key", "=1 a=2 b=3", "", "Not logfmt"},
        ParseCase{"empty", "", "", "Not logfmt"},
        ParseCase{"json_array_is_not_an_object", "[1, 2]", "", "Not logfmt"}),
    [](const auto& info) { return std::string(info.param.name); });

// Lookups by dotted path, and the message field.
TEST(FieldTree, FindsFieldsByDottedPath) {
    // "log.level" is a flat key beside a nested "log" object without a level, so a lookup has to
    // consider both readings of a dot. "httpx" shares a prefix with "http", and the last member
    // has an empty key.
    const auto t = parse_fields(
        R"({"http":{"status":404,"req":{"path":"/x"}},"log.level":"warn","items":[{"id":"a"},{"id":"b"}],)"
        R"("httpx":1,"log":{"origin":"main.go"},"":{"b":7}})");
    ASSERT_TRUE(t) << t.error().to_string();
    struct Lookup {
        const char* path;
        const char* value;  // nullptr: absent
    };
    // Paths start at the root, so "status" and "b" are not found although nested fields have those
    // names. ".b" means the empty key and then "b", but the empty path finds nothing. "http."
    // fails because "http" has no member with an empty key, and "http.status.code" because a
    // number has no members.
    for (const Lookup& l :
         {Lookup{"http.status", "404"}, Lookup{"http.req.path", "/x"}, Lookup{"log.level", "warn"},
          Lookup{"log.origin", "main.go"}, Lookup{"items.1.id", "b"}, Lookup{"httpx", "1"},
          Lookup{"http.nope", nullptr}, Lookup{"items.2.id", nullptr}, Lookup{"http.", nullptr},
          Lookup{"", nullptr}, Lookup{"status", nullptr}, Lookup{"http.status.code", nullptr},
          Lookup{".b", "7"}, Lookup{"b", nullptr}}) {
        const FieldNode* n = t->find(l.path);
        if (!l.value) {
            EXPECT_EQ(n, nullptr) << l.path;
            continue;
        }
        ASSERT_NE(n, nullptr) << l.path;
        EXPECT_EQ(n->value, l.value) << l.path;
        EXPECT_EQ(t->path_of(*n), l.path) << "the path of a found node leads back to it";
    }
}

TEST(FieldTree, ChoosesTheMessageField) {
    struct Case {
        const char* line;
        const char* message;  // nullptr: none
    };
    // "msg" wins over "message" whatever their order in the line. An object under "msg" is passed
    // over for the next candidate, while a number is taken with its text as written.
    for (const Case& c : {
             Case{R"({"message":"second","msg":"first"})", "first"},
             Case{R"({"level":"info","message":"from message"})", "from message"},
             Case{R"({"log":{"message":"nested ecs"}})", "nested ecs"},
             Case{R"({"log.message":"flat ecs"})", "flat ecs"},
             Case{R"({"@t":"2024-01-02T12:00:00Z","@m":"serilog"})", "serilog"},
             Case{R"({"msg":{"text":"an object is no message"},"message":"the text"})", "the text"},
             Case{R"({"msg":42})", "42"},
             Case{R"({"level":"info"})", nullptr},
             Case{R"(level=info msg="from logfmt" a=1)", "from logfmt"},
         }) {
        const auto t = parse_fields(c.line);
        ASSERT_TRUE(t) << c.line << ": " << t.error().to_string();
        const FieldNode* m = t->message();
        if (!c.message) {
            EXPECT_EQ(m, nullptr) << c.line;
            continue;
        }
        ASSERT_NE(m, nullptr) << c.line;
        EXPECT_EQ(m->value, c.message) << c.line;
    }
}

// Hostile lines: bounded depth, node count and size, without failing the whole line where a
// useful part can be shown.
TEST(FieldLimits, DeepNestingIsKeptAsText) {
    // One object holding "a", then 40 nested objects holding "b", which is why 41 braces close it.
    std::string line = R"({"a":)";
    for (int i = 0; i < 40; ++i)
        line += R"({"b":)";
    line += "1";
    for (int i = 0; i < 41; ++i)
        line += "}";
    FieldLimits limits;
    limits.max_depth = 8;
    limits.max_truncated_text = 20;
    const auto t = parse_fields(line, limits);
    ASSERT_TRUE(t) << t.error().to_string();
    // One node for each depth from 0 to 8: the root, "a" and seven times "b".
    ASSERT_EQ(t->nodes().size(), 9u) << render(*t);
    const FieldNode& last = t->nodes().back();
    EXPECT_EQ(last.kind, FieldKind::Truncated);
    EXPECT_EQ(last.depth, 8u);
    // The text kept is cut to 20 bytes, which is four times the five bytes of {"b": and the
    // ellipsis is added on top.
    EXPECT_EQ(last.value, R"({"b":{"b":{"b":{"b":)"
                          "\u2026");
    EXPECT_EQ(t->path_of(last), "a.b.b.b.b.b.b.b");
}

TEST(FieldLimits, HugeNestingDoesNotExhaustTheStack) {
    // Far past any parser's depth, balanced and well-formed otherwise.
    struct Shape {
        const char* open;
        const char* close;
    };
    for (const Shape& s : {Shape{"[", "]"}, Shape{R"({"a":)", "}"}}) {
        std::string line = R"({"x":)";
        // The object shape takes six bytes a level, about 600,000 in all, so the default size
        // limit must admit such a line for the depth limit to be tested.
        for (int i = 0; i < 100'000; ++i)
            line += s.open;
        line += "1";
        for (int i = 0; i < 100'000; ++i)
            line += s.close;
        line += "}";
        const auto t = parse_fields(line);
        ASSERT_TRUE(t) << t.error().to_string();
        const FieldLimits defaults;
        // Every level has a single child, so the number of nodes is the greatest depth plus one
        // for the root.
        ASSERT_EQ(t->nodes().size(), defaults.max_depth + 1) << s.open;
        EXPECT_EQ(t->nodes().back().kind, FieldKind::Truncated);
        EXPECT_EQ(t->nodes().back().depth, defaults.max_depth);
        // The 3 is the length of the ellipsis in UTF-8.
        EXPECT_LE(t->nodes().back().value.size(), defaults.max_truncated_text + 3) << "cut, with an ellipsis";
    }
}

TEST(FieldLimits, NodeCountIsCapped) {
    std::string line = "{";
    // Each field makes two nodes, the array and its one element.
    for (int i = 0; i < 10'000; ++i)
        line += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
    line += "}";
    FieldLimits limits;
    limits.max_nodes = 100;
    const auto t = parse_fields(line, limits);
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_TRUE(t->truncated());
    // The root takes index 0 and k<i> takes index 1 + 2i, so k48 is at 97 and the last place, 99,
    // goes to k49 without its element.
    ASSERT_EQ(t->nodes().size(), 100u);
    // `end` must stop at the nodes that were kept; counting the dropped ones would send a walk
    // over the subtree past the list.
    EXPECT_EQ(t->root().end, 100u);
    // The fields kept are the first ones, in order.
    ASSERT_NE(t->find("k0.0"), nullptr);
    EXPECT_EQ(t->find("k0.0")->value, "0");
    EXPECT_NE(t->find("k48"), nullptr);
    EXPECT_EQ(t->find("k5000"), nullptr);
    // Called for its checks of `end` and `parent` on the capped tree; the returned text is not
    // needed.
    render(*t);

    std::string lf;
    // Here a pair is a single node, so the root and the first 99 pairs fill the limit.
    for (int i = 0; i < 10'000; ++i)
        lf += "k" + std::to_string(i) + "=v ";
    const auto l = parse_fields(lf, limits);
    ASSERT_TRUE(l) << l.error().to_string();
    EXPECT_TRUE(l->truncated());
    EXPECT_EQ(l->nodes().size(), 100u);
    EXPECT_EQ(l->root().end, 100u);
}

TEST(FieldLimits, LongLinesAreRefused) {
    FieldLimits limits;
    limits.max_bytes = 64;
    // The line has 110 bytes: 8 before the value, 100 in it and 2 after. Unlike depth and node
    // count, exceeding the size refuses the whole line instead of showing a part.
    const std::string line = R"({"msg":")" + std::string(100, 'x') + R"("})";
    const auto t = parse_fields(line, limits);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().to_string().starts_with("Line too long for fields")) << t.error().to_string();
    EXPECT_TRUE(parse_fields(line)) << "the default limit takes it";
}

}  // namespace
