/*
 * Turns one log line into a flat, pre-order vector of nodes and answers look-ups on it. A line
 * whose first non-blank byte is `{` goes through simdjson's on-demand parser and a recursive
 * builder; another line goes through a logfmt scan that puts its pairs directly under a made-up
 * root. Both paths give a node its `end` index, which look-ups use to hop between siblings, while
 * `parent` leads back up to the root. The JSON path reuses a parser and a buffer per thread, so
 * nodes own copies of their text.
 */
#include "logs/log_fields.h"

#include <simdjson.h>

#include <string>
#include <utility>

namespace varneth {

namespace {

namespace od = simdjson::ondemand;

// Tried in this order, whatever the order in the line. "log.message" fits both a nested `log`
// object and a flat key, since find() accepts either.
constexpr std::string_view MESSAGE_PATHS[] = {"msg", "message", "log.message", "@m", "@message"};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string cut_text(std::string_view s, size_t max) {
    if (s.size() <= max) return std::string(s);
    // Cut at a character boundary so the kept text stays valid UTF-8.
    size_t n = max;
    // s[n] is the first byte dropped; it exists because s is longer than max. With max 256 and a
    // two-byte character at bytes 255 and 256, s[256] is a continuation byte, so n steps back to
    // 255 and the whole character goes.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return std::string(s.substr(0, n)) + "\u2026";
}

struct JsonBuilder {
    const FieldLimits& limits;
    std::vector<FieldNode>& nodes;
    bool& truncated;
    simdjson::error_code error = simdjson::SUCCESS;

    // Keeps the code for parse_fields; the false is passed up through each level of add(), so the
    // walk stops at the first error.
    bool fail(simdjson::error_code e) {
        error = e;
        return false;
    }

    // Adds the value under `key` and, for objects and arrays, its children.
    bool add(std::string key, od::value value, uint32_t parent, uint32_t depth) {
        // The root counts towards the limit too. Returning true keeps the caller's loop going, so
        // the object is still walked to its closing brace, which the check for trailing text
        // relies on.
        if (nodes.size() >= limits.max_nodes) {
            truncated = true;
            return true;  // left out; the parser skips what is not read
        }
        // An index rather than a reference, because adding children can reallocate the vector.
        const auto index = static_cast<uint32_t>(nodes.size());
        nodes.push_back(FieldNode{std::move(key), {}, FieldKind::Null, depth, parent, 0});
        od::json_type type;
        if (auto e = value.type().get(type)) return fail(e);
        switch (type) {
            case od::json_type::object: {
                od::object obj;
                if (auto e = value.get_object().get(obj)) return fail(e);
                // The root has depth 0, so with max_depth 2 the inner object of {"a":{"b":{}}} (b,
                // depth 2) is kept as text. Scalars at that depth are stored as usual.
                if (depth >= limits.max_depth) return add_truncated(index, obj.raw_json());
                nodes[index].kind = FieldKind::Object;
                for (auto field : obj) {
                    std::string_view k;
                    od::value v;
                    // The key is read before the value because the on-demand parser moves forward
                    // through the text.
                    if (auto e = field.unescaped_key().get(k)) return fail(e);
                    if (auto e = field.value().get(v)) return fail(e);
                    if (!add(std::string(k), v, index, depth + 1)) return false;
                }
                break;
            }
            case od::json_type::array: {
                od::array arr;
                if (auto e = value.get_array().get(arr)) return fail(e);
                if (depth >= limits.max_depth) return add_truncated(index, arr.raw_json());
                nodes[index].kind = FieldKind::Array;
                size_t i = 0;
                for (auto element : arr) {
                    od::value v;
                    if (auto e = element.get(v)) return fail(e);
                    if (!add(std::to_string(i++), v, index, depth + 1)) return false;
                }
                break;
            }
            case od::json_type::string: {
                std::string_view s;
                if (auto e = value.get_string().get(s)) return fail(e);
                nodes[index].kind = FieldKind::String;
                nodes[index].value = std::string(s);
                break;
            }
            case od::json_type::number: {
                // Checked as a number, kept as written (no rounding of 0.1 or of big integers).
                double d = 0;
                if (auto e = value.get_double().get(d)) return fail(e);
                nodes[index].kind = FieldKind::Number;
                // The raw token can run on over blanks up to the next token: `1.50 }` would give
                // "1.50 " without the trim.
                nodes[index].value = std::string(trim_end(value.raw_json_token()));
                break;
            }
            case od::json_type::boolean: {
                bool b = false;
                if (auto e = value.get_bool().get(b)) return fail(e);
                nodes[index].kind = FieldKind::Bool;
                nodes[index].value = b ? "true" : "false";
                break;
            }
            case od::json_type::null: {
                bool is_null = false;
                if (auto e = value.is_null().get(is_null)) return fail(e);
                // type() goes by the first character, so a misspelt `nul` can get this far.
                if (!is_null) return fail(simdjson::N_ATOM_ERROR);
                nodes[index].kind = FieldKind::Null;
                break;
            }
        }
        // The children are in by now, so the size is one past the last of them; for a scalar it is
        // index + 1.
        nodes[index].end = static_cast<uint32_t>(nodes.size());
        return true;
    }

    // Taking the raw JSON moves the parser past the whole value, so the caller can go on with the
    // next sibling. No children are added, hence `end` is index + 1.
    bool add_truncated(uint32_t index, simdjson::simdjson_result<std::string_view> raw) {
        std::string_view text;
        if (auto e = std::move(raw).get(text)) return fail(e);
        nodes[index].kind = FieldKind::Truncated;
        nodes[index].value = cut_text(trim_end(text), limits.max_truncated_text);
        nodes[index].end = index + 1;
        return true;
    }
};

// DEPTH_ERROR is the parser's own nesting limit; passing limits.max_depth gives Truncated nodes
// instead.
Result<FieldTree> error_of(simdjson::error_code e) {
    if (e == simdjson::DEPTH_ERROR) return make_error("Nested too deeply");
    return make_error("Malformed JSON: {}", simdjson::error_message(e));
}

// logfmt's quoted value: Go-style escapes, ending at the closing quote.
bool read_quoted(std::string_view s, size_t& i, std::string& out) {
    // On entry `i` is at the opening quote; on success it is just past the closing one.
    ++i;  // opening quote
    while (i < s.size()) {
        const char c = s[i++];
        if (c == '"') return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i >= s.size()) return false;
        const char e = s[i++];
        switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                out += e;  // \" \\ and anything else stand for themselves
                break;
        }
    }
    return false;
}

}  // namespace

Result<FieldTree> parse_fields(std::string_view line, const FieldLimits& limits) {
    if (line.size() > limits.max_bytes) return make_error("Line too long for fields ({} bytes)", line.size());
    size_t lead = 0;
    while (lead < line.size() && is_space(line[lead]))
        ++lead;
    FieldTree tree;
    if (lead < line.size() && line[lead] == '{') {
        tree.format_ = FieldFormat::Json;
        const std::string_view json = line.substr(lead);
        // The document borrows both the parser and the buffer, so neither may be touched by
        // another parse until the tree is built.
        thread_local od::parser parser;
        thread_local std::string buf;
        buf.assign(json);
        // simdjson may read past the end of the text, so the buffer must have this much room after
        // it.
        buf.resize(json.size() + simdjson::SIMDJSON_PADDING);
        od::document doc;
        if (auto e = parser.iterate(buf.data(), json.size(), buf.size()).get(doc)) return error_of(e);
        od::value root;
        if (auto e = doc.get_value().get(root)) return error_of(e);
        od::json_type type;
        if (auto e = root.type().get(type)) return error_of(e);
        if (type != od::json_type::object) return make_error("Not a JSON object");
        JsonBuilder b{limits, tree.nodes_, tree.truncated_};
        if (!b.add({}, root, 0, 0)) return error_of(b.error);
        // A location left in the document means text after the object.
        const char* rest = nullptr;
        if (doc.current_location().get(rest) == simdjson::SUCCESS)
            return make_error("Malformed JSON: text after the object");
        return tree;
    }

    tree.format_ = FieldFormat::Logfmt;
    tree.nodes_.push_back(FieldNode{{}, {}, FieldKind::Object, 0, 0, 0});
    size_t pairs = 0, bare = 0, i = 0;
    while (true) {
        while (i < line.size() && is_space(line[i]))
            ++i;
        if (i >= line.size()) break;
        const size_t key_start = i;
        while (i < line.size() && !is_space(line[i]) && line[i] != '=' && line[i] != '"')
            ++i;
        // A word starting with `=` or a quote has an empty key and ends the parse.
        if (i == key_start) return make_error("Not logfmt: a value without a key at byte {}", i);
        FieldNode node{std::string(line.substr(key_start, i - key_start)), {}, FieldKind::Null, 1, 0, 0};
        // `a=` becomes a String with an empty value, while a bare `a` stays Null.
        if (i < line.size() && line[i] == '=') {
            ++i;
            node.kind = FieldKind::String;
            if (i < line.size() && line[i] == '"') {
                if (!read_quoted(line, i, node.value)) return make_error("Not logfmt: unterminated quote");
                // `a="x"y` is refused at byte 5.
                if (i < line.size() && !is_space(line[i]))
                    return make_error("Not logfmt: text after a quoted value at byte {}", i);
            } else {
                const size_t v = i;
                // A later `=` belongs to the value: `q=a=b` gives "a=b".
                while (i < line.size() && !is_space(line[i])) {
                    if (line[i] == '"') return make_error("Not logfmt: a quote inside a value at byte {}", i);
                    ++i;
                }
                node.value = std::string(line.substr(v, i - v));
            }
            ++pairs;
        } else if (i < line.size() && line[i] == '"') {
            return make_error("Not logfmt: a quote inside a key at byte {}", i);
        } else {
            ++bare;
        }
        // Checked after counting, so the pairs test below sees the whole line and a malformed tail
        // is still refused.
        if (tree.nodes_.size() >= limits.max_nodes) {
            tree.truncated_ = true;
            continue;
        }
        node.end = static_cast<uint32_t>(tree.nodes_.size() + 1);
        tree.nodes_.push_back(std::move(node));
    }
    // `GET a=1 b=2` passes with two pairs and one bare word; `a=1 b=2 x y` fails, as two bare
    // words are not fewer than two pairs.
    if (pairs < 2 || bare >= pairs) return make_error("Not logfmt: {} pairs, {} bare words", pairs, bare);
    tree.nodes_[0].end = static_cast<uint32_t>(tree.nodes_.size());
    return tree;
}

const FieldNode* FieldTree::find_below(uint32_t index, std::string_view path) const {
    const FieldNode& node = nodes_[index];
    if (node.kind != FieldKind::Object && node.kind != FieldKind::Array) return nullptr;
    // Steps over whole subtrees. In {"a":{"b":1},"c":2} the nodes are root 0, a 1, b 2, c 3; a's
    // `end` is 3, so the loop goes from a to c. It relies on `end` being greater than the node's
    // own index.
    for (uint32_t c = index + 1; c < node.end; c = nodes_[c].end) {
        const std::string& key = nodes_[c].key;
        if (path == key) return &nodes_[c];
        // A failed descent falls through to the next sibling: for "log.level" in
        // {"log":{"x":1},"log.level":"info"}, the nested object has no "level", and the flat key
        // then matches.
        if (path.size() > key.size() && path.starts_with(key) && path[key.size()] == '.') {
            if (const FieldNode* found = find_below(c, path.substr(key.size() + 1))) return found;
        }
    }
    return nullptr;
}

const FieldNode* FieldTree::find(std::string_view path) const {
    if (nodes_.empty() || path.empty()) return nullptr;
    return find_below(0, path);
}

const FieldNode* FieldTree::message() const {
    for (auto path : MESSAGE_PATHS) {
        const FieldNode* n = find(path);
        // A container under one name does not end the search; the next name is tried.
        if (n && n->kind != FieldKind::Object && n->kind != FieldKind::Array &&
            n->kind != FieldKind::Truncated)
            return n;
    }
    return nullptr;
}

std::string FieldTree::path_of(const FieldNode& node) const {
    std::vector<const std::string*> keys;
    // The root is its own parent, so the depth test is what ends the climb. The node must come
    // from this tree; the root itself gives an empty path.
    for (const FieldNode* n = &node; n->depth > 0; n = &nodes_[n->parent])
        keys.push_back(&n->key);
    // A dot between every two keys, also after an empty one ({"": {"b": 1}} is ".b").
    std::string out;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        if (it != keys.rbegin()) out += '.';
        out += **it;
    }
    return out;
}

}  // namespace varneth
