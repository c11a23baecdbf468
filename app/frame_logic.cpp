/*
 * Runs the part of a frame that comes before any drawing: it takes dropped files, collects what
 * background jobs have sent, checks the file on disk and applies the shortcuts. Jobs report
 * through channels that are drained without waiting, and their results are moved into the document
 * here. Each poll tells whether its channel is still open but empty; if one is, another frame is
 * requested so that the polling goes on. A result that arrives is therefore in place before the
 * layout reads it.
 */
#include "app/frame_logic.h"

#include <utility>

#include "app/chrome/export_controls.h"
#include "app/chrome/live_tail.h"
#include "app/chrome/shortcuts.h"
#include "app/state/column_stats.h"
#include "app/state/job_poll.h"
#include "app/state/view_jobs.h"
#include "app/toolkit/overloaded.h"
#include "app/views/log_view.h"
#include "app/views/table_view.h"
#include "app/windows/sql_window.h"

namespace ostrany {

namespace {

// Each true when that job family's channel was found open and empty. Live tail is not among
// them: its watch may be quiet for hours, and its messages wake the window when they come.
struct Pending {
    bool indexing = false;
    bool view_job = false;
    bool export_job = false;
    bool stats = false;
    bool sql = false;
    bool long_rows = false;   // cells of long rows
    bool long_lines = false;  // cells of long log lines
    bool value_read = false;  // a long field for the value viewer

    bool any() const {
        return indexing || view_job || export_job || stats || sql || long_rows || long_lines ||
               value_read;
    }
};

// Only the first entry with a path is opened: from an entry without one, then a.csv and b.csv,
// a.csv is taken. The others are dropped, as the list has already been taken from the window.
void open_dropped_file(ViewerApp& app) {
    for (auto& dropped : take_dropped_files(*app.gui)) {
        if (dropped.path) {
            open_file(app, std::move(*dropped.path));
            return;
        }
    }
}

bool poll_indexing(Document& document) {
    auto* indexing = std::get_if<IndexState::Indexing>(&document.index.value);
    if (indexing == nullptr)
        return false;
    const auto started = indexing->started;
    // The handler returns true to end the draining. Both endings do so because they replace the
    // Indexing state the channel was read from; progress returns false, so of several waiting
    // messages the latest stays.
    const PollResult result = drain_messages(indexing->events, [&](IndexEvent& message) {
        if (auto* progress = std::get_if<IndexEvent::Progress>(&message.value)) {
            document.index_progress = {progress->processed, progress->total};
            return false;
        }
        if (auto* failed = std::get_if<IndexEvent::Failed>(&message.value)) {
            document.index.value = IndexState::Failed{std::move(failed->message)};
            return true;
        }
        auto& done = std::get<IndexEvent::Done>(message.value);
        // The time runs until this frame reads the message, so it includes any wait for the frame.
        document.index.value = IndexState::Ready{std::move(done.index), elapsed_ms(started)};
        return true;
    });
    return result == PollResult::Pending;
}

// The rows go into a new constant list instead of being changed in place, so whoever still shares
// the old one keeps a consistent view. The new list is installed before the old one is released.
void replace_view_rows(Document& document, std::vector<uint64_t> rows) {
    release_rows(std::exchange(document.view_rows,
                               std::make_shared<const std::vector<uint64_t>>(std::move(rows))));
}

// Applies one message of the view job; true when it ends the job.
bool apply_view_job_event(ViewerApp& app, Document& document, ViewJobKind kind, bool follow,
                          const std::optional<SortOrder>& previous_sort, RowListEvent& message) {
    return std::visit(
        Overloaded{
            [&](const RowListEvent::Progress& progress) {
                // Search and filter have a status of their own; a sort keeps its progress on the
                // job.
                const JobProgress running{JobProgress::Running{progress.done, progress.total}};
                if (kind == ViewJobKind::Search)
                    document.search.status = running;
                else if (kind == ViewJobKind::Filter)
                    document.filter.status = running;
                else
                    document.view_job->sort_progress = progress;
                return false;
            },
            [&](RowListEvent::Done& done) {
                switch (kind) {
                    case ViewJobKind::Search:
                        // The current match returns to 0 before it is shown, because the old
                        // position may lie beyond the new list.
                        document.search.status = {};
                        release_rows(std::exchange(document.search.matches, std::move(done.rows)));
                        document.search.current = 0;
                        show_current_match(app, document);
                        break;
                    case ViewJobKind::Filter:
                        // The rows and the description of what they list are replaced together and
                        // share one list. The sort order is cleared because it described the
                        // previous rows.
                        document.filter.status = {};
                        replace_view_rows(document, std::move(done.rows));
                        document.listed = std::move(document.view_job->listing);
                        if (document.listed)
                            document.listed->rows = document.view_rows;
                        document.sort.reset();
                        // Live tail follows the new last line once the rows list it.
                        if (follow && document.follow_tail)
                            app.scroll_request = ScrollRequest{ScrollRequest::Bottom{}};
                        break;
                    case ViewJobKind::Sort:
                        // The document already carries the new order, so only the rows are
                        // replaced.
                        replace_view_rows(document, std::move(done.rows));
                        break;
                }
                return true;
            },
            [&](const RowListEvent::Cancelled&) {
                // Both statuses are cleared whatever the kind, while the rows and matches found
                // earlier stay in place.
                document.search.status = {};
                document.filter.status = {};
                if (kind == ViewJobKind::Sort)
                    document.sort = previous_sort;  // the rows never left that order
                return true;
            },
            [&](RowListEvent::Failed& failed) {
                document.search.status = {};
                document.filter.status = {};
                // The message stays with the document, where the status bar shows it.
                document.job_error = std::move(failed.message);
                if (kind == ViewJobKind::Sort)
                    document.sort = previous_sort;  // the rows never left that order
                return true;
            },
        },
        message.value);
}

bool poll_view_job(ViewerApp& app, Document& document) {
    if (!document.view_job)
        return false;
    // The handler still uses the job for sort progress and the filter's listing, so the job must
    // stay in place until draining is over.
    const ViewJobKind kind = document.view_job->kind;
    const bool follow = document.view_job->follow;
    const std::optional<SortOrder> previous_sort = document.view_job->previous_sort;
    const PollResult result =
        drain_messages(document.view_job->handle.receiver, [&](RowListEvent& message) {
            return apply_view_job_event(app, document, kind, follow, previous_sort, message);
        });
    if (result == PollResult::Pending)
        return true;
    document.view_job.reset();  // finished, or ended without a word: statuses stay
    return false;
}

// Raises the change banner when the file on disk differs from the one opened, unless that
// kind of change is already shown or was dismissed.
void check_external_change(Platform& platform, Document& document) {
    // A different signature at the path counts as a replacement, whatever the lengths. Otherwise,
    // or when the path gives no signature, lengths decide: with 1000 bytes mapped, a current 1200
    // means grown, 800 truncated, and 1000 no change.
    std::optional<FileChange> change;
    const auto signature = document.file->path_signature();
    if (signature && *signature != document.file->signature()) {
        change = FileChange::Replaced;
    } else {
        const uint64_t current = document.file->current_len();
        const uint64_t mapped = document.file->mapped_len();
        if (current < mapped)
            change = FileChange::Truncated;
        else if (current > mapped)
            change = FileChange::Grown;
    }
    // Dismissal holds for one kind: after a dismissed growth, a truncation still raises the
    // banner, and it also replaces a growth banner on show.
    if (change && change != document.dismissed_change && change != document.change_banner) {
        document.change_banner = change;
        platform.request_repaint();
    }
}

}  // namespace

void update_logic(ViewerApp& app) {
    Platform& platform = *app.gui->platform;
    // Comes before the reference to the document is taken, since a dropped file can replace it;
    // the new document is then polled in this frame.
    open_dropped_file(app);

    Pending pending;
    if (app.document) {
        Document& document = *app.document;
        pending.indexing = poll_indexing(document);
        // Placed between the two polls so that it sees an index that became ready just now, and
        // any view job it starts is polled at once.
        refilter_once_indexed(app);
        pending.view_job = poll_view_job(app, document);
        pending.export_job = poll_export(document);
        poll_live_tail(app);
        pending.stats = poll_column_stats(document);
        pending.sql = poll_sql(document);
        pending.long_rows = poll_long_row_reads();
        pending.long_lines = poll_long_line_reads();
        // Skipped while a live tail job exists, when growth is expected and needs no banner.
        if (!document.tail_job)
            check_external_change(platform, document);
    }
    // Polled outside the test above, so it also runs with no document open.
    pending.value_read = poll_value_viewer_read(app);
    // A job that is still working sends nothing that would bring the next frame, so one is
    // requested; otherwise its result could wait for the user's next input.
    if (pending.any())
        platform.request_repaint();
    // Comes last so that the keys act on fresh results: next match, for instance, moves within
    // matches received in this frame. Opening a file here may replace the document, and by now the
    // reference used above is out of scope.
    apply_shortcuts(app, read_shortcuts());
}

}  // namespace ostrany
