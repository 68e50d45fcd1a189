#pragma once
// Label selectors in the syntax of kubectl's -l and the API server's labelSelector:
// requirements joined by commas (all must hold), each one of
//   key            the label exists
//   !key           the label does not exist
//   key=v, key==v  the label exists with value v
//   key!=v         the label is absent or has another value
//   key in (a,b)   the label exists with one of the values
//   key notin (a)  the label is absent or has none of the values
//   key>5, key<5   the label holds an integer greater or smaller
// Keys and values are checked as the API server checks them, and a bad selector fails with the
// server's own text, so the program rejects exactly what the server would refuse.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace varneth {

using Labels = std::vector<std::pair<std::string, std::string>>;

class LabelSelector {
  public:
    enum class Op : uint8_t { Exists, DoesNotExist, Equals, NotEquals, In, NotIn, GreaterThan, LessThan };
    struct Requirement {
        std::string key;
        Op op = Op::Exists;
        std::vector<std::string> values;  // sorted, without repeats
    };

    // The empty selector (blank text) matches every set of labels.
    static Result<LabelSelector> parse(std::string_view text);

    bool matches(const Labels& labels) const;
    bool empty() const { return requirements_.empty(); }
    const std::vector<Requirement>& requirements() const { return requirements_; }
    // The text it was parsed from.
    const std::string& text() const { return text_; }

  private:
    std::string text_;
    std::vector<Requirement> requirements_;
};

}  // namespace varneth
