#include "app/chrome/live_tail.h"

#include <utility>

#include "app/state/job_poll.h"
#include "app/state/view_jobs.h"
#include "app/toolkit/overloaded.h"
#include "engine/text.h"

namespace ostrany {

namespace {

// A filter's rows listed on the index the grown one extends stay extendable by the rows
// appended; after an index built afresh they are not.
void follow_growth(std::optional<FilterListing>& listing, const WatchEvent::Grown& grown) {
    if (!listing)
        return;
    if (grown.extends && grown.extends == listing->tip.lock())
        listing->tip = grown.index;
    else
        listing.reset();
}

void apply_grown(Document& document, WatchEvent::Grown& grown) {
    follow_growth(document.listed, grown);
    if (document.view_job)
        follow_growth(document.view_job->listing, grown);
    document.file_len = document.file->current_len();
    document.index.value = IndexState::Ready{std::move(grown.index), 0.0};
}

// Another file at the path: everything read from the old one goes. The separator and header
// chosen by hand go too; the path, the view mode, the search and the filter texts stay.
// False when the new file's separator is not the one the watch indexed it with: row boundaries
// depend on it, so the document must be indexed again and the watch start anew.
bool apply_replaced(Document& document, WatchEvent::Replaced& replaced) {
    const uint8_t indexed_with = document.separator;
    document.file = std::move(replaced.source);
    document.file_len = document.file->current_len();
    const Sniffed sniffed = sniff(*document.file);
    document.has_header = sniffed.dialect.has_header;
    document.latin1 = sniffed.dialect.latin1;
    document.separator = sniffed.dialect.separator;
    document.log_format = sniffed.log_format;
    document.sort.reset();
    document.view_rows.reset();
    if (document.separator != indexed_with)
        return false;
    document.preview = read_preview(*document.file, document.separator, PREVIEW_ROWS);
    document.index.value = IndexState::Ready{std::move(replaced.index), 0.0};
    return true;
}

// The filter to list anew after this frame's events: an active log filter after any change; a
// column filter whose rows the view shows after the file grew, or showed when another file
// replaced it.
std::optional<TailRefilter> refilter_after(const Document& document, bool column_rows_dropped) {
    if (log_filter_active(document.log_filter))
        return TailRefilter::Log;
    if (column_rows_dropped || (document.view_rows && !document.filter.text.empty()))
        return TailRefilter::Column;
    return std::nullopt;
}

// Lists the filter's rows anew on the document's index, from the rows appended when it can;
// with "Suivre les nouvelles lignes" ticked, the view shows the last of them when they arrive.
// A filter cleared meanwhile is not.
void refilter(ViewerApp& app, TailRefilter kind) {
    Document& document = *app.document;
    if (kind == TailRefilter::Log && log_filter_active(document.log_filter))
        extend_filter(app, kind);
    else if (kind == TailRefilter::Column && !document.filter.text.empty())
        extend_filter(app, kind);
    else
        return;
    if (document.view_job)
        document.view_job->follow = true;
}

}  // namespace

void toggle_live_tail(ViewerApp& app) {
    if (!app.document)
        return;
    Document& document = *app.document;
    std::optional<JobHandle<WatchEvent>> job = std::move(document.tail_job);
    document.tail_job.reset();
    if (job)
        job->cancel.cancel();
    else  // the watch indexes a first append from the finished index; none while indexing
        document.tail_job =
            spawn_file_watch(document.file, document.separator, document.index.ready_index());
}

bool apply_watch_event(Document& document, WatchEvent& event) {
    return std::visit(
        Overloaded{
            [&](WatchEvent::Grown& grown) {
                apply_grown(document, grown);
                return true;
            },
            [&](WatchEvent::Replaced& replaced) { return apply_replaced(document, replaced); },
            [&](WatchEvent::Failed& failed) {
                document.job_error = std::move(failed.message);
                return true;
            },
        },
        event.value);
}

bool log_filter_active(const LogFilter& filter) {
    return !filter.levels.empty() || !trim_unicode_white_space(filter.from).empty() ||
           !trim_unicode_white_space(filter.to).empty();
}

bool poll_live_tail(ViewerApp& app) {
    if (!app.document || !app.document->tail_job)
        return false;
    Document& document = *app.document;
    if (document.refilter_when_done && !document.view_job)
        refilter(app, *std::exchange(document.refilter_when_done, std::nullopt));
    bool applied = false;
    bool column_rows_dropped = false;
    bool failed = false;  // the watch's last word: it has ended
    const PollResult result = drain_messages(document.tail_job->receiver, [&](WatchEvent& event) {
        failed = std::holds_alternative<WatchEvent::Failed>(event.value);
        applied = true;
        if (std::holds_alternative<WatchEvent::Replaced>(event.value))
            column_rows_dropped |= document.view_rows && !document.filter.text.empty();
        // After a change of separator the watch's later events are stale.
        return !apply_watch_event(document, event) || failed;
    });
    if (failed || result == PollResult::Disconnected) {
        document.tail_job.reset();
        return false;
    }
    if (!applied)
        return true;
    // The filter's rows were listed from the previous index: list them anew on the new one.
    const auto kind = refilter_after(document, column_rows_dropped);
    if (result == PollResult::Finished) {
        reindex_document(document, document.separator);  // and the watch starts anew
        document.refilter_when_indexed = kind;
    } else if (kind) {
        refilter(app, *kind);
    }
    if (document.follow_tail)
        app.scroll_request = ScrollRequest{ScrollRequest::Bottom{}};
    return true;
}

void refilter_once_indexed(ViewerApp& app) {
    if (!app.document || !app.document->refilter_when_indexed ||
        !std::holds_alternative<IndexState::Ready>(app.document->index.value))
        return;
    const TailRefilter kind = *std::exchange(app.document->refilter_when_indexed, std::nullopt);
    refilter(app, kind);
}

}  // namespace ostrany
