// The application object and its documents (one per tab), and the opening of files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/state/columns_state.h"
#include "app/state/search_state.h"
#include "app/state/settings.h"
#include "app/state/table_buffers.h"
#include "app/toolkit/gui.h"
#include "app/toolkit/platform.h"
#include "engine/dialect.h"
#include "engine/export.h"
#include "engine/file_source.h"
#include "engine/indexer.h"
#include "engine/jobs.h"
#include "engine/logs.h"
#include "engine/sort.h"
#include "engine/sql.h"
#include "engine/stats.h"
#include "engine/watch.h"

namespace ostrany {

enum class ViewMode : uint8_t { Table = 0, Logs = 1 };

// One-shot order for the central view.
struct ScrollRequest {
    struct Top {
        friend bool operator==(const Top&, const Top&) = default;
    };
    struct Bottom {
        friend bool operator==(const Bottom&, const Bottom&) = default;
    };
    struct ToRow {
        uint64_t row = 0;  // a file row, centred
        friend bool operator==(const ToRow&, const ToRow&) = default;
    };
    std::variant<Top, Bottom, ToRow> value;
    friend bool operator==(const ScrollRequest&, const ScrollRequest&) = default;
};

// A change of the open file made by another program.
enum class FileChange : uint8_t { Grown = 0, Replaced = 1, Truncated = 2 };

struct IndexState {
    struct Indexing {
        Receiver<IndexEvent> events;
        std::chrono::steady_clock::time_point started;
    };
    struct Ready {
        std::shared_ptr<const RowIndex> index;
        double elapsed_ms = 0;
    };
    // The indexer could not finish: a French text, shown until the file is indexed again.
    struct Failed {
        std::string message;
    };
    std::variant<Indexing, Ready, Failed> value;

    // The index once it is ready, else null.
    std::shared_ptr<const RowIndex> ready_index() const {
        const auto* ready = std::get_if<Ready>(&value);
        return ready ? ready->index : nullptr;
    }
};

struct SortOrder {
    size_t column = 0;
    bool ascending = true;
    friend bool operator==(const SortOrder&, const SortOrder&) = default;
};

enum class ViewJobKind : uint8_t { Search = 0, Filter = 1, Sort = 2 };

// The filter whose rows live tail lists anew after the file changed.
enum class TailRefilter : uint8_t { Log = 0, Column = 1 };

// What a filter's rows were listed with: the filter's inputs as the document held them, and the
// index. Live tail extends such rows with those of the rows appended since.
struct FilterListing {
    TailRefilter kind = TailRefilter::Log;
    std::vector<uint8_t> levels;  // the log filter's inputs
    std::string from;
    std::string to;
    LogFormat format = LogFormat::Plain;
    std::string text;  // the column filter's inputs
    size_t column = 0;
    uint8_t separator = ',';
    bool latin1 = false;
    uint64_t first_row = 0;
    uint64_t index_rows = 0;  // of the index the rows were listed from
    // The latest index known to extend that one by appends only. Neither it nor the list is
    // kept alive for this: once let go, they are not the document's any more.
    std::weak_ptr<const RowIndex> tip;
    std::weak_ptr<const std::vector<uint64_t>> rows;  // the list itself, once the job is done

    // Listed with the same inputs.
    bool same_filter(const FilterListing& other) const {
        return kind == other.kind && levels == other.levels && from == other.from &&
               to == other.to && format == other.format && text == other.text &&
               column == other.column && separator == other.separator && latin1 == other.latin1 &&
               first_row == other.first_row;
    }
};

// The document's one running search, filter or sort.
struct ViewJob {
    JobHandle<RowListEvent> handle;
    ViewJobKind kind = ViewJobKind::Search;
    // Of a sort: the order the view keeps if it fails or is cancelled.
    std::optional<SortOrder> previous_sort = std::nullopt;
    bool follow = false;  // a live-tail re-run: its rows end with a scroll to the last one
    RowListEvent::Progress sort_progress = {};            // of a sort: its last report
    std::optional<FilterListing> listing = std::nullopt;  // of a filter
};

// The SQL window of one document.
struct SqlWindowState {
    std::optional<JobHandle<SqlOutcome>> job;  // the running query
    std::string text;                          // as typed
    std::optional<SqlOutcome> result;          // of the last query that ended
    uint64_t outcomes = 0;  // received: each result's grid sizes its columns anew
    bool open = false;
};

// The statistics panel of one column; the document has one while it is open.
struct StatsPanel {
    size_t column = 0;
    std::optional<ColumnStats> result;
    std::optional<JobHandle<StatsEvent>> job;
};

struct GotoLineState {
    bool open = false;
    std::string text;
};

struct ReinterpretState {
    bool open = false;
    uint8_t separator = 0;
    bool has_header = false;
};

// One open file: one tab.
struct Document {
    std::filesystem::path path;
    std::shared_ptr<const FileSource> file;
    uint64_t file_len = 0;  // mapped length at open
    double open_ms = 0;     // from the start of open_file to the end of the preview
    bool has_header = true;
    bool latin1 = false;
    uint8_t separator = ',';
    LogFormat log_format = LogFormat::Plain;
    ViewMode view_mode = ViewMode::Table;
    RowIndex preview;
    IndexState index;
    std::pair<uint64_t, uint64_t> index_progress;  // bytes processed, total bytes
    SearchState search;
    FilterState filter;
    LogFilter log_filter;
    SharedRows view_rows;  // null: all rows; shared so that a job takes it without a copy
    std::optional<FilterListing> listed;  // how the last filter's rows were listed
    std::optional<SortOrder> sort;
    std::optional<ViewJob> view_job;
    std::optional<JobHandle<ExportEvent>> export_job;
    // Of the running export: the rows it writes and whether it started with the long message,
    // so that its status keeps a place as wide as its widest text.
    uint64_t export_rows = 0;
    bool export_long_start = false;
    bool export_failed = false;  // the last export ended on an error, not on the user's cancel
    std::optional<std::string> status_message;      // export progress or outcome
    std::optional<std::string> job_error;           // of the last job that failed, in red
    std::optional<JobHandle<WatchEvent>> tail_job;  // live tail is on while it is set
    bool follow_tail = true;
    // A file replaced by live tail and indexed again: its filter is run once the index is ready.
    std::optional<TailRefilter> refilter_when_indexed;
    // Rows appended while the same filter ran: read once no view job runs.
    std::optional<TailRefilter> refilter_when_done;
    std::optional<uint64_t> selected_row;
    std::optional<FileChange> change_banner;
    std::optional<FileChange> dismissed_change;
    SqlWindowState sql;
    std::optional<StatsPanel> stats_panel;
    mutable ColumnsState columns;  // a memo of what the file says: app/state/columns.h
};

// What the window "Valeur complète" shows: a value's text, which its reading may have cut, and
// the whole value's length in bytes.
struct ShownValue {
    explicit ShownValue(std::string whole) : text(std::move(whole)), full_bytes(text.size()) {}
    ShownValue(std::string read, uint64_t whole_bytes)
        : text(std::move(read)), full_bytes(whole_bytes) {}

    std::string text;
    uint64_t full_bytes;
};

struct ViewerApp {
    GuiContext* gui = nullptr;  // the toolkit context the window shell created the app with
    std::optional<Document> document;
    std::vector<Document> tabs;  // parked, in tab-bar order after the active one
    AppConfig config;
    std::optional<std::string> error_message;
    SortLimits sort_limits;  // the default, or a bound a test sets
    std::optional<ScrollRequest> scroll_request;
    bool focus_search = false;
    bool show_onboarding = true;
    bool close_waiting = false;  // the window, asked to close, waits for the exports to end
    GotoLineState goto_line;
    ReinterpretState reinterpret;
    std::optional<ShownValue> value_viewer;
    Receiver<ShownValue> value_viewer_read;  // a long field on its way to the value viewer
    TableBuffers table_buffers;
};

// Separator, header and encoding from the first bytes; the file's own log format.
struct Sniffed {
    Dialect dialect{',', true, false};
    LogFormat log_format = LogFormat::Plain;
};
// From the first mapped bytes, at most SNIFF_SAMPLE_BYTES.
Sniffed sniff(const FileSource& file);

// Opens `path` into the active slot; on failure only `error_message` changes, until the next
// file opened.
void open_file(ViewerApp& app, std::filesystem::path path);
// The open dialog, then a new tab for the chosen file.
void open_in_new_tab(ViewerApp& app);
// Reads the document's rows again with another separator: row boundaries depend on it, since a
// quote opens a quoted field only after a separator. The preview is replaced at once and the
// full index comes from a new indexing job; row numbers from the old index no longer hold. A
// live tail goes on, watching with the new separator.
void reindex_document(Document& document, uint8_t separator);
// Sets the live-tail job's cancel flag, if any, and empties its slot.
void stop_live_tail(Document& document);
// Moves the active document, its live tail stopped, to the end of the parked tabs.
void park_active_document(ViewerApp& app);
// The name shown for a document: the path's final component, else the whole path.
std::string file_label(const std::filesystem::path& path);
// The files dropped on the window in this frame.
std::vector<DroppedFile> take_dropped_files(const GuiContext& gui);

// The native open dialog with the filter "CSV / TSV / logs"; nothing when cancelled.
std::optional<std::filesystem::path> show_open_dialog(const ViewerApp& app);
// Milliseconds from `start` to now; 0 should the clock have gone backwards.
double elapsed_ms(std::chrono::steady_clock::time_point start);
// Logs for a final component whose extension is "log" in any case, else Table.
ViewMode view_mode_for(const std::filesystem::path& path);

}  // namespace ostrany
