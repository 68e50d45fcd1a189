#pragma once
// Everything the program remembers between runs.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/color.h"
#include "core/regex.h"
#include "core/result.h"
#include "core/uuid.h"

namespace varneth {

struct SavedSearch {
    Uuid id;
    std::string name;
    Regex query;
    Color32 color;
    char32_t icon = U'\u23FA';
    bool is_default = false;  // persisted as `default`
    bool editing = false;     // run-time only: shown in edit mode by the saved searches view

    bool operator==(const SavedSearch& o) const {
        return id == o.id && name == o.name && query == o.query && color == o.color && icon == o.icon &&
               is_default == o.is_default;
    }
};

enum class VarnethTheme : uint8_t { Dark = 0, Light = 1, Latte = 2, Frappe = 3, Macchiato = 4, Mocha = 5 };

inline constexpr VarnethTheme ALL_THEMES[] = {VarnethTheme::Dark,      VarnethTheme::Light,
                                              VarnethTheme::Latte,     VarnethTheme::Frappe,
                                              VarnethTheme::Macchiato, VarnethTheme::Mocha};

std::string_view theme_name(VarnethTheme theme);
std::optional<VarnethTheme> theme_from_name(std::string_view name);

// How log views show their lines; a new view starts from it and the view's menu changes it.
// Stored under one key whose members an older reader skips as a whole.
struct LogLook {
    std::vector<std::string> field_columns;  // field paths shown as table columns: "msg", "http.status"
    bool message_only = false;               // Content shows a structured line's message, the rest dimmed
    bool source_colors = false;              // a mark in each pod and container's colour on its rows
    bool source_column = false;              // the compact "pod/container" column
    bool local_time = false;                 // time stamps in the local zone instead of UTC
    bool relative_time = false;              // time stamps as the distance from the line above
    bool bookmark_time = false;              // ... or from the nearest bookmarked line above
    bool wrap = false;                       // long lines wrap in the main table
    bool level_marks = false;                // a mark in the colour of each line's level on its rows
    bool fold_traces = false;                // stack traces folded under their first line
    bool timeline_levels = false;            // the timeline's bars per level instead of per search

    bool operator==(const LogLook&) const = default;
};

struct AppConfig {
    std::vector<SavedSearch> saved_searches;
    std::optional<std::string> context;
    std::optional<std::set<std::string>> suppress_version_check;
    VarnethTheme theme = VarnethTheme::Light;
    LogLook log_look;

    bool operator==(const AppConfig&) const = default;
};

inline constexpr std::string_view ERRORS_QUERY = R"(.*\s((?i)error|fatal|failed(?-i))\s.*)";
inline constexpr std::string_view WARNINGS_QUERY = R"(.*\s((?i)warn(?-i))\s.*)";

// "Errors" and "Warnings" with fresh UUIDs, no context, no skipped versions, the Light theme.
AppConfig default_config();

// A saved search left out of a stored configuration.
struct DroppedSearch {
    std::string name;
    std::string reason;
    bool operator==(const DroppedSearch&) const = default;
};

// The persisted text form: compact, members in order, no type names.
std::string write_config(const AppConfig& config);
// Rejects the whole text on a missing required member, a duplicate member, a malformed value,
// UUID or colour, or a query that does not compile. Unknown keys are skipped. With `dropped`, a
// saved search whose query does not compile (a query once accepted may not be by another version
// of the expression engine) is left out and listed there instead.
Result<AppConfig> read_config(std::string_view text, std::vector<DroppedSearch>* dropped = nullptr);

// The three-way merge of two instances' changes to the configuration since `base`, what one of
// them last loaded or saved (none when that could not be read). Settings: ours where we changed
// them, else theirs. Saved searches by id: added, removed and edited as either side did; a search
// that both edited is ours, one that one side removed and the other edited is kept as edited.
// The order is ours when we reordered, else theirs, followed by the other side's searches that
// it does not hold.
AppConfig merge_config(const AppConfig* base, const AppConfig& ours, const AppConfig& theirs);

}  // namespace varneth
