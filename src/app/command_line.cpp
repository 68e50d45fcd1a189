/*
 * Turns the program's arguments into a CommandLine, then into a rule that can be followed. Parsing
 * needs no kubeconfig: it checks each option's value as it meets it and stops at the first error.
 * Checks that span several options wait until the loop ends, so the order of the options does not
 * matter to them. resolve_rule then fills in the contexts and namespaces left out, using the
 * kubeconfig, and rule_request wraps the finished rule for loading. A command line that asks for
 * no view leaves the rule unset, and resolve_rule refuses it.
 */
#include "app/command_line.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "cluster/follow_rule.h"
#include "cluster/label_selector.h"
#include "cluster/pod_info.h"
#include "core/regex.h"

namespace varneth {

namespace {

// A new option needs a value here, a row in OPTIONS, a case in the parser's switch and a line in
// usage_text; nothing ties the four together at run time.
enum class Opt : uint8_t {
    Context,
    Namespace,
    AllNamespaces,
    Selector,
    Container,
    Exclude,
    States,
    Since,
    SinceTime,
    Previous,
    Help,
    Version
};

struct OptionDef {
    Opt opt;
    char short_name;  // 0: none
    std::string_view long_name;
    bool takes_value;
};

// takes_value steers the parsing: it decides whether the next argument is consumed, whether
// "=value" is allowed and whether text may follow the short letter.
constexpr OptionDef OPTIONS[] = {
    {Opt::Context, 0, "context", true},
    {Opt::Namespace, 'n', "namespace", true},
    {Opt::AllNamespaces, 'A', "all-namespaces", false},
    {Opt::Selector, 'l', "selector", true},
    {Opt::Container, 'c', "container", true},
    {Opt::Exclude, 'E', "exclude-container", true},
    {Opt::States, 0, "container-state", true},
    {Opt::Since, 0, "since", true},
    {Opt::SinceTime, 0, "since-time", true},
    {Opt::Previous, 'p', "previous", false},
    {Opt::Help, 'h', "help", false},
    {Opt::Version, 0, "version", false},
};

// Matches the whole name only, so an abbreviation such as "--name" is unknown. The result points
// into the static table and stays valid.
const OptionDef* find_long(std::string_view name) {
    for (const auto& d : OPTIONS)
        if (d.long_name == name) return &d;
    return nullptr;
}

const OptionDef* find_short(char c) {
    for (const auto& d : OPTIONS)
        if (d.short_name == c) return &d;
    return nullptr;
}

// Names the option in messages by both forms where it has both, as in "-n/--namespace", whichever
// one was typed.
std::string option_name(const OptionDef& d) {
    return d.short_name ? fmt::format("-{}/--{}", d.short_name, d.long_name)
                        : fmt::format("--{}", d.long_name);
}

// Compiles only to report a bad expression early; the compiled form is dropped and the rule keeps
// the text.
Result<void> check_regex(const std::string& pattern, std::string_view what) {
    if (auto r = Regex::compile(pattern); !r) return make_error("{}: {}", what, r.error().to_string());
    return {};
}

}  // namespace

// Adds up number and unit pairs from left to right: "1h30m" gives 1 * 3600, then 30 * 60 more,
// 5400 in all. Units may come in any order and may repeat, since each pair is simply added.
Result<int64_t> parse_since_seconds(std::string_view text) {
    // The loop eats text from the front, so the messages need the full text kept here.
    const std::string original(text);
    if (text.empty()) return make_error("an empty duration");
    int64_t total = 0;
    while (!text.empty()) {
        int64_t n = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        // from_chars takes a minus sign, hence the test for n < 0. A number too large for int64_t
        // also ends here, with the "not a duration" message.
        if (ec != std::errc() || end == text.data() || n < 0)
            return make_error("'{}' is not a duration (e.g. 30s, 15m, 1h30m, 2d)", original);
        text.remove_prefix(static_cast<size_t>(end - text.data()));
        // A number must be followed by its unit, so a bare "30" is refused, not read as seconds.
        if (text.empty()) return make_error("'{}' is not a duration (e.g. 30s, 15m, 1h30m, 2d)", original);
        int64_t unit = 0;
        switch (text.front()) {
            case 's':
                unit = 1;
                break;
            case 'm':
                unit = 60;
                break;
            case 'h':
                unit = 3600;
                break;
            case 'd':
                unit = 86400;
                break;
            default:
                return make_error("'{}' is not a duration (e.g. 30s, 15m, 1h30m, 2d)", original);
        }
        text.remove_prefix(1);
        // Keeps the total at or below 9223372036 seconds, the most that still fits int64_t as
        // nanoseconds. Dividing the room left by the unit tests this without overflowing:
        // "106751d" passes, "106752d" does not.
        if (n > (INT64_MAX / 1'000'000'000LL - total) / unit) return make_error("'{}' is too long", original);
        total += n * unit;
    }
    // Tested on the sum, so "0h5m" is accepted as 300 while "0s" is an error.
    if (total <= 0) return make_error("the duration '{}' must be more than zero", original);
    return total;
}

// Contexts and namespaces collect over repeats; for the other options with a value the last one
// wins, and a second pod expression is an error.
Result<CommandLine> parse_command_line(std::span<const std::string_view> args) {
    CommandLine out;
    FollowRule rule;
    // Set by an option or a pod expression, but not by a lone "--". It decides whether a rule is
    // handed out at all.
    bool any = false;
    bool since_given = false;
    std::optional<std::string> pod_regex;
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        const OptionDef* def = nullptr;
        std::optional<std::string_view> value;
        // Only the first "--" is dropped. What follows it is taken as a pod expression even when
        // it starts with a dash, and so is a second "--".
        if (!options_done && arg == "--") {
            options_done = true;
            continue;
        }
        if (!options_done && arg.size() > 2 && arg.starts_with("--")) {
            std::string_view name = arg.substr(2);
            // Splits at the first '=', so the value may hold more of them: "--selector=app=web"
            // gives "app=web".
            if (const size_t eq = name.find('='); eq != std::string_view::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
            }
            def = find_long(name);
            if (!def) return make_error("unknown option '--{}'", name);
            if (!def->takes_value && value) return make_error("option '--{}' takes no value", name);
        } else if (!options_done && arg.size() > 1 && arg.front() == '-') {
            def = find_short(arg[1]);
            if (!def) return make_error("unknown option '-{}'", arg[1]);
            // The value may be joined to the letter, as "-nprod" or "-n=prod". Letters without a
            // value cannot be bundled: "-pA" is refused.
            if (arg.size() > 2) {
                if (!def->takes_value) return make_error("unknown option '{}'", arg);
                value = arg.substr(arg[2] == '=' ? 3 : 2);
            }
        } else {
            if (pod_regex) return make_error("only one pod name expression may be given, not also '{}'", arg);
            pod_regex = std::string(arg);
            any = true;
            continue;
        }
        // The next argument is taken as the value whatever it looks like, even with a leading
        // dash. An empty value after '=' counts as given, so "--context=" does not swallow the
        // argument behind it.
        if (def->takes_value && !value) {
            if (i + 1 >= args.size()) return make_error("option {} needs a value", option_name(*def));
            value = args[++i];
        }
        const std::string v(value.value_or(""));
        switch (def->opt) {
            // Returns at once with no rule, and later arguments are not looked at: "-h --bogus"
            // shows the help, while "--bogus -h" is an error.
            case Opt::Help:
                out.action = CommandLine::Action::Help;
                return out;
            case Opt::Version:
                out.action = CommandLine::Action::Version;
                return out;
            case Opt::Context:
                if (v.empty()) return make_error("option --context needs a context name");
                rule.contexts.push_back(v);
                break;
            case Opt::Namespace:
                if (v.empty()) return make_error("option -n/--namespace needs a namespace name");
                rule.namespaces.push_back(v);
                break;
            case Opt::AllNamespaces:
                out.all_namespaces = true;
                break;
            case Opt::Selector: {
                // Parsed only as a check; the rule carries the selector as text.
                if (auto s = LabelSelector::parse(v); !s)
                    return make_error("bad label selector '{}': {}", v, s.error().to_string());
                rule.label_selector = v;
                break;
            }
            case Opt::Container:
                if (auto r = check_regex(v, "bad container expression"); !r)
                    return std::unexpected(r.error());
                rule.container_regex = v;
                break;
            case Opt::Exclude:
                if (auto r = check_regex(v, "bad exclusion expression"); !r)
                    return std::unexpected(r.error());
                rule.exclude_regex = v;
                break;
            case Opt::States: {
                auto states = parse_states(v);
                if (!states) return make_error("option --container-state: {}", states.error().to_string());
                rule.states = *states;
                break;
            }
            case Opt::Since: {
                auto d = parse_since_seconds(v);
                if (!d) return make_error("option --since: {}", d.error().to_string());
                rule.since = *d;
                since_given = true;
                break;
            }
            case Opt::SinceTime: {
                const auto t = parse_kube_time(v);
                if (!t) return make_error("option --since-time: '{}' is not an RFC 3339 time", v);
                rule.since_time = *t;
                break;
            }
            case Opt::Previous:
                rule.previous = true;
                break;
        }
        any = true;
    }
    // The rule's since alone does not show whether the user set it, so since_given records that.
    if (since_given && rule.since_time)
        return make_error("--since and --since-time cannot be given together");
    if (out.all_namespaces && !rule.namespaces.empty())
        return make_error("-A/--all-namespaces and -n/--namespace cannot be given together");
    if (pod_regex) {
        if (auto r = check_regex(*pod_regex, "bad pod name expression"); !r)
            return std::unexpected(r.error());
        rule.pod_regex = *pod_regex;
    }
    if (any) out.rule = std::move(rule);
    return out;
}

// Works on a copy, so the parsed command line stays as it was typed.
Result<FollowRule> resolve_rule(const CommandLine& cl, const Kubeconfig& kubeconfig) {
    if (!cl.rule) return make_error("no view asked for");
    FollowRule rule = *cl.rule;
    if (rule.contexts.empty()) {
        if (kubeconfig.current_context.empty())
            return make_error("no --context given and the kubeconfig names no current context");
        rule.contexts.push_back(kubeconfig.current_context);
    }
    // Runs after the default is filled in, so a current context that the kubeconfig does not
    // define is reported too.
    for (const auto& c : rule.contexts)
        if (!kubeconfig.context(c)) return make_error("context '{}' is not in the kubeconfig", c);
    // The first context's namespace is used for all the contexts given. With -A the list is left
    // empty.
    if (!cl.all_namespaces && rule.namespaces.empty()) {
        const KubeContextEntry* entry = kubeconfig.context(rule.contexts.front());
        rule.namespaces.push_back(entry && !entry->namespace_.empty() ? entry->namespace_ : "default");
    }
    return rule;
}

// The request's own context holds just the first one; the full list travels inside the rule.
LoadPodsData rule_request(const FollowRule& rule) {
    LoadPodsData request;
    request.since = rule.since;
    request.context = rule.contexts.empty() ? std::string() : rule.contexts.front();
    request.previous = rule.previous;
    request.rule = rule;
    return request;
}

// The defaults named here are plain text. The parser sets since and the states only when their
// options are given, so a changed default must be changed here by hand.
std::string usage_text() {
    return "Usage: varneth [OPTION]... [POD_RE]\n"
           "Read the logs of Kubernetes pods in a window. With options, the window opens following\n"
           "every container of the pods that match, as pods come and go.\n"
           "\n"
           "  --context C              a kubeconfig context; repeat for several (default: the current one)\n"
           "  -n, --namespace NS       a namespace; repeat for several (default: the context's)\n"
           "  -A, --all-namespaces     every namespace\n"
           "  -l, --selector SELECTOR  a label selector, as kubectl's (app=web, tier in (a,b), !canary)\n"
           "  -c, --container RE       only containers whose name matches\n"
           "  -E, --exclude-container RE\n"
           "                           leave out containers whose name matches\n"
           "      --container-state S  running, waiting, terminated or all, joined by commas\n"
           "                           (default: running)\n"
           "      --since DURATION     how far back to start: 30s, 15m, 1h30m, 2d (default: 30m)\n"
           "      --since-time TIME    start at an RFC 3339 time instead\n"
           "  -p, --previous           the logs of the previous container instances, once\n"
           "  -h, --help               show this text and exit\n"
           "      --version            show the version and exit\n"
           "\n"
           "POD_RE is a regular expression that pod names must match.\n"
           "A bad argument ends the program with status 2 before the window opens.\n";
}

std::string version_text() {
    return fmt::format("varneth {}\n", VARNETH_VERSION);
}

}  // namespace varneth
