#pragma once
// A hyperlink: text in the theme's link colour, underlined while hovered, with a pointing hand.

#include <string_view>

namespace varneth::ui {

// True in the frame the link was clicked.
bool hyperlink(std::string_view text);

}  // namespace varneth::ui
