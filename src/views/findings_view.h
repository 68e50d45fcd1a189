#pragma once
// The findings of a log view's searches: one chip per search in the toolbar and one window per
// search listing the lines it matched, where the search can be renamed, recoloured, re-queried,
// removed or kept as a saved search.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <imgui.h>
#include <imgui_internal.h>

#include "logs/log_model.h"
#include "views/components/log_data_table.h"

namespace varneth {

struct WndState {
    std::string window_id;
    std::string name_text;
    std::string query_text;
    std::string applied_query;
    std::string query_error;  // why the last query was refused; shown on the field
    Color32 color_value;
    bool window_open = false;
    bool to_front = false;  // opened by a click: comes to the front with the keyboard focus
};

struct FindingsView {
    Uuid selected_search{};  // nil: no chip selected
    std::optional<HiddenColumns> hidden_columns =
        HiddenColumns{LogColumn::Pod, LogColumn::Container, LogColumn::Timestamp};
    std::unordered_map<Uuid, WndState, UuidHash> windows;
    std::shared_ptr<LogModel> model;  // where the edits go
    SearchPtr add_to_saved;
    std::optional<ShowInLog> show_in_log;
    // The searches whose lines the main table hides: a chip's right-click menu switches its own
    // (and shows it dimmed while hidden); none: no such menu.
    std::set<Uuid>* hidden_searches = nullptr;

    // Draws every search's window (centred on `area` at first) from this frame's view of the
    // model; the edits made in them go to the model as commands.
    void show_windows(const LogModel::ReadView& data, const ImRect& area);
    // The chips, inside the toolbar's scroll area.
    void show_chips(const LogModel::ReadView& data);

  private:
    void show_window_controls(const Search& search, const SearchDisplay& d, WndState& w);
};

}  // namespace varneth
