#pragma once
// The context picker at the top of the context view: reads the kubeconfig's context names once,
// makes the first choice (the stored context, else the first one) and lets the user pick another.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "views/app_ctx.h"

namespace varneth {

// The context names: not read yet, read (possibly none), or failed with the notice to show.
struct ContextsNotRead {};
struct ContextsFailed {
    std::string message;  // "Error: ..."
};
using ContextList = std::variant<ContextsNotRead, std::vector<std::string>, ContextsFailed>;

// The context names of the kubeconfig files, in file order. Unlike a merge, which skips missing
// files, no file at all is an error: there is nothing to pick from.
Result<std::vector<std::string>> read_kube_contexts(const std::vector<std::filesystem::path>& paths);
// The same for the files kubectl would read.
Result<std::vector<std::string>> read_kube_contexts();

// One frame of the picker. Reads the contexts on the first call (drawing nothing else then),
// shows a failed read as a 10-second notice once, makes the first choice and handles the user's.
void show_cluster_selector(AppCtx& ctx, ContextList& contexts, std::optional<std::string>& selected_context);

}  // namespace varneth
