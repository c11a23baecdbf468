#include "app/state/view_jobs.h"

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
    auto ready = ready_document(app);
    if (!ready)
        return;
    Document& document = ready->document;
    CancelFlag cancel;
    auto receiver = spawn_row_search(document.file, std::move(ready->index), document.separator,
                                     document.filter.column, document.filter.text, false,
                                     filter_first_row(document), document.latin1, cancel);
    replace_view_job(document, std::move(receiver), std::move(cancel), ViewJobKind::Filter);
}

void start_log_filter(ViewerApp& app) {
    auto ready = ready_document(app);
    if (!ready)
        return;
    Document& document = ready->document;
    const LogFilter& filter = document.log_filter;
    CancelFlag cancel;
    auto receiver =
        spawn_log_filter(document.file, std::move(ready->index), document.log_format, filter.levels,
                         parse_timestamp(filter.from), parse_timestamp(filter.to),
                         filter_first_row(document), document.latin1, cancel);
    replace_view_job(document, std::move(receiver), std::move(cancel), ViewJobKind::Filter);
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
    if (rows.capacity() * sizeof(uint64_t) >= BACKGROUND_RELEASE_BYTES)
        spawn_joinable([rows = std::move(rows)] {});
}

void release_rows(SharedRows rows) {
    if (rows && rows->capacity() * sizeof(uint64_t) >= BACKGROUND_RELEASE_BYTES)
        spawn_joinable([rows = std::move(rows)] {});
}

}  // namespace ostrany
