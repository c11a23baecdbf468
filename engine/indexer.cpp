#include "engine/indexer.h"

#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <mutex>
#include <optional>

#include "engine/row_scan.h"

namespace ostrany {

namespace {

// Chunks are read slice by slice into one buffer per worker: a slice that fits in L2 scans at
// twice the speed of a whole chunk, and a reused buffer costs no page faults. A chunk whose
// start state was guessed wrong is scanned again slice by slice, in parallel.
constexpr size_t SCAN_SLICE_BYTES = 256 * 1024;

// The row starts held for chunks scanned but not yet in the index, all chunks together.
constexpr size_t SPECULATION_BYTES = 32 * 1024 * 1024;

// Chunks in flight per worker: enough that a worker held up for a while does not stall the
// others, few enough that a chunk is still in the page cache should it be scanned again, and
// that on files of short rows the chunks in flight rarely fill SPECULATION_BYTES (a chunk
// that finds no room is read again whole).
constexpr size_t WINDOW_PER_WORKER = 4;

// How far ahead of the chunks being scanned reads from storage are started, so that the disk
// always has work queued.
constexpr uint64_t READ_AHEAD_BYTES = 1024 * 1024 * 1024;

// Narrow row starts in a memory page.
constexpr size_t PAGE_STARTS = 4096 / sizeof(uint32_t);

// Blocks allocated for a chunk that it did not need, kept for the chunks after it.
constexpr size_t MAX_SPARE_BLOCKS = 64;

// Chunk offsets are kept in 32 bits.
constexpr uint64_t MAX_CHUNK_BYTES = uint64_t{1} << 30;

// The row 0 state: a byte-order mark at the file's start is not part of the first field.
uint64_t scan_begin(const FileSource& source, uint64_t total) {
    std::array<uint8_t, 3> head{};
    if (total >= 3 && source.read_exact_at(0, head) && head[0] == 0xEF && head[1] == 0xBB &&
        head[2] == 0xBF) {
        return 3;
    }
    return 0;
}

uint8_t* worker_slice_buffer() {
    thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[SCAN_SLICE_BYTES]);
    return buffer.get();
}

// Reads [start, end) slice by slice; fn(bytes, len, offset) returns false to stop. False when a
// slice could not be read.
template <class Fn>
bool for_each_slice(const FileSource& source, uint64_t start, uint64_t end, Fn&& fn) {
    uint8_t* buffer = worker_slice_buffer();
    for (uint64_t at = start; at < end; at += SCAN_SLICE_BYTES) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(SCAN_SLICE_BYTES, end - at));
        if (!source.read_exact_at(at, {buffer, n}))
            return false;
        if (!fn(buffer, n, at))
            break;
    }
    return true;
}

struct Chunking {
    uint64_t origin = 0;  // chunk 0's start
    uint64_t total = 0;
    uint64_t size = 1;
    uint64_t begin = 0;  // where scanning starts: past a byte-order mark
    size_t count = 0;

    uint64_t start(size_t k) const { return std::min(total, origin + k * size); }
    uint64_t end(size_t k) const { return std::min(total, origin + (k + 1) * size); }
    uint64_t scan_start(size_t k) const { return std::max(start(k), begin); }
    uint64_t slice_start(size_t k, size_t i) const {
        return std::min(end(k), scan_start(k) + i * SCAN_SLICE_BYTES);
    }
};

// Room for the row starts of chunks scanned but not yet placed, shared by all chunks in pages
// taken as a chunk finds rows and given back once it is placed, up to SPECULATION_BYTES.
class StartPages {
  public:
    static constexpr size_t PAGE = 4096;  // starts per page

    // A free page, or null when all are held.
    uint32_t* take() {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            uint32_t* page = free_.back();
            free_.pop_back();
            return page;
        }
        if (pages_.size() == SPECULATION_BYTES / sizeof(uint32_t) / PAGE)
            return nullptr;
        pages_.emplace_back(new uint32_t[PAGE]);
        return pages_.back().get();
    }

    void give_back(std::span<uint32_t* const> pages) {
        std::lock_guard lock(mutex_);
        free_.insert(free_.end(), pages.begin(), pages.end());
    }

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<uint32_t[]>> pages_;
    std::vector<uint32_t*> free_;
};

// The row starts a chunk found, as offsets from its start, in pages of StartPages.
struct HeldStarts {
    std::vector<uint32_t*> pages;

    // fn(offsets) for the offsets [i, i + count), in runs that lie in one page.
    template <class Fn>
    void for_each_run(size_t i, size_t count, Fn&& fn) const {
        while (count > 0) {
            const size_t in_page = i % StartPages::PAGE;
            const size_t n = std::min(count, StartPages::PAGE - in_page);
            fn(std::span<const uint32_t>(pages[i / StartPages::PAGE] + in_page, n));
            i += n;
            count -= n;
        }
    }
};

// One chunk between its scan and its place in the index. The row starts found for the guessed
// start state are kept as offsets from the chunk's start while pages are free; a chunk whose
// guess was wrong takes them from where its actual start state agrees with the guess, and the
// counts before each slice let the bytes before that be scanned again slice by slice.
struct ChunkScan {
    size_t chunk = 0;
    ScanState guess = ScanState::FieldStart;
    HeldStarts held;
    // Blocks for its full blocks of rows, touched while scanning in parallel rather than when
    // placing in order.
    std::vector<std::shared_ptr<RowBlock>> blocks;
    size_t found = 0;
    bool overflowed = false;
    bool readable = true;
    std::vector<ChunkCounts> at_slice;  // before each slice, then after the last
    std::array<Agreement, STATE_COUNT> agreed;

    const ChunkCounts& totals() const { return at_slice.back(); }
};

void scan_chunk(const FileSource& source, const BlockReader& reader, const Chunking& chunks,
                StartPages& room, ChunkScan& scan) {
    StateTracks tracks(scan.guess, chunks.scan_start(scan.chunk));
    const uint64_t origin = chunks.start(scan.chunk);
    uint32_t* out = nullptr;
    size_t left = 0;  // in the page `out` points into
    bool overflowed = false;
    scan.at_slice.clear();
    scan.readable = for_each_slice(
        source, chunks.scan_start(scan.chunk), chunks.end(scan.chunk),
        [&](const uint8_t* p, size_t n, uint64_t at) {
            scan.at_slice.push_back(tracks.counts());
            reader.for_each_block(p, n, at, [&](const BlockMasks& m, unsigned last, uint64_t b) {
                uint64_t rows = tracks.step(m, last, b + last + 1);
                if (rows == 0 || overflowed)
                    return true;
                const auto block = static_cast<uint32_t>(b - origin + 1);
                while (rows) {
                    if (left == 0) {
                        out = room.take();
                        if (!out) {
                            overflowed = true;
                            return true;
                        }
                        scan.held.pages.push_back(out);
                        left = StartPages::PAGE;
                    }
                    *out++ = block + static_cast<uint32_t>(std::countr_zero(rows));
                    --left;
                    rows &= rows - 1;
                }
                return true;
            });
            return true;
        });
    scan.at_slice.push_back(tracks.counts());
    scan.agreed = tracks.agreements();
    // Every page but the last is full.
    scan.found = scan.held.pages.size() * StartPages::PAGE - left;
    scan.overflowed = overflowed;
}

// Where indexing starts: rows [0, keep) are the previous index's, and row `keep` starts at
// `from`, at a field's start. A fresh index has keep 0 and from 0.
struct Resume {
    const RowIndex* previous = nullptr;
    uint64_t keep = 0;
    uint64_t from = 0;
};

// Consecutive rows of the index that lie in one block: rows [first_row, first_row + rows) are
// the block's entries from `at` on.
struct BlockSpan {
    std::shared_ptr<RowBlock> block;
    size_t at = 0;
    uint64_t first_row = 0;
    uint64_t rows = 0;
};

// The index's blocks, filled chunk by chunk in file order. Every block is allocated before its
// rows are known: a chunk's rows complete the open block, fill whole blocks and begin the next
// open block, those two narrow from the chunk's start. The ordered stage only says where each
// row goes, so that its work per chunk does not grow with the rows; the starts themselves are
// written by other workers. An open block that would span 4 GiB or more is made wide.
class BlockAssembly {
  public:
    BlockAssembly(const Resume& resume, tbb::task_group& writers) : writers_(writers) {
        const size_t full = static_cast<size_t>(resume.keep / RowBlock::ROWS);
        if (resume.previous)
            blocks_.assign(resume.previous->blocks().begin(),
                           resume.previous->blocks().begin() + static_cast<ptrdiff_t>(full));
        const uint64_t first =
            sealed_rows() < resume.keep ? resume.previous->row_start(sealed_rows()) : resume.from;
        open_ =
            RowBlock::allocate(RowBlock::ROWS, resume.from - first < RowBlock::NARROW_SPAN, first);
        for (uint64_t row = sealed_rows(); row < resume.keep; ++row)
            open_->set(open_count_++, resume.previous->row_start(row));
        open_->set(open_count_++, resume.from);
    }

    uint64_t rows() const { return sealed_rows() + open_count_; }

    // Makes room for the next `count` rows, of the chunk [base, end), taking the blocks it
    // begins from `ready` (narrow from `base`), then from blocks left over by earlier chunks,
    // rather than allocating them in the ordered stage. Blocks left in `ready` are kept for
    // the chunks after.
    void open(uint64_t count, uint64_t base, uint64_t end,
              std::vector<std::shared_ptr<RowBlock>>& ready) {
        const auto take = [&] {
            if (!ready.empty()) {
                auto block = std::move(ready.back());
                ready.pop_back();
                return block;
            }
            while (!spare_.empty()) {
                auto block = std::move(spare_.back());
                spare_.pop_back();
                if (end - block->base() <= RowBlock::NARROW_SPAN)
                    return block;
            }
            return RowBlock::allocate(RowBlock::ROWS, true, base);
        };
        if (!open_)
            open_ = take();
        else if (open_->narrow() && end - open_->base() > RowBlock::NARROW_SPAN)
            widen_open_block();
        first_ = rows();
        head_end_ = std::min(first_ + count, sealed_rows() + RowBlock::ROWS);
        const uint64_t full = (first_ + count - head_end_) / RowBlock::ROWS;
        for (uint64_t b = 0; b < full; ++b)
            direct_.push_back(take());
        tail_first_ = head_end_ + full * RowBlock::ROWS;
        open_end_ = first_ + count;
        if (open_end_ > tail_first_)
            tail_ = take();
        for (auto& block : ready) {
            if (spare_.size() < MAX_SPARE_BLOCKS)
                spare_.push_back(std::move(block));
        }
        ready.clear();
    }

    // The start of an opened row.
    void set(uint64_t row, uint64_t start) {
        if (row < head_end_)
            open_->set(static_cast<size_t>(row - sealed_rows()), start);
        else if (row < tail_first_)
            direct_[static_cast<size_t>((row - head_end_) / RowBlock::ROWS)]->set(
                static_cast<size_t>((row - head_end_) % RowBlock::ROWS), start);
        else
            tail_->set(static_cast<size_t>(row - tail_first_), start);
    }

    // Where the opened rows go, in row order.
    std::vector<BlockSpan> opened_spans() const {
        std::vector<BlockSpan> spans;
        spans.push_back(
            {open_, static_cast<size_t>(first_ - sealed_rows()), first_, head_end_ - first_});
        for (size_t b = 0; b < direct_.size(); ++b)
            spans.push_back({direct_[b], 0, head_end_ + b * RowBlock::ROWS, RowBlock::ROWS});
        if (tail_)
            spans.push_back({tail_, 0, tail_first_, open_end_ - tail_first_});
        return spans;
    }

    // The opened rows are all set, or will be by the writers.
    void commit() {
        if (head_end_ - sealed_rows() < RowBlock::ROWS) {
            open_count_ = static_cast<size_t>(head_end_ - sealed_rows());
            return;
        }
        blocks_.push_back(std::move(open_));
        for (auto& block : direct_)
            blocks_.push_back(std::move(block));
        direct_.clear();
        open_ = std::move(tail_);
        open_count_ = static_cast<size_t>(open_end_ - tail_first_);
    }

    // The opened rows are left out.
    void abandon() {
        direct_.clear();
        tail_.reset();
    }

    // Once the writers are done. A line feed that is the data's last byte starts no row.
    RowIndex finish(uint64_t data_end) {
        uint64_t count = rows();
        const uint64_t last = open_count_ > 0
                                  ? open_->start(open_count_ - 1)
                                  : blocks_.back()->start(static_cast<size_t>(RowBlock::ROWS - 1));
        if (last >= data_end) {
            --count;
            open_count_ -= open_count_ > 0 ? 1 : 0;
        }
        if (open_count_ > 0) {
            // The last block holds only its rows.
            const uint64_t base = open_->start(0);
            auto block = RowBlock::allocate(
                open_count_, open_->start(open_count_ - 1) - base < RowBlock::NARROW_SPAN, base);
            for (size_t i = 0; i < open_count_; ++i)
                block->set(i, open_->start(i));
            blocks_.push_back(std::move(block));
        }
        return RowIndex(std::move(blocks_), count, data_end);
    }

  private:
    uint64_t sealed_rows() const { return blocks_.size() * RowBlock::ROWS; }

    // Rare: rows of over a megabyte on average. Its rows may still be being written.
    void widen_open_block() {
        writers_.wait();
        auto wide = RowBlock::allocate(RowBlock::ROWS, false, 0);
        for (size_t i = 0; i < open_count_; ++i)
            wide->set(i, open_->start(i));
        open_ = std::move(wide);
    }

    tbb::task_group& writers_;
    std::vector<SharedRowBlock> blocks_;  // full ones only
    std::shared_ptr<RowBlock> open_;      // the next rows' block, none when the last is full
    size_t open_count_ = 0;
    // The rows opened: [first_, head_end_) in the open block, whole blocks, then
    // [tail_first_, open_end_) in the next open block.
    std::vector<std::shared_ptr<RowBlock>> direct_;
    std::shared_ptr<RowBlock> tail_;
    std::vector<std::shared_ptr<RowBlock>> spare_;  // allocated for earlier chunks, not needed
    uint64_t first_ = 0;
    uint64_t head_end_ = 0;
    uint64_t tail_first_ = 0;
    uint64_t open_end_ = 0;
};

// Scans the chunk's bytes before `until.byte` again from its actual start state, slice by
// slice, writing the opened rows from `first` on; false when the bytes no longer give what the
// first scan found (the file changed in between) or could not be read.
bool rescan_chunk(const FileSource& source, const BlockReader& reader, const Chunking& chunks,
                  const ChunkScan& scan, ScanState state, const Agreement& until, uint64_t first,
                  BlockAssembly& assembly) {
    const auto s = static_cast<size_t>(state);
    const uint64_t scan_start = chunks.scan_start(scan.chunk);
    const auto slices =
        static_cast<size_t>((until.byte - scan_start + SCAN_SLICE_BYTES - 1) / SCAN_SLICE_BYTES);
    std::atomic<bool> same{true};
    // Isolated: while it waits for its slices, the ordered stage's thread must not take up a
    // chunk's scan, which would hold up every chunk after this one.
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(size_t{0}, slices, [&](size_t i) {
            const ChunkCounts& before = scan.at_slice[i];
            const bool last_slice = i + 1 == slices;
            uint64_t row = first + before.rows[s];
            const uint64_t end_row =
                first + (last_slice ? until.rows : scan.at_slice[i + 1].rows[s]);
            const ScanState end_state = last_slice ? until.state : scan.at_slice[i + 1].end[s];
            if (row == end_row)
                return;
            ScanState at = before.end[s];
            const uint64_t end = std::min(chunks.slice_start(scan.chunk, i + 1), until.byte);
            const bool readable = for_each_slice(
                source, chunks.slice_start(scan.chunk, i), end,
                [&](const uint8_t* p, size_t n, uint64_t offset) {
                    reader.for_each_block(
                        p, n, offset, [&](const BlockMasks& m, unsigned last, uint64_t b) {
                            uint64_t rows = step(m, last, at);
                            while (rows && row < end_row) {
                                assembly.set(row++,
                                             b + static_cast<uint64_t>(std::countr_zero(rows)) + 1);
                                rows &= rows - 1;
                            }
                            if (rows)
                                row = end_row + 1;
                            return row <= end_row;
                        });
                    return true;
                });
            if (!readable || row != end_row || at != end_state)
                same.store(false, std::memory_order_relaxed);
        });
    });
    return same.load();
}

// One build: chunks are scanned in file order by a window of WINDOW_PER_WORKER chunks per
// worker and placed in the index in that order.
class WindowedBuild {
  public:
    WindowedBuild(const FileSource& source, uint8_t separator, const Chunking& chunks,
                  const Sender<IndexEvent>& progress, const StopCheck* stop, const Resume& resume)
        : source_(source),
          reader_(separator, chunks.total),
          chunks_(chunks),
          progress_(progress),
          stop_(stop),
          window_(std::min(WINDOW_PER_WORKER * static_cast<size_t>(std::max(
                                                   tbb::this_task_arena::max_concurrency(), 1)),
                           chunks.count)),
          ahead_(static_cast<size_t>(std::max<uint64_t>(window_, READ_AHEAD_BYTES / chunks.size))),
          scans_(window_),
          assembly_(resume, fills_),
          data_end_(chunks.total) {
        const size_t slices =
            static_cast<size_t>((chunks.size + SCAN_SLICE_BYTES - 1) / SCAN_SLICE_BYTES);
        for (auto& scan : scans_)
            scan.at_slice.reserve(slices + 1);
    }

    RowIndex run() {
        source_.will_need(chunks_.origin, ahead_ * chunks_.size);
        tbb::parallel_pipeline(
            window_,
            tbb::make_filter<void, ChunkScan*>(
                tbb::filter_mode::serial_in_order,
                [this](tbb::flow_control& control) { return next(control); }) &
                tbb::make_filter<ChunkScan*, ChunkScan*>(
                    tbb::filter_mode::parallel,
                    [this](ChunkScan* scan) { return this->scan(scan); }) &
                tbb::make_filter<ChunkScan*, void>(tbb::filter_mode::serial_in_order,
                                                   [this](ChunkScan* scan) { place(*scan); }));
        fills_.wait();
        if (unheard_ || data_end_ == 0)
            return {};
        return assembly_.finish(data_end_);
    }

  private:
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

    ChunkScan* next(tbb::flow_control& control) {
        if (next_ == chunks_.count || stopped()) {
            control.stop();
            return nullptr;
        }
        ChunkScan* scan = &scans_[next_ % window_];
        scan->chunk = next_++;
        scan->guess = known_.load(std::memory_order_relaxed);
        // Blocks for as many rows as a recent chunk had: allocated here, one chunk at a time,
        // since memory taken from many threads at once contends in the kernel, and taken while
        // the ordered stage would wait for it. Blocks of one piece of memory free it only
        // together, so they are not many more than a chunk needs.
        scan->blocks =
            RowBlock::allocate_narrow(recent_rows_.load(std::memory_order_relaxed) / RowBlock::ROWS,
                                      chunks_.start(scan->chunk));
        return scan;
    }

    ChunkScan* scan(ChunkScan* scan) {
        if (stopped())
            return scan;
        // Reads from storage are started well ahead, so that the disk always has work queued.
        if (scan->chunk + ahead_ < chunks_.count)
            source_.will_need(chunks_.start(scan->chunk + ahead_), chunks_.size);
        scan_chunk(source_, reader_, chunks_, room_, *scan);
        recent_rows_.store(scan->found, std::memory_order_relaxed);
        // A start in each page of the blocks (which need not begin at a page) takes the page's
        // fault here, in parallel.
        const uint64_t start = chunks_.start(scan->chunk);
        for (const auto& block : scan->blocks) {
            for (size_t r = 0; r < RowBlock::ROWS; r += PAGE_STARTS)
                block->set(r, start);
            block->set(RowBlock::ROWS - 1, start);
        }
        return scan;
    }

    // A chunk that cannot be read, or changed since it was scanned, ends the index at its
    // start: rows after it are left out rather than invented.
    void place(ChunkScan& scan) {
        place_rows(scan);
        room_.give_back(scan.held.pages);
        scan.held.pages.clear();
        scan.blocks.clear();
    }

    void place_rows(ChunkScan& scan) {
        if (stopped())
            return;
        const uint64_t start = chunks_.start(scan.chunk);
        const ScanState state = known_.load(std::memory_order_relaxed);
        const auto s = static_cast<size_t>(state);
        const ChunkCounts& totals = scan.totals();
        bool placed = scan.readable;
        if (placed && totals.rows[s] > 0) {
            const uint64_t first = assembly_.rows();
            assembly_.open(totals.rows[s], start, chunks_.end(scan.chunk), scan.blocks);
            // Rows held for the guess serve from where the actual start state agrees with it.
            const Agreement until = scan.overflowed ? Agreement{chunks_.end(scan.chunk),
                                                                totals.rows[s], 0, totals.end[s]}
                                                    : scan.agreed[s];
            placed = rescan_chunk(source_, reader_, chunks_, scan, state, until, first, assembly_);
            if (placed && !scan.overflowed)
                place_held(first + until.rows, until.guessed_rows, start, scan);
            if (placed)
                assembly_.commit();
            else
                assembly_.abandon();
        }
        if (!placed) {
            data_end_ = start;
            stopped_.store(true, std::memory_order_relaxed);
            return;
        }
        known_.store(totals.end[s], std::memory_order_relaxed);
        processed_ += chunks_.end(scan.chunk) - start;
        // Nobody listens any more once a send fails, or the caller asks to stop: the build stops.
        if (!progress_.send(
                IndexEvent{IndexEvent::Progress{processed_, chunks_.total - chunks_.origin}}) ||
            (stop_ && stop_->requested())) {
            unheard_ = true;
            stopped_.store(true, std::memory_order_relaxed);
        }
    }

    // The held starts from `from` on, for the rows from `first` on, are written on another
    // worker.
    void place_held(uint64_t first, size_t from, uint64_t start, ChunkScan& scan) {
        fills_.run([this, spans = assembly_.opened_spans(), held = std::move(scan.held), first,
                    from, start] {
            // Rows before `first` were set by a scan from the actual start state.
            for (const BlockSpan& span : spans) {
                const uint64_t end = span.first_row + span.rows;
                const uint64_t lo = std::max(span.first_row, first);
                if (lo >= end)
                    continue;
                auto r = static_cast<size_t>(span.at + (lo - span.first_row));
                held.for_each_run(from + static_cast<size_t>(lo - first),
                                  static_cast<size_t>(end - lo),
                                  [&](std::span<const uint32_t> offsets) {
                                      span.block->set_offsets(r, start, offsets);
                                      r += offsets.size();
                                  });
            }
            room_.give_back(held.pages);
        });
    }

    const FileSource& source_;
    const BlockReader reader_;
    const Chunking& chunks_;
    const Sender<IndexEvent>& progress_;
    const StopCheck* stop_;  // none: only the progress channel stops the build
    const size_t window_;
    const size_t ahead_;  // in chunks
    std::vector<ChunkScan> scans_;
    StartPages room_;
    tbb::task_group fills_;  // writers of held row starts into the index's blocks
    BlockAssembly assembly_;
    size_t next_ = 0;
    // The start state of the chunk after the last one placed: the likeliest for the next ones.
    std::atomic<ScanState> known_{ScanState::FieldStart};
    std::atomic<bool> stopped_{false};
    std::atomic<size_t> recent_rows_{0};  // found by a chunk scanned lately
    bool unheard_ = false;
    uint64_t processed_ = 0;
    uint64_t data_end_;
};

RowIndex index_from(const FileSource& source, uint8_t separator, uint64_t chunk_bytes,
                    const Sender<IndexEvent>& progress, const StopCheck* stop,
                    const Resume& resume) {
    Chunking chunks;
    chunks.origin = resume.from;
    chunks.total = source.current_len();
    if (chunks.total <= resume.from)
        return {};
    chunks.size = std::clamp<uint64_t>(chunk_bytes, 1, MAX_CHUNK_BYTES);
    chunks.count =
        static_cast<size_t>((chunks.total - chunks.origin + chunks.size - 1) / chunks.size);
    chunks.begin = resume.keep == 0 ? scan_begin(source, chunks.total) : resume.from;
    return WindowedBuild(source, separator, chunks, progress, stop, resume).run();
}

// The rows of [from, total), row `keep` starting at `from` at a field's start, scanned on the
// calling thread: for a growth of at most one chunk the workers gain nothing and their start
// costs more than the scan. Absent when a slice cannot be read.
std::optional<RowIndex> grow_on_this_thread(const FileSource& source, uint8_t separator,
                                            const RowIndex& previous, uint64_t keep, uint64_t from,
                                            uint64_t total) {
    RowIndexBuilder builder(previous, keep);
    builder.push(from);
    ScanState state = ScanState::FieldStart;
    const BlockReader reader(separator, total);
    const bool readable =
        for_each_slice(source, from, total, [&](const uint8_t* p, size_t n, uint64_t at) {
            reader.for_each_block(p, n, at, [&](const BlockMasks& m, unsigned last, uint64_t b) {
                for (uint64_t rows = step(m, last, state); rows; rows &= rows - 1)
                    builder.push(b + static_cast<uint64_t>(std::countr_zero(rows)) + 1);
                return true;
            });
            return true;
        });
    if (!readable)
        return std::nullopt;
    return builder.finish(total);
}

}  // namespace

RowIndex build_index(const FileSource& source, uint8_t separator, uint64_t chunk_bytes,
                     const Sender<IndexEvent>& progress) {
    return index_from(source, separator, chunk_bytes, progress, nullptr, Resume{});
}

RowIndex grow_index(const FileSource& source, uint8_t separator, const RowIndex& previous,
                    uint64_t chunk_bytes, const StopCheck& stop) {
    // Nobody reads the progress, but a receiver is kept: a send that fails means "stop".
    auto [sender, unread] = make_channel<IndexEvent>();
    // Row 0 may begin with a byte-order mark, which only a fresh scan skips.
    if (previous.row_count() < 2 || source.current_len() < previous.data_end())
        return index_from(source, separator, chunk_bytes, sender, &stop, Resume{});
    const uint64_t keep = previous.row_count() - 1;
    const uint64_t from = previous.row_start(keep);
    const uint64_t total = source.current_len();
    if (total - from <= std::max<uint64_t>(chunk_bytes, 1)) {
        // A slice that cannot be read is left to the build below, which says where rows end.
        if (auto grown = grow_on_this_thread(source, separator, previous, keep, from, total))
            return stop.requested() ? RowIndex{} : std::move(*grown);
    }
    return index_from(source, separator, chunk_bytes, sender, &stop, Resume{&previous, keep, from});
}

RowIndex build_index_quiet(const FileSource& source, uint8_t separator, const StopCheck& stop) {
    // Nobody reads the progress, but a receiver is kept: a send that fails means "stop".
    auto [sender, unread] = make_channel<IndexEvent>();
    return index_from(source, separator, INDEX_CHUNK_BYTES, sender, &stop, Resume{});
}

Receiver<IndexEvent> spawn_indexer(std::shared_ptr<const FileSource> source, uint8_t separator,
                                   uint64_t chunk_bytes) {
    auto [sender, receiver] = make_channel<IndexEvent>();
    spawn_joinable(
        [source = std::move(source), separator, chunk_bytes, sender = std::move(sender)] {
            run_job_within_memory("indexer le fichier", sender, [&] {
                auto index = std::make_shared<const RowIndex>(
                    build_index(*source, separator, chunk_bytes, sender));
                sender.send(IndexEvent{IndexEvent::Done{std::move(index)}});
            });
        });
    return std::move(receiver);
}

Receiver<IndexEvent> spawn_default_indexer(std::shared_ptr<const FileSource> source,
                                           uint8_t separator) {
    return spawn_indexer(std::move(source), separator, INDEX_CHUNK_BYTES);
}

RowIndex read_preview(const FileSource& source, uint8_t separator, uint64_t max_rows) {
    const uint64_t a = source.mapped_len();
    if (max_rows == 0 || a == 0)
        return {};
    const uint64_t n = std::min(a, PREVIEW_SAMPLE_BYTES);
    std::vector<uint8_t> buffer(n);
    if (!source.read_exact_at(0, buffer))
        return {};

    const bool bom = n >= 3 && buffer[0] == 0xEF && buffer[1] == 0xBB && buffer[2] == 0xBF;
    const uint64_t begin = bom ? 3 : 0;
    std::vector<uint64_t> starts = {0};
    ScanState state = ScanState::FieldStart;
    const BlockReader reader(separator, a);
    reader.for_each_block(
        buffer.data() + begin, static_cast<size_t>(n - begin), begin,
        [&](const BlockMasks& m, unsigned last, uint64_t at) {
            uint64_t rows = step(m, last, state);
            while (rows && starts.size() < max_rows + 1) {
                starts.push_back(at + static_cast<uint64_t>(std::countr_zero(rows)) + 1);
                rows &= rows - 1;
            }
            return starts.size() < max_rows + 1;
        });
    uint64_t data_end = a;
    if (starts.size() == max_rows + 1) {
        data_end = starts.back();
        starts.pop_back();
    } else if (a > PREVIEW_SAMPLE_BYTES) {
        // The sample is only the head of the file: its last row may be cut.
        data_end = starts.back();
        starts.pop_back();
    }
    return RowIndex::from_starts(starts, data_end);
}

}  // namespace ostrany
