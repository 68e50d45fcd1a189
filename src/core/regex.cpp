#include "core/regex.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace varneth {

namespace {

// The required literals of an expression, looked for in a line's lowered text in one pass: the
// first and last byte of each are broadcast once, when the expression is compiled, and each
// sixteen bytes of the line are loaded once for all of them.
// clang-tidy 16 names the implicit members of the vector arrays below with reserved identifiers
// and reports them at the class.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
class LiteralFilter {
  public:
    LiteralFilter() = default;
    explicit LiteralFilter(const std::vector<std::string>& literals);
    bool empty() const { return count_ == 0; }
    // Whether one of the literals occurs in `lowered`.
    bool any_in(std::string_view lowered) const;

  private:
    static constexpr size_t MAX = 8;
    std::string literals_[MAX];
    size_t count_ = 0;
    size_t shortest_ = 0;
    size_t longest_ = 0;
#if defined(__SSE2__)
    __m128i first_[MAX];
    __m128i last_[MAX];
#endif
};

}  // namespace

struct Regex::Compiled {
    Compiled(std::string_view pattern, const RE2::Options& options)
        : re(re2::StringPiece(pattern.data(), pattern.size()), options) {}
    re2::RE2 re;
    std::vector<std::string> literals;
    LiteralFilter filter;  // the literals above, when there are few enough
    BlockPlan plan;
    std::unique_ptr<re2::RE2> multiline;
};

namespace {

// More literals than this cost more to look for than the automaton costs to run.
constexpr size_t MAX_LITERALS = 8;
// Above this many prefilter atoms the analysis below is not worth its time.
constexpr size_t MAX_ATOMS = 256;
// A shorter text shared by many literals is too common to be worth looking for.
constexpr size_t MIN_COMMON_LITERAL = 3;

bool is_space_or_control(unsigned char c) {
    return c <= 0x20 || c == 0x7f;
}

// Lower-case literals of which every ASCII text the expression matches contains one, or none.
//
// RE2's prefilter turns the expression into an and/or formula over lower-case atoms that holds
// for the lowered text of every match. The formula is monotone, so a set S of atoms is a valid
// "one of these must appear" set exactly when the formula is false with every atom outside S
// present. Starting from all atoms, drop the short ones first while that stays true: what is left
// is a small set of the longest atoms. Any substring of a required atom is also required, so
// surrounding blanks are trimmed (" fatal" and "\tfatal" both become "fatal").
std::vector<std::string> derive_literals(std::string_view pattern, const RE2::Options& options) {
    re2::FilteredRE2 filter(1);
    int id = 0;
    if (filter.Add(re2::StringPiece(pattern.data(), pattern.size()), options, &id) != RE2::NoError) return {};
    std::vector<std::string> atoms;
    filter.Compile(&atoms);
    if (atoms.empty() || atoms.size() > MAX_ATOMS) return {};

    std::vector<bool> present(atoms.size(), false);
    std::vector<int> found;
    std::vector<int> potentials;
    auto formula_holds = [&] {
        found.clear();
        for (size_t i = 0; i < atoms.size(); ++i)
            if (present[i]) found.push_back(static_cast<int>(i));
        filter.AllPotentials(found, &potentials);
        return !potentials.empty();
    };
    if (formula_holds()) return {};  // the expression can match without any atom

    std::vector<size_t> order(atoms.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return atoms[a].size() < atoms[b].size(); });
    for (size_t i : order) {
        present[i] = true;
        if (formula_holds()) present[i] = false;  // needed in the set
    }

    std::vector<std::string> literals;
    for (size_t i = 0; i < atoms.size(); ++i) {
        if (present[i]) continue;
        std::string_view a = atoms[i];
        while (!a.empty() && is_space_or_control(static_cast<unsigned char>(a.front())))
            a.remove_prefix(1);
        while (!a.empty() && is_space_or_control(static_cast<unsigned char>(a.back())))
            a.remove_suffix(1);
        if (a.empty()) return {};  // a blank alone: no filter worth having
        literals.emplace_back(a);
    }
    // A literal that contains another one adds nothing to "one of these".
    std::sort(literals.begin(), literals.end(), [](const std::string& a, const std::string& b) {
        return a.size() < b.size() || (a.size() == b.size() && a < b);
    });
    std::vector<std::string> kept;
    for (auto& l : literals) {
        const bool covered = std::any_of(
            kept.begin(), kept.end(), [&](const std::string& k) { return l.find(k) != std::string::npos; });
        if (!covered) kept.push_back(std::move(l));
    }
    if (kept.size() <= MAX_LITERALS) return kept;
    // Too many to look for one by one (a class after a word: "4711[0-9]"): the longest text that
    // all of them contain is required as well.
    const std::string& shortest = kept.front();
    for (size_t len = shortest.size(); len >= MIN_COMMON_LITERAL; --len) {
        for (size_t at = 0; at + len <= shortest.size(); ++at) {
            const std::string_view part(shortest.data() + at, len);
            const bool in_all = std::all_of(kept.begin(), kept.end(), [&](const std::string& k) {
                return k.find(part) != std::string::npos;
            });
            if (in_all) return {std::string(part)};
        }
    }
    return {};
}

LiteralFilter::LiteralFilter(const std::vector<std::string>& literals) {
    if (literals.empty() || literals.size() > MAX) return;
    shortest_ = SIZE_MAX;
    for (const std::string& l : literals) {
        if (l.empty()) {  // found in every text: no filter
            count_ = 0;
            return;
        }
        literals_[count_] = l;
#if defined(__SSE2__)
        first_[count_] = _mm_set1_epi8(l.front());
        last_[count_] = _mm_set1_epi8(l.back());
#endif
        shortest_ = std::min(shortest_, l.size());
        longest_ = std::max(longest_, l.size());
        ++count_;
    }
}

bool LiteralFilter::any_in(std::string_view lowered) const {
    if (lowered.size() < shortest_) return false;
    const char* h = lowered.data();
    const size_t size = lowered.size();
    const auto found_at = [&](size_t at, size_t i) {
        const std::string& l = literals_[i];
        return at + l.size() <= size && h[at + l.size() - 1] == l.back() &&
               std::memcmp(h + at, l.data(), l.size()) == 0;
    };
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen starts at a time, as long as the longest literal's last byte is in the text.
    for (; i + longest_ - 1 + 16 <= size; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
        for (size_t k = 0; k < count_; ++k) {
            const __m128i b =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + literals_[k].size() - 1));
            auto mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first_[k]), _mm_cmpeq_epi8(b, last_[k]))));
            while (mask != 0) {
                if (found_at(i + static_cast<size_t>(__builtin_ctz(mask)), k)) return true;
                mask &= mask - 1;
            }
        }
    }
#endif
    for (; i + shortest_ <= size; ++i)
        for (size_t k = 0; k < count_; ++k)
            if (h[i] == literals_[k].front() && found_at(i, k)) return true;
    return false;
}

// Copies `n` bytes with A-Z lowered; false when a byte outside ASCII was seen.
bool lower_ascii(const char* in, char* out, size_t n) {
    size_t i = 0;
    unsigned char high = 0;
#if defined(__SSE2__)
    __m128i any_high = _mm_setzero_si128();
    const __m128i before_a = _mm_set1_epi8('A' - 1);
    const __m128i after_z = _mm_set1_epi8('Z' + 1);
    const __m128i bit = _mm_set1_epi8(0x20);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        any_high = _mm_or_si128(any_high, v);
        // Signed compares: bytes from 0x80 up are negative and so never taken for letters.
        const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, before_a), _mm_cmplt_epi8(v, after_z));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(v, _mm_and_si128(upper, bit)));
    }
    if (_mm_movemask_epi8(any_high) != 0) return false;
#endif
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        high |= c;
        out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return high < 0x80;
}

bool is_upper(unsigned char c) {
    return c >= 'A' && c <= 'Z';
}

char fold_byte(char c) {
    return is_upper(static_cast<unsigned char>(c)) ? static_cast<char>(c + 32) : c;
}

// The plan for an expression that is nothing but literal words, one of which a line must hold:
// "refused", "(?i)TIMEOUT|refused", "(?i)(error|timeout)", "(?:a|b)". ASCII words only, so the
// folding of other characters (the Kelvin sign folds to k) stays RE2's.
std::optional<BlockPlan> literal_plan(std::string_view p) {
    BlockPlan plan;
    plan.kind = BlockPlan::Kind::Literals;
    if (p.starts_with("(?i)")) {
        plan.fold_case = true;
        p.remove_prefix(4);
    }
    if (p.starts_with("(?:") && p.ends_with(")")) {
        p = p.substr(3, p.size() - 4);
    } else if (p.starts_with("(") && !p.starts_with("(?") && p.ends_with(")")) {
        p = p.substr(1, p.size() - 2);
    }
    static constexpr std::string_view META = "\\.+*?()[]{}^$|";
    std::string word;
    for (size_t i = 0; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '|') {
            if (word.empty()) return std::nullopt;  // an empty choice matches every line
            plan.literals.push_back(std::move(word));
            word.clear();
            continue;
        }
        const auto c = static_cast<unsigned char>(p[i]);
        if (c >= 0x80 || c < 0x20 || META.find(static_cast<char>(c)) != std::string_view::npos)
            return std::nullopt;
        word += plan.fold_case ? fold_byte(static_cast<char>(c)) : static_cast<char>(c);
    }
    if (plan.literals.empty() || plan.literals.size() > LiteralSet::MAX) return std::nullopt;
    return plan;
}

// Whether the expression means the same on a line as in multi-line mode within that line: no
// \A or \z (start and end of the whole text), no flag group that turns multi-line mode off.
bool multiline_safe(std::string_view p) {
    if (p.find("\\A") != std::string_view::npos || p.find("\\z") != std::string_view::npos) return false;
    for (size_t at = p.find("(?"); at != std::string_view::npos; at = p.find("(?", at + 2)) {
        bool negated = false;
        for (size_t i = at + 2; i < p.size() && p[i] != ':' && p[i] != ')'; ++i) {
            if (p[i] == '-') negated = true;
            if (p[i] == 'm' && negated) return false;
        }
    }
    return true;
}

#if defined(__x86_64__)
__m128i fold16(__m128i v) {
    // Signed compares: bytes from 0x80 up are negative and so never taken for letters.
    const __m128i upper =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
    return _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
}
#endif

}  // namespace

// ---- LiteralSet ----

LiteralSet::LiteralSet(std::vector<std::string> literals, bool fold)
    : literals_(std::move(literals)), fold_(fold) {
    if (literals_.size() > MAX) literals_.resize(MAX);
    std::erase_if(literals_, [](const std::string& l) { return l.empty(); });
    shortest_ = SIZE_MAX;
    for (const auto& l : literals_)
        shortest_ = std::min(shortest_, l.size());
}

bool LiteralSet::matches_at(const char* p, size_t left, size_t i) const {
    const std::string& l = literals_[i];
    if (l.size() > left) return false;
    if (!fold_) return std::memcmp(p, l.data(), l.size()) == 0;
    for (size_t j = 0; j < l.size(); ++j)
        if (fold_byte(p[j]) != l[j]) return false;
    return true;
}

namespace {

#if defined(__x86_64__)
// Sixteen starting places at a time: candidates have the first and the last byte of one of the
// literals in place (A-Z folded when asked); only those are compared in full. {true, place}
// when found, else {false, where to go on one place at a time}.
template <class Exact>
std::pair<bool, size_t> find_sse2(const Exact& exact, const std::vector<std::string>& lits, bool fold,
                                  std::string_view text, size_t from, size_t longest) {
    __m128i first[LiteralSet::MAX], last[LiteralSet::MAX];
    for (size_t i = 0; i < lits.size(); ++i) {
        first[i] = _mm_set1_epi8(lits[i].front());
        last[i] = _mm_set1_epi8(lits[i].back());
    }
    const char* t = text.data();
    size_t p = from;
    while (p + longest - 1 + 16 <= text.size()) {
        __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + p));
        if (fold) v0 = fold16(v0);
        unsigned mask = 0;
        for (size_t i = 0; i < lits.size(); ++i) {
            __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + p + lits[i].size() - 1));
            if (fold) v1 = fold16(v1);
            mask |= static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(v0, first[i]), _mm_cmpeq_epi8(v1, last[i]))));
        }
        while (mask != 0) {
            const size_t at = p + static_cast<size_t>(__builtin_ctz(mask));
            for (size_t i = 0; i < lits.size(); ++i)
                if (exact(t + at, text.size() - at, i)) return {true, at};
            mask &= mask - 1;
        }
        p += 16;
    }
    return {false, p};
}
#endif

}  // namespace

size_t LiteralSet::find(std::string_view text, size_t from) const {
    if (literals_.empty() || from >= text.size() || text.size() - from < shortest_)
        return std::string_view::npos;
    size_t longest = 0;
    for (const auto& l : literals_)
        longest = std::max(longest, l.size());
    size_t p = from;
#if defined(__x86_64__)
    auto exact = [this](const char* at, size_t left, size_t i) { return matches_at(at, left, i); };
    const auto [found, at] = find_sse2(exact, literals_, fold_, text, from, longest);
    if (found) return at;
    p = at;
#endif
    for (; p + shortest_ <= text.size(); ++p)
        for (size_t i = 0; i < literals_.size(); ++i)
            if (matches_at(text.data() + p, text.size() - p, i)) return p;
    return std::string_view::npos;
}

namespace {}  // namespace

const std::string_view* MatchText::lowered_ascii() {
    if (state_ == State::Unknown) {
        if (buffer_.size() < text_.size()) buffer_.resize(std::max(text_.size(), 2 * buffer_.size()));
        const bool ascii = lower_ascii(text_.data(), buffer_.data(), text_.size());
        lowered_ = std::string_view(buffer_.data(), text_.size());
        state_ = ascii ? State::Ascii : State::NotAscii;
    }
    return state_ == State::Ascii ? &lowered_ : nullptr;
}

Result<Regex> Regex::compile(std::string_view pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingUTF8);
    auto compiled = std::make_shared<Compiled>(pattern, options);
    if (!compiled->re.ok()) return make_error("regex parse error: {}", compiled->re.error());
    compiled->literals = derive_literals(pattern, options);
    compiled->filter = LiteralFilter(compiled->literals);
    if (auto plan = literal_plan(pattern)) {
        compiled->plan = std::move(*plan);
    } else if (!compiled->literals.empty() && compiled->literals.size() <= LiteralSet::MAX) {
        compiled->plan.kind = BlockPlan::Kind::Prefilter;
        compiled->plan.fold_case = true;
        compiled->plan.literals = compiled->literals;
    } else if (multiline_safe(pattern)) {
        RE2::Options multi = options;
        multi.set_never_nl(true);
        const std::string text = "(?m)" + std::string(pattern);
        auto re = std::make_unique<re2::RE2>(re2::StringPiece(text.data(), text.size()), multi);
        if (re->ok()) {
            compiled->plan.kind = BlockPlan::Kind::Multiline;
            compiled->multiline = std::move(re);
        }
    }
    Regex r;
    r.source_ = std::string(pattern);
    r.compiled_ = std::move(compiled);
    return r;
}

const re2::RE2* Regex::get() const {
    return compiled_ ? &compiled_->re : nullptr;
}

const BlockPlan& Regex::block_plan() const {
    static const BlockPlan PER_LINE;
    return compiled_ ? compiled_->plan : PER_LINE;
}

const re2::RE2* Regex::multiline() const {
    return compiled_ ? compiled_->multiline.get() : nullptr;
}

const std::vector<std::string>& Regex::required_literals() const {
    static const std::vector<std::string> NONE;
    return compiled_ ? compiled_->literals : NONE;
}

bool Regex::is_match(std::string_view text) const {
    // One buffer per thread, so a single match allocates nothing after the first.
    thread_local MatchText scratch;
    scratch.reset(text);
    return is_match(scratch);
}

bool Regex::is_match(MatchText& text) const {
    if (!compiled_) return false;
    if (!compiled_->filter.empty()) {
        if (const std::string_view* lowered = text.lowered_ascii())
            if (!compiled_->filter.any_in(*lowered)) return false;
    }
    const std::string_view t = text.text();
    return re2::RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), compiled_->re);
}

}  // namespace varneth
