/*
 * Finds, reads and merges kubeconfig files into plain structs, and holds the YAML-to-JSON and
 * Base64 helpers this needs. load_kubeconfig parses one file at a time with that file's directory,
 * and merge_kubeconfig folds the result into what earlier files gave, so the order of paths
 * decides which definition wins. Inside a file, parse_named walks each named list and hands the
 * inner node to the parser for a cluster, user or context. Errors travel as Result values, gaining
 * the key, entry and file on the way up; exceptions from yaml-cpp are caught in the two functions
 * that load YAML text. References from a context to its cluster and user are kept as names and not
 * checked here.
 */
#include "cluster/kubeconfig.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace varneth {

namespace {

namespace fs = std::filesystem;

// Linear scan that returns the first match, or nullptr. The pointer goes into the vector itself,
// so adding entries to that list can leave it dangling.
template <class T>
const T* find_named(const std::vector<std::pair<std::string, T>>& list, std::string_view name) {
    for (const auto& [n, v] : list)
        if (n == name) return &v;
    return nullptr;
}

// A scalar member as text; empty when absent. A member of the wrong shape is an error.
Result<std::string> text_of(const YAML::Node& node, const char* key) {
    const YAML::Node v = node[key];
    // The test for a missing key comes first because yaml-cpp can throw when asked for the type of
    // an undefined node.
    if (!v || v.IsNull()) return std::string();
    if (!v.IsScalar()) return make_error("'{}' must be a string", key);
    // The scalar's text is taken without typing it, so an unquoted token 12345 arrives as "12345".
    return v.Scalar();
}

// An absent or null member counts as false. The yaml-cpp conversion also takes words such as yes
// and off; other text is an error and does not silently become false.
Result<bool> bool_of(const YAML::Node& node, const char* key) {
    const YAML::Node v = node[key];
    if (!v || v.IsNull()) return false;
    bool b = false;
    if (!v.IsScalar() || !YAML::convert<bool>::decode(v, b))
        return make_error("'{}' must be true or false", key);
    return b;
}

Result<std::vector<std::string>> list_of(const YAML::Node& node, const char* key) {
    std::vector<std::string> out;
    const YAML::Node v = node[key];
    if (!v || v.IsNull()) return out;
    if (!v.IsSequence()) return make_error("'{}' must be a list", key);
    for (const auto& item : v) {
        // A null item is not a scalar either, so an empty "- " entry fails the list.
        if (!item.IsScalar()) return make_error("'{}' must be a list of strings", key);
        out.push_back(item.Scalar());
    }
    return out;
}

// Makes a path from the file independent of the working directory: "../ca.crt" with dir /etc/kube
// becomes /etc/ca.crt. The normalising is purely textual; it neither follows symlinks nor checks
// that the file exists.
std::string resolve_path(const std::string& p, const fs::path& dir) {
    // An unset path has to stay empty, since joining it to `dir` would yield the directory and
    // look like a configured file.
    if (p.empty()) return p;
    fs::path path(p);
    if (p.starts_with("~/")) {
        // Both characters of "~/" are cut off: a remainder starting with "/" would be absolute and
        // replace the home directory in the join. Without HOME the path stays relative and ends up
        // under `dir`.
        if (const char* home = std::getenv("HOME")) path = fs::path(home) / p.substr(2);
    }
    if (path.is_relative()) path = dir / path;
    return path.lexically_normal().string();
}

// Reads a Base64 member and returns the decoded bytes. An absent one stays empty; a bad one fails
// with the key's name, as the decoder doesn't know which member it was given.
Result<std::string> data_of(const YAML::Node& node, const char* key) {
    auto text = text_of(node, key);
    if (!text) return text;
    if (text->empty()) return text;
    auto decoded = base64_decode(*text);
    if (!decoded) return wrap_error(decoded.error(), fmt::format("'{}'", key));
    return decoded;
}

// Unwraps a Result into `target`, or returns its error from the enclosing function, which must
// therefore return a Result itself. The do/while wrapper makes it a single statement, which its
// use under an unbraced `if` in parse_user relies on.
#define TRY_ASSIGN(target, expr)                                \
    do {                                                        \
        auto _r = (expr);                                       \
        if (!_r) return std::unexpected(std::move(_r.error())); \
        (target) = std::move(*_r);                              \
    } while (0)

// Checks the whole string against the JSON number grammar, which is narrower than YAML's. "-0.5e3"
// passes; "007", "+1", ".5", "1." and "0x10" do not, and append_json then writes them as strings,
// because copied bare they would make the JSON invalid.
bool is_json_number(const std::string& s) {
    size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    const size_t int_start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
        ++i;
    // Rejects a missing integer part, which covers "" and "-", and leading zeros: "0" has one
    // digit and passes, "00" has two and fails.
    if (i == int_start || (s[int_start] == '0' && i - int_start > 1)) return false;
    if (i < s.size() && s[i] == '.') {
        const size_t frac = ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
            ++i;
        if (i == frac) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const size_t exp = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
            ++i;
        if (i == exp) return false;
    }
    return i == s.size();
}

bool is_one_of(const std::string& v, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (v == w) return true;
    return false;
}

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
            out += ch;
        }
    }
    out += '"';
}

// Appends one node to `out`, recursing into lists and maps. On an error `out` may hold half a
// value; both outside callers then return the error and drop the text.
Result<void> append_json(std::string& out, const YAML::Node& n, int depth) {
    // Bounds the recursion, and so the stack. The root is depth 0, so a node at depth 64 is still
    // written and one at 65 fails.
    if (depth > 64) return make_error("nested too deeply");
    switch (n.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            out += "null";
            return {};
        case YAML::NodeType::Scalar: {
            const std::string& v = n.Scalar();
            // yaml-cpp tags quoted and block scalars "!" and plain ones "?". That is how plain yes
            // turns into true while "yes" in quotes stays a string.
            const bool quoted = n.Tag() == "!";  // always a string
            if (!quoted && (v == "null" || v == "Null" || v == "NULL" || v == "~")) {
                out += "null";
            } else if (!quoted && is_one_of(v, {"true", "True", "TRUE", "yes", "Yes", "YES", "y", "Y", "on",
                                                "On", "ON"})) {
                out += "true";  // YAML 1.1, as kubectl's YAML reader has it
            } else if (!quoted && is_one_of(v, {"false", "False", "FALSE", "no", "No", "NO", "n", "N", "off",
                                                "Off", "OFF"})) {
                out += "false";
            } else if (!quoted && is_json_number(v)) {
                // Copied digit for digit rather than converted, so large integers and 1.50 keep
                // their exact form.
                out += v;
            } else {
                append_json_string(out, v);
            }
            return {};
        }
        case YAML::NodeType::Sequence: {
            out += '[';
            bool first = true;
            for (const auto& item : n) {
                if (!first) out += ',';
                first = false;
                if (auto r = append_json(out, item, depth + 1); !r) return r;
            }
            out += ']';
            return {};
        }
        case YAML::NodeType::Map: {
            out += '{';
            bool first = true;
            for (const auto& kv : n) {
                // JSON keys are strings, so a scalar key is written quoted whatever it looks like:
                // key 1 becomes "1". Null, list and map keys have no such form and fail.
                if (!kv.first.IsScalar()) return make_error("a map key is not a string");
                if (!first) out += ',';
                first = false;
                append_json_string(out, kv.first.Scalar());
                out += ':';
                if (auto r = append_json(out, kv.second, depth + 1); !r) return r;
            }
            out += '}';
            return {};
        }
    }
    return {};
}

// Returns the JSON of the first entry with the wanted name. Entries after it are not looked at.
Result<std::string> exec_extension_of(const YAML::Node& n) {
    const YAML::Node list = n["extensions"];
    if (!list || list.IsNull()) return std::string();
    if (!list.IsSequence()) return make_error("'extensions' must be a list");
    for (const auto& item : list) {
        if (!item.IsMap()) return make_error("'extensions' entries must be maps");
        std::string name;
        TRY_ASSIGN(name, text_of(item, "name"));
        // Tested before the conversion, so content that has no JSON form in some other tool's
        // extension does not fail the cluster.
        if (name != EXEC_EXTENSION_NAME) continue;
        std::string json;
        if (auto r = append_json(json, item["extension"], 0); !r)
            return wrap_error(r.error(), fmt::format("extension '{}'", name));
        return json;
    }
    return std::string();
}

Result<KubeCluster> parse_cluster(const YAML::Node& n, const fs::path& dir) {
    KubeCluster c;
    // A missing or non-map body gives a default entry, not an error, so the name stays defined and
    // the rest of the file still loads.
    if (!n || !n.IsMap()) return c;
    TRY_ASSIGN(c.server, text_of(n, "server"));
    std::string ca;
    TRY_ASSIGN(ca, text_of(n, "certificate-authority"));
    c.certificate_authority = resolve_path(ca, dir);
    TRY_ASSIGN(c.certificate_authority_data, data_of(n, "certificate-authority-data"));
    TRY_ASSIGN(c.insecure_skip_tls_verify, bool_of(n, "insecure-skip-tls-verify"));
    TRY_ASSIGN(c.tls_server_name, text_of(n, "tls-server-name"));
    TRY_ASSIGN(c.proxy_url, text_of(n, "proxy-url"));
    TRY_ASSIGN(c.exec_config_json, exec_extension_of(n));
    return c;
}

Result<KubeExecConfig> parse_exec(const YAML::Node& n, const fs::path& dir) {
    KubeExecConfig e;
    TRY_ASSIGN(e.api_version, text_of(n, "apiVersion"));
    // Held as written at first; whether it is a path or a bare name is decided by the slash test
    // below.
    TRY_ASSIGN(e.command, text_of(n, "command"));
    // Like kubectl: a command naming a path is relative to the file, a bare name is looked up in PATH.
    if (e.command.find('/') != std::string::npos) e.command = resolve_path(e.command, dir);
    TRY_ASSIGN(e.args, list_of(n, "args"));
    const YAML::Node env = n["env"];
    if (env && !env.IsNull()) {
        if (!env.IsSequence()) return make_error("'env' must be a list");
        // Kept as a list of pairs, so file order and repeated names are preserved for whoever
        // starts the command.
        for (const auto& item : env) {
            if (!item.IsMap()) return make_error("'env' entries need 'name' and 'value'");
            std::string name, value;
            TRY_ASSIGN(name, text_of(item, "name"));
            TRY_ASSIGN(value, text_of(item, "value"));
            e.env.emplace_back(std::move(name), std::move(value));
        }
    }
    TRY_ASSIGN(e.install_hint, text_of(n, "installHint"));
    TRY_ASSIGN(e.provide_cluster_info, bool_of(n, "provideClusterInfo"));
    TRY_ASSIGN(e.interactive_mode, text_of(n, "interactiveMode"));
    return e;
}

// Collects all the credentials an entry has, side by side; no precedence between token,
// certificate, password and exec is applied here. Path members go through resolve_path and data
// members through data_of, so users of the struct see absolute paths and decoded bytes.
Result<KubeUser> parse_user(const YAML::Node& n, const fs::path& dir) {
    KubeUser u;
    if (!n || !n.IsMap()) return u;
    // Scratch for the three path members; text_of yields "" for an absent one, so no value carries
    // over from the previous member.
    std::string path;
    TRY_ASSIGN(u.token, text_of(n, "token"));
    TRY_ASSIGN(path, text_of(n, "tokenFile"));
    u.token_file = resolve_path(path, dir);
    TRY_ASSIGN(u.username, text_of(n, "username"));
    TRY_ASSIGN(u.password, text_of(n, "password"));
    TRY_ASSIGN(path, text_of(n, "client-certificate"));
    u.client_certificate = resolve_path(path, dir);
    TRY_ASSIGN(u.client_certificate_data, data_of(n, "client-certificate-data"));
    TRY_ASSIGN(path, text_of(n, "client-key"));
    u.client_key = resolve_path(path, dir);
    TRY_ASSIGN(u.client_key_data, data_of(n, "client-key-data"));
    TRY_ASSIGN(u.impersonate, text_of(n, "as"));
    TRY_ASSIGN(u.impersonate_uid, text_of(n, "as-uid"));
    TRY_ASSIGN(u.impersonate_groups, list_of(n, "as-groups"));
    const YAML::Node extra = n["as-user-extra"];
    if (extra && !extra.IsNull()) {
        if (!extra.IsMap()) return make_error("'as-user-extra' must be a map of lists");
        for (const auto& kv : extra) {
            if (!kv.first.IsScalar()) return make_error("'as-user-extra' keys must be strings");
            const std::string key = kv.first.Scalar();
            std::vector<std::string> values;
            // A lone scalar is taken as a list of one, and a null value as an empty list, so the
            // key is kept in both cases.
            if (kv.second.IsScalar()) {
                values.push_back(kv.second.Scalar());
            } else if (kv.second.IsSequence()) {
                for (const auto& v : kv.second) {
                    if (!v.IsScalar()) return make_error("'as-user-extra' values must be lists of strings");
                    values.push_back(v.Scalar());
                }
            } else if (!kv.second.IsNull()) {
                return make_error("'as-user-extra' values must be lists of strings");
            }
            u.impersonate_extra.emplace_back(key, std::move(values));
        }
    }
    const YAML::Node exec = n["exec"];
    // An `exec` that is not a map is passed over, leaving u.exec unset; unlike `as-user-extra`
    // above it raises no error.
    if (exec && exec.IsMap()) {
        auto e = parse_exec(exec, dir);
        if (!e) return wrap_error(e.error(), "exec");
        u.exec = std::move(*e);
    }
    const YAML::Node ap = n["auth-provider"];
    if (ap && ap.IsMap()) {
        TRY_ASSIGN(u.auth_provider, text_of(ap, "name"));
        const YAML::Node cfg = ap["config"];
        if (cfg && cfg.IsMap()) TRY_ASSIGN(u.auth_provider_id_token, text_of(cfg, "id-token"));
    }
    return u;
}

// The cluster and user may be defined in another file, so whether they exist can't be judged until
// all files are merged.
Result<KubeContextEntry> parse_context(const YAML::Node& n) {
    KubeContextEntry c;
    if (!n || !n.IsMap()) return c;
    TRY_ASSIGN(c.cluster, text_of(n, "cluster"));
    TRY_ASSIGN(c.user, text_of(n, "user"));
    TRY_ASSIGN(c.namespace_, text_of(n, "namespace"));
    return c;
}

// Appends the named entries of `key`; a name already present keeps its first definition.
template <class T, class Parse>
Result<void> parse_named(const YAML::Node& root, const char* key, const char* inner,
                         std::vector<std::pair<std::string, T>>& out, Parse parse) {
    const YAML::Node list = root[key];
    // An absent section is normal, as one file may hold just clusters and another just contexts.
    if (!list || list.IsNull()) return {};
    if (!list.IsSequence()) return make_error("'{}' must be a list", key);
    for (const auto& item : list) {
        if (!item.IsMap()) return make_error("'{}' entries must be maps", key);
        std::string name;
        TRY_ASSIGN(name, text_of(item, "name"));
        // Parsed before the duplicate check, so a malformed second definition fails the file even
        // though a good one would be dropped. A missing inner member is passed on as an undefined
        // node, for which the three parsers return a default entry.
        auto value = parse(item[inner]);
        if (!value) return wrap_error(value.error(), fmt::format("{} '{}'", inner, name));
        if (find_named(out, name)) continue;
        out.emplace_back(std::move(name), std::move(*value));
    }
    return {};
}

// The position of a character is its six-bit value, which lets the encoder index this table and
// the decoder search it.
constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Works on whole entries and never mixes fields: if the first file has dev and the second has dev
// and prod, the result is the first dev and the second's prod. Each name is looked up after the
// previous push, so repeats within `from` are dropped as well. `from` is left with moved-out
// entries.
void merge_kubeconfig(Kubeconfig& into, Kubeconfig&& from) {
    for (auto& e : from.clusters)
        if (!into.cluster(e.first)) into.clusters.push_back(std::move(e));
    for (auto& e : from.users)
        if (!into.user(e.first)) into.users.push_back(std::move(e));
    for (auto& e : from.contexts)
        if (!into.context(e.first)) into.contexts.push_back(std::move(e));
    if (into.current_context.empty()) into.current_context = std::move(from.current_context);
}

std::vector<std::string> Kubeconfig::context_names() const {
    std::vector<std::string> out;
    out.reserve(contexts.size());
    for (const auto& [name, ctx] : contexts)
        out.push_back(name);
    return out;
}
const KubeCluster* Kubeconfig::cluster(std::string_view name) const {
    return find_named(clusters, name);
}
const KubeUser* Kubeconfig::user(std::string_view name) const {
    return find_named(users, name);
}
const KubeContextEntry* Kubeconfig::context(std::string_view name) const {
    return find_named(contexts, name);
}

// A non-empty KUBECONFIG replaces the home file altogether, even if it yields no path, as ":"
// does.
std::vector<fs::path> kubeconfig_paths() {
    std::vector<fs::path> out;
    const char* env = std::getenv("KUBECONFIG");
    if (env && *env) {
        std::set<std::string> seen;
        std::string_view rest(env);
        while (true) {
            const size_t colon = rest.find(':');
            std::string part(rest.substr(0, colon));
            // Skips empty parts and exact repeats: "a::b:a" gives a, b. The comparison is textual,
            // so "a" and "./a" count as two files.
            if (!part.empty() && seen.insert(part).second) out.emplace_back(part);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        return out;
    }
    if (const char* home = std::getenv("HOME"); home && *home)
        out.push_back(fs::path(home) / ".kube" / "config");
    return out;
}

Result<Kubeconfig> parse_kubeconfig(std::string_view text, const fs::path& dir) {
    YAML::Node root;
    // Syntax errors surface here; the second try block covers what yaml-cpp throws while members
    // are being read, and words it differently.
    try {
        root = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        return make_error("invalid YAML: {}", e.what());
    }
    Kubeconfig cfg;
    if (!root || root.IsNull()) return cfg;  // an empty file is an empty configuration
    if (!root.IsMap()) return make_error("not a kubeconfig: the document is not a map");
    try {
        auto r = parse_named(root, "clusters", "cluster", cfg.clusters,
                             [&](const YAML::Node& n) { return parse_cluster(n, dir); });
        if (!r) return std::unexpected(r.error());
        r = parse_named(root, "users", "user", cfg.users,
                        [&](const YAML::Node& n) { return parse_user(n, dir); });
        if (!r) return std::unexpected(r.error());
        r = parse_named(root, "contexts", "context", cfg.contexts,
                        [&](const YAML::Node& n) { return parse_context(n); });
        if (!r) return std::unexpected(r.error());
        TRY_ASSIGN(cfg.current_context, text_of(root, "current-context"));
    } catch (const YAML::Exception& e) {
        return make_error("invalid kubeconfig: {}", e.what());
    }
    return cfg;
}

// Later files can add names but not replace them, so `paths` must be in order of precedence. If
// none of the files exists, the result is an empty configuration and not an error.
Result<Kubeconfig> load_kubeconfig(const std::vector<fs::path>& paths) {
    Kubeconfig merged;
    for (const auto& path : paths) {
        std::error_code ec;
        // The overload with `ec` returns false instead of throwing when the lookup itself fails.
        if (!fs::exists(path, ec)) continue;  // kubectl skips missing files
        const auto where = fmt::format("Failed to load kubeconfig {}", path.string());
        std::ifstream in(path, std::ios::binary);
        if (!in) return make_error("{}: cannot open the file", where);
        std::stringstream ss;
        // For an empty file this insertion sets failbit on `ss`, which is why `in` is the stream
        // tested next. The empty text then parses as an empty configuration.
        ss << in.rdbuf();
        if (in.bad()) return make_error("{}: cannot read the file", where);
        // Made absolute first so that a relative entry works too: conf/dev.yaml read from /work
        // gives /work/conf, and paths resolved against it hold after a change of directory.
        const fs::path dir = fs::absolute(path, ec).parent_path();
        auto one = parse_kubeconfig(ss.str(), dir);
        if (!one) return wrap_error(one.error(), where);
        merge_kubeconfig(merged, std::move(*one));
    }
    return merged;
}

// Reads the files afresh on each call and parses them in full, so an error in an unrelated user or
// cluster also fails the list of names.
Result<std::vector<std::string>> read_context_names() {
    auto cfg = load_kubeconfig();
    if (!cfg) return std::unexpected(cfg.error());
    return cfg->context_names();
}

// The text a: [1, yes, 'yes'] becomes {"a":[1,true,"yes"]}. YAML::Load reads the first document of
// a stream, so later ones are not converted.
Result<std::string> yaml_to_json(const std::string& yaml_text) {
    try {
        const YAML::Node n = YAML::Load(yaml_text);
        std::string out;
        if (auto r = append_json(out, n, 0); !r) return std::unexpected(r.error());
        return out;
    } catch (const YAML::Exception& e) {
        return make_error("invalid YAML: {}", e.what());
    }
}

// Gathers six bits per character and emits a byte as soon as eight are there. For "TWE=": T and W
// are 19 and 22, making 1238 with 12 bits; shifted right by 4 that is 77, "M". E adds 4, making
// 79236 with 10 bits; shifted by 2 and masked it is 97, "a". The 2 bits left over are dropped.
Result<std::string> base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    bool padding = false;
    for (char ch : text) {
        if (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t') continue;
        if (ch == '=') {
            padding = true;
            continue;
        }
        // After the first "=" just more "=" or whitespace may follow, so two padded texts joined
        // together are refused. The number of "=" is not checked: "TQ", "TQ=" and "TQ==" all give
        // "M".
        if (padding) return make_error("invalid base64 data");
        // The length 64 leaves out the array's terminating NUL, so a NUL byte in the text is not
        // found and counts as invalid.
        const char* p = std::char_traits<char>::find(B64, 64, ch);
        if (!p) return make_error("invalid base64 data");
        // Old bits run off the top of `acc` on long input; fewer than 8 are still pending at this
        // point, so none that matter are lost.
        acc = (acc << 6) | static_cast<uint32_t>(p - B64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // Six bits left means a final group of one character, which is too little for a byte, as in
    // "TWFuT". Complete input leaves 0, 2 or 4.
    if (bits >= 6) return make_error("invalid base64 data");
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Exact size, rounding up to whole groups: 1 byte gives 4 characters, 4 bytes give 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts stop a negative char from being sign-extended over the other two bytes. The
        // value has 24 bits, so v >> 18 needs no mask.
        const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        out += B64[v >> 18];
        out += B64[(v >> 12) & 63];
        out += B64[(v >> 6) & 63];
        out += B64[v & 63];
    }
    // One byte left: "M" is 77, whose top six bits are 19, T, and whose last two, shifted up, are
    // 16, Q, giving "TQ==". Two bytes left fill three characters and one "=". Input that divides
    // by three, including none, takes neither branch.
    if (i + 1 == bytes.size()) {
        const uint32_t v = uint8_t(bytes[i]) << 16;
        out += B64[v >> 18];
        out += B64[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += B64[v >> 18];
        out += B64[(v >> 12) & 63];
        out += B64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace varneth
