// Label selectors: the forms the API server accepts, what each matches, and the server's own
// text for the forms it refuses.

#include <gtest/gtest.h>

#include "cluster/label_selector.h"

namespace varneth {
namespace {

// The label sets differ on purpose: replicas has a numeric value for > and <, and example.com/team
// has a prefixed key.
const Labels WEB = {{"app", "web"}, {"tier", "frontend"}, {"replicas", "3"}, {"example.com/team", "a"}};
// canary is present with an empty value, which tells "has the label" apart from "has a value".
const Labels API = {{"app", "api"}, {"tier", "backend"}, {"canary", ""}};
// Without labels, only empty selectors and negative requirements can match.
const Labels BARE = {};

struct MatchCase {
    const char* selector;
    // The expected answer for each of the three label sets, in the order WEB, API, BARE.
    bool web, api, bare;
};

TEST(LabelSelector, AcceptedFormsMatchAsTheServerDoes) {
    // A comma means "and": app,tier needs both labels. Negative forms hold for a missing label, so
    // app notin (web) matches BARE, while positive ones do not, so app in (,web) does not match
    // BARE even though the empty value is in its set. Comparisons are strict: replicas<3 fails for
    // a value of 3.
    const MatchCase cases[] = {
        {"", true, true, true},
        {"   ", true, true, true},
        {"app=web", true, false, false},
        {"app==web", true, false, false},
        {"app = web", true, false, false},
        {"app!=web", false, true, true},  // also true without the label
        {"app in (web,api)", true, true, false},
        {"app in (web, api )", true, true, false},
        {"app notin (web)", false, true, true},
        {"tier in (frontend),app=web", true, false, false},
        {"app,tier", true, true, false},
        {"canary", false, true, false},
        {"!canary", true, false, true},
        {"! canary", true, false, true},
        {"canary=", false, true, false},  // the empty value
        {"canary in ()", false, true, false},
        {"app in (,web)", true, false, false},
        {"replicas>2", true, false, false},
        {"replicas<3", false, false, false},
        {"app>1", false, false, false},  // not a number: no match, no error
        {"example.com/team=a", true, false, false},
        {"in=x", false, false, false},  // keywords are names in a key's place
        {"app in (in,notin)", false, false, false},
        {"app in (web),!canary", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        auto s = LabelSelector::parse(c.selector);
        // Stops the whole test at the first selector that does not parse, since s is dereferenced
        // below; the trace names the selector.
        ASSERT_TRUE(s) << s.error().to_string();
        // One parsed selector is matched against all three sets.
        EXPECT_EQ(s->matches(WEB), c.web);
        EXPECT_EQ(s->matches(API), c.api);
        EXPECT_EQ(s->matches(BARE), c.bare);
    }
}

TEST(LabelSelector, RefusedFormsGiveTheServersText) {
    // Errors at the edge of a requirement, as in =web or app=web x, come without the "unable to
    // parse requirement" prefix; errors inside one carry it. When several checks fail, their texts
    // are joined in square brackets: app>-x is neither an integer nor a valid label value, so it
    // reports both, whereas replicas>-1 passes the integer check and reports only the label one.
    const std::pair<const char*, const char*> cases[] = {
        {"app in web", "unable to parse requirement: found 'web' expected: '('"},
        {"app=web x", "found 'x', expected: ',' or 'end of string'"},
        {"=web", "found '=', expected: !, identifier, or 'end of string'"},
        {"app,", "found '', expected: identifier after ','"},
        {"app,,b", "found ',', expected: identifier after ','"},
        {"!app=web", "found '=', expected: ',' or 'end of string'"},
        {"app in (a b)", "unable to parse requirement: found 'b', expected: ',' or ')'"},
        {"app in (a", "unable to parse requirement: found '', expected: ',' or ')'"},
        {"app in (=)", "unable to parse requirement: found '=', expected: ',', ')' or identifier"},
        {"app ! web", "unable to parse requirement: found '!', expected: in, notin, =, ==, !=, gt, lt"},
        {"app=(x)", "unable to parse requirement: found '(', expected: identifier"},
        {"app>x",
         "unable to parse requirement: values[0]: Invalid value: \"x\": for 'Gt', 'Lt' operators, "
         "the value must be an integer"},
        {"a@b=c",
         "unable to parse requirement: <nil>: Invalid value: \"a@b\": name part must consist of alphanumeric "
         "characters, '-', '_' or '.', and must start and end with an alphanumeric character (e.g. 'MyName', "
         " "
         "or 'my.name',  or '123-abc', regex used for validation is "
         "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')"},
        {"/x", "unable to parse requirement: <nil>: Invalid value: \"/x\": prefix part must be non-empty"},
        {"a/b/c",
         "unable to parse requirement: <nil>: Invalid value: \"a/b/c\": a qualified name must consist"},
        {"Example.com/x",
         "unable to parse requirement: <nil>: Invalid value: \"Example.com/x\": prefix part a "
         "lowercase RFC 1123 subdomain"},
        {"app=-web",
         "unable to parse requirement: values[0][app]: Invalid value: \"-web\": a valid label must be "
         "an empty string"},
        {"app=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "unable to parse requirement: values[0][app]: Invalid value: "
         "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\": must be no more than 63 "
         "characters"},
        // A negative number is no valid label value, so the server refuses it here too.
        {"replicas>-1",
         "unable to parse requirement: values[0][replicas]: Invalid value: \"-1\": a valid label"},
        {"app>-x",
         "unable to parse requirement: [values[0]: Invalid value: \"-x\": for 'Gt', 'Lt' operators, the "
         "value must be an integer, values[0][app]: Invalid value: \"-x\": a valid label"},
    };
    for (const auto& [selector, message] : cases) {
        SCOPED_TRACE(selector);
        auto s = LabelSelector::parse(selector);
        // Has to come before error() is read, which is only valid on a failed parse.
        ASSERT_FALSE(s);
        // The long validation texts are compared by their beginning.
        EXPECT_EQ(s.error().to_string().substr(0, std::string_view(message).size()), message);
    }
}

// Values are kept sorted and without repeats: (b,a,b) becomes a, b. A place left empty before,
// after or between commas counts as the empty string, and so does an empty pair of brackets. That
// is why canary in () matches a canary label with an empty value.
TEST(LabelSelector, ValuesInBracketsAreASetWithEmptyPlaces) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"k in (b,a,b)", {"a", "b"}},    {"k in (,a)", {"", "a"}}, {"k in (a,)", {"", "a"}},
        {"k in (a,,b)", {"", "a", "b"}}, {"k in ()", {""}},
    };
    for (const auto& [selector, values] : cases) {
        SCOPED_TRACE(selector);
        auto s = LabelSelector::parse(selector);
        ASSERT_TRUE(s) << s.error().to_string();
        // Guards the index below. The commas inside the brackets separate values, so each selector
        // here stays a single requirement.
        ASSERT_EQ(s->requirements().size(), 1u);
        // The comparison depends on order, so it checks the sorting as well as the contents.
        EXPECT_EQ(s->requirements()[0].values, values);
    }
}

}  // namespace
}  // namespace varneth
