// The two searches. The row search tests one decoded field of every row of a range (the
// column filter); the raw-file search scans the raw bytes of the whole mapped file in large
// windows and maps each occurrence to the row it starts in (the search field). Both end with
// the increasing list of matching rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "engine/file_source.h"
#include "engine/indexer.h"
#include "engine/jobs.h"
#include "engine/rows.h"

namespace ostrany {

// ---- Substring search ----

// A needle prepared once and run over many buffers: candidates are found 16 bytes at a time
// by the needle's first and last bytes, then checked whole.
class SubstringSearcher {
  public:
    // Bytes a haystack must stay readable past its end: the block loads may look that far.
    static constexpr size_t PADDING = 16;

    explicit SubstringSearcher(std::string needle);
    const std::string& needle() const { return needle_; }
    // First occurrence at or after `from` in hay[0, len), or npos. hay[len, len + PADDING)
    // must be readable; nothing found there is reported.
    size_t find(const uint8_t* hay, size_t len, size_t from) const;

  private:
    std::string needle_;
};

// ---- Row search ----

// What every unit of one row search shares. `needle` is already folded unless case_sensitive.
struct RowSearch {
    const FileSource& source;
    const RowIndex& index;
    uint8_t separator = ',';
    size_t column = 0;
    std::string_view needle;
    bool case_sensitive = false;
    bool latin1 = false;
    const FinishedRows* finished = nullptr;  // told of each range done, when set
};

// Buffers of one worker, reused from row to row and unit to unit.
struct RowSearchScratch {
    RowBatchReader reader;
    std::string raw;
    std::string value;
};

// The rows of `range` whose field holds the needle, in increasing order.
std::vector<uint64_t> search_rows_fold(const RowSearch& search, WorkRange range,
                                       RowSearchScratch& scratch);

// The thread body of spawn_row_search: Done with the rows of [first_row, row count) whose
// field `column` holds the needle (every row for an empty needle), after the rows of `kept`
// below first_row (join_row_lists), or Cancelled.
void row_search_job(std::shared_ptr<const FileSource> source, std::shared_ptr<const RowIndex> index,
                    uint8_t separator, size_t column, std::string needle, bool case_sensitive,
                    uint64_t first_row, bool latin1, const CancelFlag& cancel,
                    const Sender<RowListEvent>& sender, const SharedRows& kept = nullptr);

Receiver<RowListEvent> spawn_row_search(std::shared_ptr<const FileSource> source,
                                        std::shared_ptr<const RowIndex> index, uint8_t separator,
                                        size_t column, std::string needle, bool case_sensitive,
                                        uint64_t first_row, bool latin1, CancelFlag cancel,
                                        SharedRows kept = nullptr);

// ---- Raw-file search ----

inline constexpr uint64_t SEARCH_WINDOW_BYTES = 16 * 1024 * 1024;

// One unit of the raw-file search: it owns [start, own_end) and reads [start, read_end), up to
// the needle's length less one byte further, to see an occurrence that starts in its own part
// and ends in the next window's.
struct SearchWindow {
    uint64_t start = 0;
    uint64_t own_end = 0;
    uint64_t read_end = 0;
    // What the unit adds to its job's progress counter: the bytes it owns.
    uint64_t size() const { return own_end - start; }
    friend bool operator==(const SearchWindow&, const SearchWindow&) = default;
};

// The windows over [0, file_len) for a needle of `needle_len` bytes (at least 1).
std::vector<SearchWindow> search_windows(uint64_t file_len, size_t needle_len);

// One slice buffer per worker thread, shared by the windows of one raw-file search.
using SearchBuffers = tbb::enumerable_thread_specific<std::vector<uint8_t>>;

// What every window of one raw-file search shares.
struct FileSearch {
    const FileSource& source;
    const RowIndex& index;
    const SubstringSearcher& searcher;
    bool case_sensitive = false;
    SearchBuffers& buffers;
};

// The rows of the occurrences that start in the window's own part, found left to right without
// overlap, in increasing order; a row with several occurrences is listed once. The window is read
// slice by slice into worker buffers and case-folded there. Its slices are searched in parallel
// when the needle holds no line feed: an occurrence then lies within one line, so whatever
// occurrences overlap, the rows are the same. Bytes that cannot be read (the file shrank under
// its mapping, or an I/O error) hold no occurrence.
std::vector<uint64_t> search_window_fold(const FileSearch& search, const SearchWindow& window);

// The thread body of spawn_file_search: Done with the rows in which the needle occurs in the
// mapped bytes of the file (none for an empty needle), or Cancelled.
void file_search_job(std::shared_ptr<const FileSource> source,
                     std::shared_ptr<const RowIndex> index, std::string needle, bool case_sensitive,
                     const CancelFlag& cancel, const Sender<RowListEvent>& sender);

Receiver<RowListEvent> spawn_file_search(std::shared_ptr<const FileSource> source,
                                         std::shared_ptr<const RowIndex> index, std::string needle,
                                         bool case_sensitive, CancelFlag cancel);

}  // namespace ostrany
