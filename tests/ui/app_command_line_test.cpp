// The command line: which view each set of arguments opens, and the error each bad one gives.

#include <gtest/gtest.h>

#include "app/command_line.h"
#include "cluster/follow_rule.h"
#include "cluster/pod_info.h"

namespace varneth {
namespace {

// Taking a vector lets each test write its arguments as a braced list. The views point at string
// literals, so they stay valid after the call.
Result<CommandLine> parse(std::vector<std::string_view> args) {
    return parse_command_line(args);
}

// The three contexts differ in their namespace because resolve_rule falls back on it. With no -n,
// dev gives "team-a", while prod's empty namespace gives "default". With no --context, the current
// context, dev, is followed.
Kubeconfig kubeconfig() {
    Kubeconfig k;
    k.current_context = "dev";
    k.contexts = {{"dev", KubeContextEntry{"c", "u", "team-a"}},
                  {"prod", KubeContextEntry{"c", "u", ""}},
                  {"staging", KubeContextEntry{"c", "u", "shop"}}};
    return k;
}

// One row of arguments and the rule expected from them. Rows are filled by position, so a row that
// changes a late field must spell out those before it: the -p row writes the states, 1800 and
// nullopt just to reach previous. A new field belongs at the end, with a default.
struct ViewCase {
    std::vector<std::string_view> args;
    // What the opened view follows, as its tab names it, and the parts the title leaves out.
    const char* title;
    // In the order given on the command line; the first is also the context of the opening
    // request, so the list may not be empty.
    std::vector<std::string> contexts;
    // Empty means all namespaces, as in the -A rows.
    std::vector<std::string> namespaces;
    uint8_t states = STATE_RUNNING;
    // Seconds, half an hour when --since is absent. It keeps this value even when --since-time is
    // given, so that row expects both fields to be set.
    int64_t since = 1800;
    std::optional<int64_t> since_time;
    bool previous = false;
    std::string container_regex;
    std::string exclude_regex;
};

// Each row goes through two stages: parsing, which sees only the arguments, and resolve_rule,
// which fills the gaps from the kubeconfig. Repeated options add up in order: "-n shop -nweb
// --namespace=db" yields shop, web, db. After "--" an argument such as "-weird-" is a pod name
// expression, not an option.
TEST(CommandLine, EachArgumentSetOpensItsView) {
    const ViewCase cases[] = {
        {{"checkout-.*"}, "Follow checkout-.* in team-a", {"dev"}, {"team-a"}},
        {{"-l", "app=web"}, "Follow [app=web] in team-a", {"dev"}, {"team-a"}},
        {{"--selector=tier in (web,api)", "-A"}, "Follow [tier in (web,api)] in all namespaces", {"dev"}, {}},
        {{"--context", "prod"}, "Follow every pod in default", {"prod"}, {"default"}},
        {{"--context=prod", "--context", "staging", "-n", "shop", "-nweb", "--namespace=db"},
         "Follow every pod in shop, web, db on prod, staging",
         {"prod", "staging"},
         {"shop", "web", "db"}},
        {{"-A", "-c", "^app$", "-E", "istio|envoy", "api"},
         "Follow api / ^app$ in all namespaces",
         {"dev"},
         {},
         STATE_RUNNING,
         1800,
         std::nullopt,
         false,
         "^app$",
         "istio|envoy"},
        {{"--since", "1h30m", "web"}, "Follow web in team-a", {"dev"}, {"team-a"}, STATE_RUNNING, 5400},
        {{"--since=2d"}, "Follow every pod in team-a", {"dev"}, {"team-a"}, STATE_RUNNING, 172800},
        {{"--since-time", "2026-03-01T10:00:00Z"},
         "Follow every pod in team-a",
         {"dev"},
         {"team-a"},
         STATE_RUNNING,
         1800,
         parse_kube_time("2026-03-01T10:00:00Z")},
        {{"-p", "db"},
         "Follow db in team-a (previous)",
         {"dev"},
         {"team-a"},
         STATE_RUNNING,
         1800,
         std::nullopt,
         true},
        {{"--container-state", "running,terminated"},
         "Follow every pod in team-a",
         {"dev"},
         {"team-a"},
         STATE_RUNNING | STATE_TERMINATED},
        {{"--container-state=all", "--", "-weird-"},
         "Follow -weird- in team-a",
         {"dev"},
         {"team-a"},
         STATE_ALL},
    };
    for (const ViewCase& c : cases) {
        // Names the row in a failure message. The assertions below are fatal, so the first row
        // that does not parse or resolve ends the whole test.
        std::string joined;
        for (auto a : c.args)
            joined += std::string(a) + " ";
        SCOPED_TRACE(joined);
        auto cl = parse(c.args);
        ASSERT_TRUE(cl) << cl.error().to_string();
        ASSERT_EQ(cl->action, CommandLine::Action::Run);
        ASSERT_TRUE(cl->rule);
        auto rule = resolve_rule(*cl, kubeconfig());
        ASSERT_TRUE(rule) << rule.error().to_string();
        EXPECT_EQ(rule_title(*rule), c.title);
        EXPECT_EQ(rule->contexts, c.contexts);
        EXPECT_EQ(rule->namespaces, c.namespaces);
        EXPECT_EQ(rule->states, c.states);
        EXPECT_EQ(rule->since, c.since);
        EXPECT_EQ(rule->since_time, c.since_time);
        EXPECT_EQ(rule->previous, c.previous);
        EXPECT_EQ(rule->container_regex, c.container_regex);
        EXPECT_EQ(rule->exclude_regex, c.exclude_regex);
        // The request the window opens with.
        const LoadPodsData request = rule_request(*rule);
        EXPECT_EQ(request.context, c.contexts.front());
        // The request names one context only; the whole rule travels with it, so the other
        // contexts and the filters are not lost.
        EXPECT_EQ(request.rule, *rule);
        EXPECT_TRUE(CompiledRule::compile(*rule));
    }
}

// No rule at all, rather than a rule with empty fields, tells the caller that no view was asked
// for.
TEST(CommandLine, WithoutArgumentsTheWindowOpensAsAlways) {
    auto cl = parse({});
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->action, CommandLine::Action::Run);
    EXPECT_FALSE(cl->rule);
}

TEST(CommandLine, HelpAndVersion) {
    // Only the first set names its type; the loop deduces the element type from it and the other
    // braces convert to that. The last set shows that --help wins even after a valid selector.
    for (auto args : {std::vector<std::string_view>{"--help"}, {"-h"}, {"-l", "app=x", "--help"}}) {
        auto cl = parse(args);
        ASSERT_TRUE(cl);
        EXPECT_EQ(cl->action, CommandLine::Action::Help);
    }
    auto v = parse({"--version"});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->action, CommandLine::Action::Version);
    EXPECT_EQ(version_text(), std::string("varneth ") + VARNETH_VERSION + "\n");
    EXPECT_NE(usage_text().find("--since-time"), std::string::npos);
}

// Messages are compared as prefixes, so the rows for bad expressions can stop at "expression: "
// and leave the rest open. Two rows show how arguments are split: "-Ax" is refused as a whole, as
// -A takes no value, and "-5m" after --since is read as its value, not as an option.
TEST(CommandLine, BadArgumentsGiveAClearError) {
    const std::pair<std::vector<std::string_view>, const char*> cases[] = {
        {{"--colour"}, "unknown option '--colour'"},
        {{"-x"}, "unknown option '-x'"},
        {{"-n"}, "option -n/--namespace needs a value"},
        {{"--context"}, "option --context needs a value"},
        {{"--context="}, "option --context needs a context name"},
        {{"-A", "-n", "shop"}, "-A/--all-namespaces and -n/--namespace cannot be given together"},
        {{"-Ax"}, "unknown option '-Ax'"},
        {{"--previous=yes"}, "option '--previous' takes no value"},
        {{"-l", "app in web"},
         "bad label selector 'app in web': unable to parse requirement: found 'web' expected: '('"},
        {{"-c", "("}, "bad container expression: "},
        {{"-E", "[z-a]"}, "bad exclusion expression: "},
        {{"("}, "bad pod name expression: "},
        {{"web", "api"}, "only one pod name expression may be given, not also 'api'"},
        {{"--since", "10"}, "option --since: '10' is not a duration"},
        {{"--since", "1x"}, "option --since: '1x' is not a duration"},
        {{"--since", "0s"}, "option --since: the duration '0s' must be more than zero"},
        {{"--since", "-5m"}, "option --since: '-5m' is not a duration"},
        {{"--since-time", "yesterday"}, "option --since-time: 'yesterday' is not an RFC 3339 time"},
        {{"--since", "1h", "--since-time", "2026-01-01T00:00:00Z"},
         "--since and --since-time cannot be given together"},
        {{"--container-state", "sleeping"}, "option --container-state: unknown container state 'sleeping'"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        auto cl = parse(args);
        ASSERT_FALSE(cl);
        EXPECT_TRUE(cl.error().to_string().starts_with(message)) << cl.error().to_string();
    }
}

// An unknown context passes the parser, which has no kubeconfig to compare it with, and fails only
// in resolve_rule. The same holds when neither the arguments nor the kubeconfig name a context.
TEST(CommandLine, TheKubeconfigMustKnowTheContexts) {
    auto cl = parse({"--context", "qa"});
    ASSERT_TRUE(cl);
    auto r = resolve_rule(*cl, kubeconfig());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "context 'qa' is not in the kubeconfig");
    Kubeconfig none = kubeconfig();
    none.current_context.clear();
    auto no_current = resolve_rule(*parse({"web"}), none);
    ASSERT_FALSE(no_current);
    EXPECT_EQ(no_current.error().to_string(),
              "no --context given and the kubeconfig names no current context");
}

// The parts of a duration are added: "1h30m" is 3600 + 1800 = 5400 and "2d" is 2 * 86400 = 172800.
TEST(CommandLine, Durations) {
    const std::pair<const char*, int64_t> good[] = {
        {"45s", 45}, {"90m", 5400}, {"1h30m", 5400}, {"2d", 172800}, {"1h1s", 3601}};
    for (const auto& [text, secs] : good) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_since_seconds(text), secs);
    }
    // Every number needs a unit and every unit a number; fractions, spaces and weeks are refused.
    // The twenty-digit count of hours does not fit in 64 bits and must be refused too, not wrapped
    // round.
    for (const char* bad : {"", "h", "1", "1.5h", "1h 30m", "99999999999999999999h", "3w"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_since_seconds(bad));
    }
}

}  // namespace
}  // namespace varneth
