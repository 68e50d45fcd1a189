#pragma once
// The "Fields" tab of the "Log Details" window: a structured line's fields as an indented tree,
// objects and arrays folding, each field with buttons to copy it and to show it as a column.

#include "views/detail_log_view.h"

namespace varneth {

// Draws the tree of `detail.fields` into the rest of the window. A copy puts the text on the
// clipboard; "Column" sets `detail.add_column` to the field's path.
void show_field_tree(DetailLogView& detail);

}  // namespace varneth
