/*
 * Finds text in two ways: one job decodes a single column of each row and searches its value, the
 * other searches the raw bytes in windows and maps each occurrence to the row where it starts.
 * Both spread their units over workers under a WorkPass, join the lists in order and send Done, or
 * Cancelled without rows. When case is ignored, the needle is lowercased once and the searched
 * bytes in a working copy, so comparison stays bytewise. A raw unit reads needle length minus one
 * bytes past its own end but keeps only occurrences starting before it, so one crossing a boundary
 * belongs to one unit alone.
 */
#include "engine/query.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>

#include "engine/text.h"

namespace ostrany {

namespace {

// A window is searched one slice at a time: a slice and its buffer stay in the worker's L2
// cache between the copy, the case folding and the search, and the slices of the last windows
// keep every worker busy.
constexpr uint64_t SEARCH_SLICE_BYTES = 256 * 1024;

// A slice is never shorter than the needle, so that no byte is read more than twice.
uint64_t slice_bytes_for(size_t needle_len) {
    // run and search_window_fold both place slices by this size, so they must pass the same needle
    // length.
    return std::max<uint64_t>(SEARCH_SLICE_BYTES, needle_len);
}

// Searches the slices of one window and lists the rows of the occurrences found.
struct SliceSearch {
    const FileSearch& search;
    const SearchWindow& window;
    std::vector<uint64_t> rows;
    uint64_t listed_row_end = 0;  // an occurrence before it is in the row listed last

    // Slice k: the occurrences that start in its own part at or after `search_from` (an offset
    // in the file), without overlap. Returns where the next search starts.
    uint64_t run(uint64_t k, uint64_t search_from) {
        const size_t n = search.searcher.needle().size();
        const uint64_t slice_bytes = slice_bytes_for(n);
        const uint64_t start = window.start + k * slice_bytes;
        const uint64_t own_end = std::min(window.own_end, start + slice_bytes);
        // With a 5-byte needle, the slice owning bytes 0 to 262143 reads up to 262148, so an
        // occurrence starting at its last byte is whole in the buffer.
        const uint64_t read_end = std::min(window.read_end, own_end + n - 1);
        const size_t len = read_end - start;
        std::vector<uint8_t>& buffer = search.buffers.local();
        // The buffer only grows and is reused from slice to slice. find may load up to 15 bytes
        // beyond len, and PADDING has to cover them; old bytes left there cannot produce a hit,
        // since find rejects starts after len - n.
        if (buffer.size() < slice_bytes + n - 1 + SubstringSearcher::PADDING)
            buffer.resize(slice_bytes + n - 1 + SubstringSearcher::PADDING);
        // A slice that cannot be read adds no rows and leaves the starting point of the next
        // search as it was.
        if (!search.source.read_into(start, {buffer.data(), len}))
            return search_from;
        if (!search.case_sensitive)
            ascii_lowercase_in_place(std::span(buffer.data(), len));
        // In a chained search the previous occurrence may end inside this slice: if it ended at
        // 262150 and the slice starts at 262144, the search begins at 6. An earlier end is clamped
        // to 0.
        size_t at = search_from > start ? search_from - start : 0;
        while ((at = search.searcher.find(buffer.data(), len, at)) != std::string::npos) {
            const uint64_t offset = start + at;
            if (offset >= own_end)
                break;  // the next slice's
            add_row_of(offset);
            // Stepping over the whole needle keeps occurrences apart: "aa" in "aaaa" is found at 0
            // and 2, not at 1.
            at += n;
            search_from = offset + n;
        }
        return search_from;
    }

    // Offsets come in increasing order within one SliceSearch, so any offset below listed_row_end
    // lies in the row listed last. This saves a row lookup for each further occurrence in that row
    // and keeps duplicates out of the list.
    void add_row_of(uint64_t offset) {
        if (!rows.empty() && offset < listed_row_end)
            return;
        const RowIndex& index = search.index;
        const uint64_t row = row_of_offset(index, offset);
        rows.push_back(row);
        // The last row has no successor to bound it, so its end is set to the maximum and later
        // occurrences all count as its own.
        listed_row_end = row + 1 < index.row_count() ? index.row_start(row + 1)
                                                     : std::numeric_limits<uint64_t>::max();
    }
};

void send_cancelled(const Sender<RowListEvent>& sender) {
    sender.send(RowListEvent{RowListEvent::Cancelled{}});
}

void send_done(const Sender<RowListEvent>& sender, std::vector<uint64_t> rows) {
    sender.send(RowListEvent{RowListEvent::Done{std::move(rows)}});
}

}  // namespace

// ---- Substring search ----

SubstringSearcher::SubstringSearcher(std::string needle) : needle_(std::move(needle)) {}

// Tests 16 starting positions at a time by their first and last needle bytes, and compares the
// middle only where both agree. For "error", bit k of the mask is set when hay[i + k] is 'e' and
// hay[i + k + 4] is 'r'. An empty needle, or one longer than the text, is not found.
size_t SubstringSearcher::find(const uint8_t* hay, size_t len, size_t from) const {
    const size_t n = needle_.size();
    if (n == 0 || len < n)
        return std::string::npos;
    const auto* needle = reinterpret_cast<const uint8_t*>(needle_.data());
    const __m128i first = _mm_set1_epi8(static_cast<char>(needle[0]));
    const __m128i last = _mm_set1_epi8(static_cast<char>(needle[n - 1]));
    const size_t last_start = len - n;
    for (size_t i = from; i <= last_start; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + n - 1));
        auto mask = static_cast<uint32_t>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        while (mask != 0) {
            const size_t at = i + static_cast<size_t>(std::countr_zero(mask));
            // Bits are taken from the lowest up, so once one start is too late the remaining ones
            // are too.
            if (at > last_start)
                return std::string::npos;
            // Both end bytes already match, leaving n - 2 to compare. The n <= 2 test must come
            // first, as n - 2 would wrap for a single byte.
            if (n <= 2 || std::memcmp(hay + at + 1, needle + 1, n - 2) == 0)
                return at;
            // Clears the lowest set bit to move on to the next candidate.
            mask &= mask - 1;
        }
    }
    return std::string::npos;
}

// ---- Row search ----

std::vector<uint64_t> search_rows_fold(const RowSearch& search, WorkRange range,
                                       RowSearchScratch& scratch) {
    std::vector<uint64_t> rows;
    scratch.reader.for_each(
        search.source, search.index, range.start, range.end,
        [&](uint64_t row, std::span<const uint8_t> bytes) {
            // A row for which no field can be extracted is left out.
            if (!extract_field(bytes, search.separator, search.column, scratch.raw))
                return;
            // append_decoded adds to the string, so the previous row's value has to go first.
            scratch.value.clear();
            append_decoded(scratch.value, as_bytes(scratch.raw), search.latin1);
            if (!search.case_sensitive)
                ascii_lowercase_in_place(scratch.value);
            if (scratch.value.find(search.needle) != std::string::npos)
                rows.push_back(row);
        });
    if (search.finished)
        search.finished->finish(range.start, range.end);
    return rows;
}

void row_search_job(std::shared_ptr<const FileSource> source, std::shared_ptr<const RowIndex> index,
                    uint8_t separator, size_t column, std::string needle, bool case_sensitive,
                    uint64_t first_row, bool latin1, const CancelFlag& cancel,
                    const Sender<RowListEvent>& sender, const SharedRows& kept) {
    run_job_within_memory("le filtre", sender, [&] {
        const uint64_t row_count = index->row_count();
        // An empty needle keeps every row without reading the file or checking the column: with
        // first_row 7 and 10 rows, the list is 7, 8, 9.
        if (needle.empty()) {
            std::vector<std::vector<uint64_t>> every(1);
            every[0].resize(row_count > first_row ? row_count - first_row : 0);
            std::iota(every[0].begin(), every[0].end(), first_row);
            send_done(sender, join_row_lists(kept, first_row, every));
            return;
        }
        if (!case_sensitive)
            ascii_lowercase_in_place(needle);
        const auto ranges = work_ranges(first_row, row_count);
        const FinishedRows finished(*source, *index, first_row, row_count);
        const RowSearch search{*source, *index,         separator, column,
                               needle,  case_sensitive, latin1,    &finished};
        WorkPass<RowListEvent> pass(cancel, sender,
                                    row_count > first_row ? row_count - first_row : 0);
        auto lists = map_work_units<RowSearchScratch>(
            pass, std::span(ranges), [&](const WorkRange& range, RowSearchScratch& scratch) {
                return search_rows_fold(search, range, scratch);
            });
        // Checked before joining, so the lists of a cancelled pass are never sent as a result.
        if (pass.cancelled())
            return send_cancelled(sender);
        send_done(sender, join_row_lists(kept, first_row, lists));
    });
}

Receiver<RowListEvent> spawn_row_search(std::shared_ptr<const FileSource> source,
                                        std::shared_ptr<const RowIndex> index, uint8_t separator,
                                        size_t column, std::string needle, bool case_sensitive,
                                        uint64_t first_row, bool latin1, CancelFlag cancel,
                                        SharedRows kept) {
    auto [sender, receiver] = make_channel<RowListEvent>();
    // The closure owns the shared pointers, so the source and index outlive the caller's copies
    // while the job runs. It is mutable so that they can be moved on into the job.
    spawn_joinable([source = std::move(source), index = std::move(index), separator, column,
                    needle = std::move(needle), case_sensitive, first_row, latin1,
                    cancel = std::move(cancel), sender = std::move(sender),
                    kept = std::move(kept)]() mutable {
        row_search_job(std::move(source), std::move(index), separator, column, std::move(needle),
                       case_sensitive, first_row, latin1, cancel, sender, kept);
    });
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(receiver);
}

// ---- Raw-file search ----

std::vector<SearchWindow> search_windows(uint64_t file_len, size_t needle_len) {
    // The own parts tile the file without gap or overlap; only the read parts overlap. needle_len
    // must be at least 1, which file_search_job ensures by answering an empty needle early. An
    // empty file gives no windows.
    std::vector<SearchWindow> windows;
    for (uint64_t start = 0; start < file_len;) {
        const uint64_t own_end = std::min(file_len, start + SEARCH_WINDOW_BYTES);
        const uint64_t read_end = std::min(file_len, own_end + needle_len - 1);
        windows.push_back({start, own_end, read_end});
        start = own_end;
    }
    return windows;
}

std::vector<uint64_t> search_window_fold(const FileSearch& search, const SearchWindow& window) {
    const uint64_t slice_bytes = slice_bytes_for(search.searcher.needle().size());
    // Rounds up so that a short tail gets its own slice: 600000 bytes in slices of 262144 make 3.
    const uint64_t slices = (window.own_end - window.start + slice_bytes - 1) / slice_bytes;
    // Slices searched separately may pick overlapping occurrences at a boundary. Without a line
    // break these lie in the same row and change nothing, but with one they could start in
    // different rows, so the slices run in sequence and pass search_from along.
    if (search.searcher.needle().find('\n') != std::string::npos) {
        // An occurrence may end in the next row: keep the one chain of occurrences.
        SliceSearch slice_search{search, window, {}, 0};
        uint64_t search_from = window.start;
        for (uint64_t k = 0; k < slices; ++k)
            search_from = slice_search.run(k, search_from);
        search.source.release_range(window.start, window.own_end - window.start);
        return std::move(slice_search.rows);
    }
    std::vector<std::vector<uint64_t>> lists(slices);
    // Grain size 1 with simple_partitioner makes each slice a task of its own. Each task writes
    // only lists[k], so no lock is needed and file order is kept.
    tbb::parallel_for(
        tbb::blocked_range<uint64_t>(0, slices, 1),
        [&](const tbb::blocked_range<uint64_t>& r) {
            for (uint64_t k = r.begin(); k != r.end(); ++k) {
                SliceSearch slice_search{search, window, {}, 0};
                slice_search.run(k, window.start + k * slice_bytes);
                lists[k] = std::move(slice_search.rows);
            }
        },
        tbb::simple_partitioner());
    search.source.release_range(window.start, window.own_end - window.start);
    std::vector<uint64_t> rows = join_row_lists(lists);
    // A row crossing a slice boundary can be listed by both slices. The joined list is in order,
    // so equal rows are adjacent: 3, 8 and 8, 9 become 3, 8, 9.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

void file_search_job(std::shared_ptr<const FileSource> source,
                     std::shared_ptr<const RowIndex> index, std::string needle, bool case_sensitive,
                     const CancelFlag& cancel, const Sender<RowListEvent>& sender) {
    run_job_within_memory("la recherche", sender, [&] {
        // Unlike the row search, an empty needle here gives no rows.
        if (needle.empty())
            return send_done(sender, {});
        // Must come before the needle moves into the searcher, which is const from then on.
        if (!case_sensitive)
            ascii_lowercase_in_place(needle);
        const SubstringSearcher searcher(std::move(needle));
        const uint64_t file_len = source->mapped_len();
        const auto windows = search_windows(file_len, searcher.needle().size());
        SearchBuffers buffers;
        const FileSearch search{*source, *index, searcher, case_sensitive, buffers};
        // The total is in bytes here, whereas row_search_job counts rows.
        WorkPass<RowListEvent> pass(cancel, sender, file_len);
        auto lists = map_work_units<void>(
            pass, std::span(windows),
            [&](const SearchWindow& window) { return search_window_fold(search, window); });
        if (pass.cancelled())
            return send_cancelled(sender);
        // Windows in file order give rows in order; neighbouring windows may share a row.
        std::vector<uint64_t> rows = join_row_lists(lists);
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        send_done(sender, std::move(rows));
    });
}

Receiver<RowListEvent> spawn_file_search(std::shared_ptr<const FileSource> source,
                                         std::shared_ptr<const RowIndex> index, std::string needle,
                                         bool case_sensitive, CancelFlag cancel) {
    auto [sender, receiver] = make_channel<RowListEvent>();
    spawn_joinable([source = std::move(source), index = std::move(index),
                    needle = std::move(needle), case_sensitive, cancel = std::move(cancel),
                    sender = std::move(sender)]() mutable {
        file_search_job(std::move(source), std::move(index), std::move(needle), case_sensitive,
                        cancel, sender);
    });
    return std::move(receiver);
}

}  // namespace ostrany
