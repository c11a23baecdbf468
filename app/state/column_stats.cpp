/*
 * Starts the statistics job for one column and collects its outcome frame by frame. The start
 * gives the document a new panel holding the column and the job's handle. The poller then drains
 * that job's channel, moves the statistics into the panel or the failure text into job_error, and
 * drops the handle once the job has ended.
 */
#include "app/state/column_stats.h"

#include "app/state/job_poll.h"

namespace ostrany {

void start_column_stats(ViewerApp& app, size_t column) {
    if (!app.document)
        return;
    Document& document = *app.document;
    const auto* ready = std::get_if<IndexState::Ready>(&document.index.value);
    // The job reads through the finished index; while only the preview exists, the request does
    // nothing.
    if (ready == nullptr)
        return;
    const uint64_t first_row = document.has_header && document.view_mode == ViewMode::Table ? 1 : 0;
    CancelFlag cancel;
    Receiver<StatsEvent> receiver =
        spawn_column_stats(document.file, ready->index, document.separator, column, first_row,
                           document.latin1, cancel);
    // A panel open before goes with its job, which runs to its end unobserved.
    document.stats_panel =
        StatsPanel{column, std::nullopt, JobHandle<StatsEvent>{std::move(receiver), cancel}};
    document.job_error.reset();
}

bool poll_column_stats(Document& document) {
    if (!document.stats_panel || !document.stats_panel->job)
        return false;
    StatsPanel& panel = *document.stats_panel;
    const PollResult result = drain_messages(panel.job->receiver, [&](StatsEvent& message) {
        if (auto* done = std::get_if<StatsEvent::Done>(&message.value)) {
            panel.result = std::move(done->stats);
            return true;
        }
        if (auto* failed = std::get_if<StatsEvent::Failed>(&message.value)) {
            document.job_error = std::move(failed->message);
            return true;
        }
        return std::holds_alternative<StatsEvent::Cancelled>(message.value);  // not Progress
    });
    if (result == PollResult::Pending)
        return true;
    // Dropped only after the drain returns, because the receiver being read lives inside the job.
    // The panel stays open with whatever result it has.
    panel.job.reset();
    return false;
}

}  // namespace ostrany
