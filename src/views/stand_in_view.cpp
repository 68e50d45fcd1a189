/*
 * Polls its subscription once per frame, counts the frames, draws at most a centred label, and
 * gives the subscription back on closing.
 */
#include "views/stand_in_view.h"

#include "ui/widgets.h"

namespace varneth {

StandInView::StandInView(ViewType type, std::string title, AppCtx* ctx, std::string label)
    : type_(type), title_(std::move(title)), label_(std::move(label)) {
    // Without `ctx` the subscription stays empty, and both polling and unsubscribing are skipped.
    if (ctx) subscription_ = ctx->subscribe_updates();
}

void StandInView::show(const ImRect& area, AppCtx&) {
    ++shown_frames_;
    if (subscription_) (void)subscription_->poll();  // one message per frame, as every view
    if (!label_.empty()) ui::centered_label(label_, area);
}

bool StandInView::on_close(AppCtx& ctx) {
    if (subscription_) ctx.unsubscribe(subscription_->id);
    if (type_ == ViewType::Log) return ctx.log_view_count >= 2;
    return true;
}

}  // namespace varneth
