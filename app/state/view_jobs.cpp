/*
 * Starts the active document's searches and filters and releases the row lists they leave behind.
 * A start needs a ready index and does nothing without one; it spawns a job and puts the receiver
 * and cancel flag in the document's single job slot. A filter also leaves there a listing of its
 * inputs and index, which a later live-tail run compares with the current ones to choose between
 * waiting, reading only the last rows and reading everything.
 */
#include "app/state/view_jobs.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "engine/logs.h"
#include "engine/query.h"

namespace ostrany {

namespace {

// The active document once its index is ready, with that index.
struct ReadyDocument {
    Document& document;
    std::shared_ptr<const RowIndex> index;
};

// The reference points into app.document, so the result must not outlive that document; the index
// is shared and would survive it.
std::optional<ReadyDocument> ready_document(ViewerApp& app) {
    if (!app.document)
        return std::nullopt;
    const auto* ready = std::get_if<IndexState::Ready>(&app.document->index.value);
    if (ready == nullptr)
        return std::nullopt;
    return ReadyDocument{*app.document, ready->index};
}

// Below this a list is freed at once.
constexpr size_t BACKGROUND_RELEASE_BYTES = 1 << 20;

// The first row a filter looks at: past a header row in the Table view, else row 0.
uint64_t filter_first_row(const Document& document) {
    return document.has_header && document.view_mode == ViewMode::Table ? 1 : 0;
}

// The filter's inputs as the document holds them, on `index`.
FilterListing listing_now(const Document& document, TailRefilter kind,
                          std::shared_ptr<const RowIndex> index) {
    FilterListing now;
    now.kind = kind;
    // Only the chosen kind's inputs are filled in. The others keep their defaults on both sides of
    // same_filter, so a changed column text cannot make a log listing look different.
    if (kind == TailRefilter::Log) {
        now.levels = document.log_filter.levels;
        now.from = document.log_filter.from;
        now.to = document.log_filter.to;
        now.format = document.log_format;
    } else {
        now.text = document.filter.text;
        now.column = document.filter.column;
        now.separator = document.separator;
    }
    now.latin1 = document.latin1;
    // Part of the comparison too: when this moves from 1 to 0, the next extension reads every row
    // again.
    now.first_row = filter_first_row(document);
    now.index_rows = index->row_count();
    now.tip = std::move(index);
    return now;
}

// Where a run starts reading, and the rows of the view it keeps below that.
struct RunRows {
    uint64_t first_row = 0;
    SharedRows kept;
};

// Keeps the old rows only if the view still shows the very list that was recorded, the recorded
// tip is the current index and the inputs are equal; an expired list locks to null and so fails
// the match. With 100 rows in the recorded index, reading restarts at row 99; with a header and 1
// row, max(1, 0) gives row 1.
RunRows rows_to_read(const Document& document, const FilterListing& now, bool extend,
                     const std::shared_ptr<const RowIndex>& index) {
    const std::optional<FilterListing>& listed = document.listed;
    if (!extend || !listed || !document.view_rows || listed->rows.lock() != document.view_rows ||
        listed->tip.lock() != index || !listed->same_filter(now))
        return {now.first_row, nullptr};
    const uint64_t last = listed->index_rows > 0 ? listed->index_rows - 1 : 0;
    return {std::max(now.first_row, last), document.view_rows};
}

// Runs the column filter or the log filter; when extending, only from the rows an earlier run
// read last, keeping the rows it kept before them.
void run_filter(ViewerApp& app, TailRefilter kind, bool extend) {
    auto ready = ready_document(app);
    if (!ready)
        return;
    Document& document = ready->document;
    // Taken before the spawn moves the index away, and from the same document state the job is
    // given.
    FilterListing now = listing_now(document, kind, ready->index);
    RunRows run = rows_to_read(document, now, extend, ready->index);
    CancelFlag cancel;
    Receiver<RowListEvent> receiver;
    if (kind == TailRefilter::Log) {
        const LogFilter& filter = document.log_filter;
        receiver = spawn_log_filter(document.file, std::move(ready->index), document.log_format,
                                    filter.levels, parse_timestamp(filter.from),
                                    parse_timestamp(filter.to), run.first_row, document.latin1,
                                    cancel, std::move(run.kept));
    } else {
        receiver = spawn_row_search(document.file, std::move(ready->index), document.separator,
                                    document.filter.column, document.filter.text, false,
                                    run.first_row, document.latin1, cancel, std::move(run.kept));
    }
    replace_view_job(document, std::move(receiver), std::move(cancel), ViewJobKind::Filter);
    // Set last, since replace_view_job builds a new ViewJob whose listing is empty.
    document.view_job->listing = std::move(now);
}

}  // namespace

void replace_view_job(Document& document, Receiver<RowListEvent> receiver, CancelFlag cancel,
                      ViewJobKind kind, std::optional<SortOrder> previous_sort) {
    document.view_job = ViewJob{{std::move(receiver), std::move(cancel)}, kind, previous_sort};
    document.job_error.reset();
}

void start_search(ViewerApp& app) {
    auto ready = ready_document(app);
    if (!ready)
        return;
    Document& document = ready->document;
    if (document.search.query.empty()) {
        release_rows(std::exchange(document.search.matches, {}));
        return;
    }
    CancelFlag cancel;
    auto receiver = spawn_file_search(document.file, std::move(ready->index), document.search.query,
                                      false, cancel);
    replace_view_job(document, std::move(receiver), std::move(cancel), ViewJobKind::Search);
}

void start_filter(ViewerApp& app) {
    run_filter(app, TailRefilter::Column, false);
}

void start_log_filter(ViewerApp& app) {
    run_filter(app, TailRefilter::Log, false);
}

void extend_filter(ViewerApp& app, TailRefilter kind) {
    auto ready = ready_document(app);
    if (!ready)
        return;
    Document& document = ready->document;
    const auto& running = document.view_job;
    // A search has no listing, so it is not waited for: the filter takes its slot.
    if (running && running->listing && running->listing->tip.lock() == ready->index &&
        running->listing->same_filter(listing_now(document, kind, ready->index))) {
        document.refilter_when_done = kind;
        return;
    }
    run_filter(app, kind, true);
}

void clear_filters(ViewerApp& app) {
    if (!app.document)
        return;
    Document& document = *app.document;
    release_rows(std::move(document.view_rows));  // leaves it null
    document.filter.text.clear();
    document.sort.reset();
    document.log_filter = LogFilter{};
}

void cancel_view_job(ViewerApp& app) {
    if (app.document && app.document->view_job)
        app.document->view_job->handle.cancel.cancel();
}

void show_current_match(ViewerApp& app, Document& document) {
    const SearchState& search = document.search;
    if (search.current >= search.matches.size())
        return;
    const uint64_t row = search.matches[search.current];
    document.selected_row = row;
    app.scroll_request = ScrollRequest{ScrollRequest::ToRow{row}};
}

void release_rows(std::vector<uint64_t> rows) {
    // Capacity counts, not size, since that is the memory held: from 131,072 entries of 8 bytes
    // the lambda takes the list over.
    if (rows.capacity() * sizeof(uint64_t) >= BACKGROUND_RELEASE_BYTES)
        spawn_joinable([rows = std::move(rows)] {});
}

void release_rows(SharedRows rows) {
    // A shared list is freed only by its last owner, so while the view or a job still holds it,
    // this merely gives up one reference.
    if (rows && rows->capacity() * sizeof(uint64_t) >= BACKGROUND_RELEASE_BYTES)
        spawn_joinable([rows = std::move(rows)] {});
}

}  // namespace ostrany
