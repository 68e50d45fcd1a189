#include "views/log_view.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "cluster/kube_svc.h"
#include "core/log.h"
#include "core/time_util.h"
#include "ui/ui_state.h"
#include "ui/util.h"
#include "ui/widgets.h"
#include "views/save_log_data_view.h"
#include "views/timeline_view.h"

namespace varneth {

namespace {

constexpr std::string_view LOG_TARGET = "varneth::views::log_view";
constexpr double NO_DATA_AFTER_SECONDS = 10.0;

void hover_text(const char* text) {
    if (ImGui::IsItemHovered() && ImGui::BeginTooltip()) {
        ui::label(text);
        ImGui::EndTooltip();
    }
}

// A button drawn pressed while `on`; true when clicked.
bool toggle_button(const char* label, bool on) {
    if (on) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
    const bool clicked = ImGui::Button(label);
    if (on) ImGui::PopStyleColor();
    return clicked;
}

int search_field_callback(ImGuiInputTextCallbackData* data) {
    auto* view = static_cast<std::pair<std::string*, bool*>*>(data->UserData);
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        view->first->resize(static_cast<size_t>(data->BufTextLen));
        data->Buf = view->first->data();
    } else if (data->EventFlag == ImGuiInputTextFlags_CallbackAlways && *view->second) {
        data->DeleteChars(0, data->BufTextLen);
        *view->second = false;
    }
    return 0;
}

void spinner(const ImRect& area) {
    const float r = 10.0f;
    const ImVec2 c = area.GetCenter();
    const float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PathArcTo(c, r, t, t + 4.5f, 24);
    dl->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
    ui::report_item("spinner", ImRect(ImVec2(c.x - r, c.y - r), ImVec2(c.x + r, c.y + r)));
    ui::request_repaint_after(1.0 / 30);
}

std::string saved_search_label(const SavedSearch& s) {
    char icon[8] = {};
    ImTextCharToUtf8(icon, static_cast<unsigned>(s.icon));
    return fmt::format("{} {}", icon, s.name);
}

}  // namespace

std::string log_tab_title(const std::vector<PodData>& pods) {
    std::string out;
    for (const PodData& pod : pods) {
        std::vector<std::string_view> parts;
        std::string_view rest = pod.name;
        for (size_t p; (p = rest.find('-')) != std::string_view::npos; rest.remove_prefix(p + 1))
            parts.push_back(rest.substr(0, p));
        parts.push_back(rest);
        std::string short_name;
        if (parts.size() == 1) {
            short_name = pod.name;
        } else {
            for (size_t i = 0; i + 2 < parts.size(); ++i) {
                if (i) short_name += '-';
                short_name += parts[i];
            }
        }
        if (!out.empty()) out += " / ";
        out += fmt::format("{} ({})", short_name, parts.back());
    }
    return out;
}

LogView::LogView(AppCtx& ctx, const LoadPodsData& request) {
    std::vector<SavedSearch> defaults;
    if (ctx.config)
        for (const SavedSearch& s : ctx.config->saved_searches)
            if (s.is_default) defaults.push_back(s);
    init(ctx, request);
    if (ctx.kube_svc) {
        stream = ctx.kube_svc->get_log_stream([] { ui::request_repaint(); }, request.context, request.pods,
                                              defaults, request.previous, request.since);
        findings.search_svc = stream->search_svc;
    }
}

LogView::LogView(AppCtx& ctx, const LoadPodsData& request, std::optional<LogStreamData> s)
    : stream(std::move(s)) {
    init(ctx, request);
    if (stream) findings.search_svc = stream->search_svc;
}

void LogView::init(AppCtx& ctx, const LoadPodsData& request) {
    view_number = ++ctx.next_subscription_id;
    subscription = ctx.subscribe_updates();
    tab_title = log_tab_title(request.pods);
    created_at = ImGui::GetCurrentContext() ? ImGui::GetTime() : 0.0;
}

bool LogView::on_close(AppCtx& ctx) {
    ctx.unsubscribe(subscription.id);
    return ctx.log_view_count >= 2;
}

uint64_t LogView::get_row_count() const {
    return stream && stream->logs ? stream->logs->size() : 0;
}

void LogView::show_column(HiddenColumns& hidden, LogColumn column, bool visible) {
    if (visible)
        hidden.erase(column);
    else
        hidden.insert(column);
}

void LogView::show(const ImRect& area, AppCtx& ctx) {
    const ImGuiIO& io = ImGui::GetIO();
    const bool pointer_over = ui::ui_contains_pointer(area);

    // 1. The wheel over the view stops following.
    if (pointer_over && io.MouseWheel != 0) follow = false;
    // 2. The log view reacts to no bus message.
    (void)subscription.poll();

    // 3. The details window.
    if (stream) {
        const auto lines = stream->logs->read();
        if (!detail_pos_set) {
            const ImVec2 c = area.GetCenter();
            detail_pos = ImRect(ImVec2(c.x - 500, c.y - 200), ImVec2(c.x + 500, c.y + 200));
            detail_pos_set = true;
        }
        if (detail.text) {
            if (ImGui::IsKeyPressed(ImGuiKey_Escape, false)) detail_open = false;
            show_detail_window(detail, detail_open, detail_pos, lines.lines());
        }
    }

    // 4.-6. Findings windows, a search to keep, the show-in-log request of a findings table.
    findings.show_windows_internal(area);
    if (SearchPtr s = std::exchange(findings.add_to_saved, nullptr)) {
        const SearchDisplay d = s->display();
        SavedSearch saved{Uuid::new_v4(), d.name, s->regex, d.color, d.icon, false, false};
        if (ctx.config) ctx.config->saved_searches.push_back(std::move(saved));
        ctx.toasts.add(Toast{Toast::Kind::Info, "Added to saved searches", 3.5, true});
    }
    show_in_log = std::exchange(findings.show_in_log, std::nullopt);

    // 7. Keys, only while the pointer is over the view.
    std::optional<uint64_t> scroll_target;
    uint8_t scroll_mode = LogDataTable::NO_SCROLL;
    bool focus_search = false;
    if (pointer_over) {
        if (io.KeyAlt && ImGui::IsKeyPressed(ImGuiKey_T, false)) show_timeline = !show_timeline;
        if (io.KeyAlt && ImGui::IsKeyPressed(ImGuiKey_X, false)) follow = !follow;
        if (io.KeyAlt && ImGui::IsKeyPressed(ImGuiKey_F, false)) focus_search = true;
        const uint64_t rows = get_row_count();
        auto go = [&](uint64_t row) {
            follow = false;
            scroll_target = row;
            scroll_mode = LogDataTable::SCROLL_TO_ROW;
        };
        if (ImGui::IsKeyPressed(ImGuiKey_PageDown) && last_visible_row + 1 < rows) go(last_visible_row);
        if (ImGui::IsKeyPressed(ImGuiKey_PageUp) && last_visible_row > first_visible_row) {
            const uint64_t d = last_visible_row - first_visible_row;
            go(first_visible_row < d ? 0 : first_visible_row - d);
        }
        if (ImGui::IsKeyPressed(ImGuiKey_DownArrow) && last_visible_row + 1 < rows) go(first_visible_row + 1);
        if (ImGui::IsKeyPressed(ImGuiKey_UpArrow) && first_visible_row > 0) go(first_visible_row - 1);
    }

    // 8.
    if (!stream) {
        ui::label("Please select a pod");
        return;
    }
    {
        // 9. The store stays read-locked for the rest of the frame.
        const auto lines = stream->logs->read();
        if (lines.size() == 0) {
            const ImVec2 p = ImGui::GetCursorScreenPos();
            const ImRect rest(p, area.Max);
            if (std::floor(ImGui::GetTime() - created_at) <= NO_DATA_AFTER_SECONDS)
                spinner(rest);
            else
                ui::centered_label("No data.", rest);
            return;
        }
        // 10.
        if (show_in_log && !show_in_log->open_details) follow = false;
        // 11.
        focus_search_ = focus_search;
        toolbar(ctx);
        // 12.
        if (show_timeline) {
            std::optional<DateTime> clicked;
            {
                std::shared_lock svc_lock(stream->search_svc->mutex());
                const SearchSvc& svc = *stream->search_svc;
                std::vector<timeline_view::TimelineSeries> series;
                for (const SearchPtr& s : svc.searches) {
                    const auto hit = svc.histograms.find(s->id);
                    if (hit == svc.histograms.end()) continue;
                    const SearchDisplay d = s->display();
                    const auto* counts = &hit->second;
                    series.push_back({d.name, d.color, [counts](int64_t m) {
                                          const auto it = counts->find(m);
                                          return it == counts->end() ? 0u : it->second;
                                      }});
                }
                const std::vector<int64_t> minutes(svc.minutes.begin(), svc.minutes.end());
                clicked = timeline_view::show(minutes, series);
            }
            if (clicked) {
                const DateTime minute = timestamp_without_seconds(*clicked);
                const int64_t start = unix_nanos(minute);
                const auto& all = lines.lines();
                // The store is ordered by timestamp: start at the first line of that minute.
                auto it = std::partition_point(all.begin(), all.end(), [&](const LogDataPtr& r) {
                    return timestamp_less(r->timestamp(), start);
                });
                for (;
                     it != all.end() && (*it)->timestamp() && *(*it)->timestamp() < start + 60'000'000'000LL;
                     ++it) {
                    const auto t = (*it)->date_time();
                    if (t && timestamp_without_seconds(*t) == minute) {
                        scroll_target = static_cast<uint64_t>(it - all.begin());
                        scroll_mode = LogDataTable::SCROLL_TO_ROW;
                        follow = false;
                        break;
                    }
                }
            }
        } else {
            ImGui::Separator();
        }
        // 13.
        std::optional<uint64_t> details_request;
        if (show_in_log) {
            const auto& all = lines.lines();
            const auto it = std::find_if(all.begin(), all.end(),
                                         [&](const LogDataPtr& r) { return r->id() == show_in_log->id; });
            if (show_in_log->open_details) {
                if (it != all.end()) details_request = static_cast<uint64_t>(it - all.begin());
            } else if (it != all.end()) {
                scroll_target = static_cast<uint64_t>(it - all.begin());
                scroll_mode = LogDataTable::SCROLL_AND_FLASH;
            } else {
                scroll_target.reset();
                scroll_mode = LogDataTable::NO_SCROLL;
            }
        }
        // 14.
        if (follow_switched_on) {
            follow_switched_on.reset();
            if (!table.stick_to_bottom) table.jump_to_end = true;
            table.stick_to_bottom = true;
        } else {
            if (follow && !last_follow_) table.jump_to_end = true;
            table.stick_to_bottom = follow;
        }
        last_follow_ = follow;
        // 15.
        table.scroll_to_row = scroll_target.value_or(0);
        table.scroll_mode = scroll_mode;
        table.show(fmt::format("log_table_{}", view_number), lines.lines(), hidden_columns);
        // 16.
        first_visible_row = table.first_visible.value_or(0);
        last_visible_row = table.last_visible;
        const auto clicked_row = std::exchange(table.details_row, std::nullopt);
        table.show_in_log.reset();  // the main table's own request is its details row
        if (clicked_row || details_request) {
            detail_open = true;
            detail.row = clicked_row ? clicked_row : details_request;
            set_detail_log_data(detail, lines.lines());
        }
    }

    // 17. With the store's lock released: requests that may wait for room in the worker queue.
    if (auto picked = std::exchange(picked_saved_search_, std::nullopt)) {
        auto s = std::make_shared<Search>(Uuid::new_v4(), picked->query,
                                          SearchDisplay{picked->name, picked->color, picked->icon});
        if (auto r = stream->search_svc->add_search(std::move(s)); !r)
            LOG_ERROR("Failed to add search: {}", r.error().to_string());
    }
    if (auto text = std::exchange(submitted_search_, std::nullopt)) {
        const std::string query = search_mode == SearchMode::CaseInsensitive ? "(?i)" + *text : *text;
        if (auto r = stream->search_svc->search(std::nullopt, *text, query, std::nullopt); !r) {
            LOG_ERROR("Failed to search: {}", r.error().to_string());
        } else if (search_text == *text) {
            search_text.clear();
        }
    }
}

void LogView::toolbar(AppCtx& ctx) {
    ImGui::PushID(static_cast<int>(view_number));
    if (ImGui::Button("\u2699")) ImGui::OpenPopup("columns");
    if (ImGui::BeginPopup("columns")) {
        if (ImGui::Checkbox("Show pod", &show_pod)) show_column(hidden_columns, LogColumn::Pod, show_pod);
        if (ImGui::Checkbox("Show container", &show_container))
            show_column(hidden_columns, LogColumn::Container, show_container);
        if (ImGui::Checkbox("Show timestamp", &show_timestamp))
            show_column(hidden_columns, LogColumn::Timestamp, show_timestamp);
        ImGui::EndPopup();
    }
    ImGui::SameLine();
    if (toggle_button("\U0001F4CA", show_timeline)) show_timeline = !show_timeline;
    hover_text("Toggle timeline view [ALT + T]");
    ImGui::SameLine();
    if (ImGui::Button("\U0001F4BE"))
        SaveLogDataView::save(stream ? stream->logs : nullptr,
                              ExportFields{show_timestamp, show_pod, show_container});
    hover_text("Save log to disk");
    ImGui::SameLine();
    if (toggle_button("\u2B07", follow)) {
        follow = !follow;
        if (follow) follow_switched_on = true;
    }
    hover_text("Follow logs [ALT + X]");
    ImGui::SameLine();
    if (ImGui::Button("\U0001F50E")) ImGui::OpenPopup("saved_searches");
    hover_text("Saved searches");
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(150, FLT_MAX));
    if (ImGui::BeginPopup("saved_searches")) {
        if (ctx.config) {
            for (const SavedSearch& s : ctx.config->saved_searches) {
                ImGui::PushID(&s);
                if (ImGui::Button(saved_search_label(s).c_str())) {
                    picked_saved_search_ = s;
                    ImGui::CloseCurrentPopup();
                }
                ImGui::PopID();
            }
        }
        ImGui::EndPopup();
    }
    ImGui::PopID();

    ImGui::SameLine();
    const std::string field_id = fmt::format("##search_box_{}", view_number);
    std::pair<std::string*, bool*> cb{&search_text, &clear_search_field_};
    ImGui::SetNextItemWidth(200);
    if (std::exchange(focus_search_, false)) ImGui::SetKeyboardFocusHere();
    const bool entered =
        ImGui::InputTextWithHint(field_id.c_str(), "Search", search_text.data(), search_text.capacity() + 1,
                                 ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackAlways |
                                     ImGuiInputTextFlags_EnterReturnsTrue,
                                 search_field_callback, &cb);
    if (ImGui::IsItemActivated()) clear_search_field_ = true;
    if (entered && !search_text.empty()) submitted_search_ = search_text;

    ImGui::PushID(static_cast<int>(view_number));
    ImGui::SameLine();
    if (ImGui::Selectable("Cc", search_mode == SearchMode::CaseInsensitive, 0, ImGui::CalcTextSize("Cc")))
        search_mode = SearchMode::CaseInsensitive;
    hover_text("Search case insensitive");
    ImGui::SameLine();
    if (ImGui::Selectable(".*", search_mode == SearchMode::Regex, 0, ImGui::CalcTextSize(".*")))
        search_mode = SearchMode::Regex;
    hover_text("Regex search");
    ImGui::SameLine();
    const float chips_h = ImGui::GetFrameHeight() + ImGui::GetStyle().ScrollbarSize;
    if (ImGui::BeginChild("chips", ImVec2(ImGui::GetContentRegionAvail().x, chips_h), ImGuiChildFlags_None,
                          ImGuiWindowFlags_HorizontalScrollbar)) {
        findings.show_chips();
    }
    ImGui::EndChild();
    ImGui::PopID();
}

}  // namespace varneth
