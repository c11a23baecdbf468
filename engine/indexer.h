// The row index: the byte offset at which each row begins. A line feed between double quotes
// does not end a row.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "engine/file_source.h"
#include "engine/jobs.h"

namespace ostrany {

inline constexpr uint64_t INDEX_CHUNK_BYTES = 16 * 1024 * 1024;
inline constexpr uint64_t PREVIEW_SAMPLE_BYTES = 4 * 1024 * 1024;
inline constexpr uint64_t PREVIEW_ROWS = 1000;

// A vector whose resize leaves new elements uninitialised: the index of a large file is filled
// in parallel, and zero-filling it first would cost a pass of its own.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    using std::allocator<T>::allocator;
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using RowStarts = std::vector<uint64_t, DefaultInitAllocator<uint64_t>>;

struct RowIndex {
    RowStarts starts;
    uint64_t data_end = 0;

    uint64_t row_count() const { return starts.size(); }
    // [start, end) of a row below the row count, line end included.
    std::pair<uint64_t, uint64_t> row_span(uint64_t row) const {
        return {starts[row], row + 1 < starts.size() ? starts[row + 1] : data_end};
    }
};

struct IndexEvent {
    struct Progress {
        uint64_t processed = 0;
        uint64_t total = 0;
    };
    struct Done {
        std::shared_ptr<const RowIndex> index;
    };
    std::variant<Progress, Done> value;
};

// One line feed seen by pass 1: the offset just after it, and whether the quotes counted
// from the chunk's first byte through it are odd (kept in the top bit).
struct LineEnd {
    uint64_t packed = 0;
    static constexpr uint64_t ODD_BIT = 1ull << 63;
    uint64_t next_start() const { return packed & ~ODD_BIT; }
    bool odd_quotes() const { return packed & ODD_BIT; }
};

struct ChunkScan {
    std::vector<LineEnd> line_ends;
    uint64_t quotes = 0;
};

uint64_t row_of_offset(const RowIndex& index, uint64_t offset);

// The index of the whole file as it is now; sends Progress after each chunk. A chunk that
// cannot be read (the file shrank, an I/O error) ends the index at that chunk's start: rows
// after it are left out rather than invented.
RowIndex build_index(const FileSource& source, uint64_t chunk_bytes,
                     const Sender<IndexEvent>& progress);
RowIndex build_index_quiet(const FileSource& source);

Receiver<IndexEvent> spawn_indexer(std::shared_ptr<const FileSource> source, uint64_t chunk_bytes);
Receiver<IndexEvent> spawn_default_indexer(std::shared_ptr<const FileSource> source);

// The first rows, from one read of at most PREVIEW_SAMPLE_BYTES of the mapping.
RowIndex read_preview(const FileSource& source, uint64_t max_rows);

}  // namespace ostrany
