#pragma once
// The saved searches of the configuration: filter, edit (colour and name), flag as default,
// delete. Edits the shared configuration in place; has no subscription and publishes nothing.

#include <string>
#include <vector>

#include "config/app_config.h"
#include "views/app_view.h"
#include "views/selection_widgets.h"

namespace varneth {

// The search's icon in its own colour, then, 2 points further, its name in `text_color`.
std::vector<views::TextRun> text_for_saved_search(const SavedSearch& search, ImU32 text_color,
                                                  float font_size);

// A configuration colour (premultiplied alpha) as ImGui draws it (straight alpha), and back.
ImVec4 color_to_straight(Color32 color);
Color32 color_from_straight(const ImVec4& color);

class SavedSearchesView final : public AppView {
  public:
    ViewType view_type() const override { return ViewType::SavedSearches; }
    void show(const ImRect& area, AppCtx& ctx) override;
    std::string title() const override { return "Saved searches"; }

    std::string filter;
};

}  // namespace varneth
