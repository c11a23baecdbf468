// The row index's storage: the start of each row, kept in immutable blocks of ROWS rows that
// indexes share by reference, so that the index built after an append reuses every full block
// of the one before it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace ostrany {

// The starts of up to ROWS consecutive rows: 32-bit offsets from a base, or, for rows that
// span 4 GiB or more, the plain 64-bit starts.
class RowBlock {
  public:
    static constexpr uint64_t ROWS = 4096;
    static constexpr uint64_t NARROW_SPAN = uint64_t{1} << 32;

    // Room for `rows` starts, none written yet. Narrow when every start will be in
    // [base, base + NARROW_SPAN).
    static std::shared_ptr<RowBlock> allocate(size_t rows, bool narrow, uint64_t base);
    // `count` narrow blocks of ROWS starts from `base`, taken from memory in one piece: for a
    // build that allocates thousands of blocks, far fewer calls into the allocator and kernel.
    static std::vector<std::shared_ptr<RowBlock>> allocate_narrow(size_t count, uint64_t base);

    uint64_t start(size_t i) const { return narrow_ ? base_ + narrow_.get()[i] : wide_[i]; }
    size_t capacity() const { return capacity_; }
    bool narrow() const { return narrow_ != nullptr; }
    uint64_t base() const { return base_; }  // of a narrow block
    size_t bytes() const;

    // Only while the block is not yet shared.
    void set(size_t i, uint64_t start) {
        if (narrow_)
            narrow_.get()[i] = static_cast<uint32_t>(start - base_);
        else
            wide_[i] = start;
    }
    // Starts from i on: `base` plus each offset.
    void set_offsets(size_t i, uint64_t base, std::span<const uint32_t> offsets);

  private:
    uint64_t base_ = 0;
    size_t capacity_ = 0;
    std::shared_ptr<uint32_t[]> narrow_;  // may share its memory with other blocks
    std::unique_ptr<uint64_t[]> wide_;
};

using SharedRowBlock = std::shared_ptr<const RowBlock>;

// The byte offset at which each row begins, and the end of the indexed data. Row i covers
// [start of i, start of i + 1), the last row [its start, data_end). Never changes once built.
class RowIndex {
  public:
    RowIndex() = default;
    // Every block but the last holds RowBlock::ROWS of the rows.
    RowIndex(std::vector<SharedRowBlock> blocks, uint64_t row_count, uint64_t data_end);
    // From a list of increasing starts beginning at 0, each below data_end.
    static RowIndex from_starts(std::span<const uint64_t> starts, uint64_t data_end);

    uint64_t row_count() const { return row_count_; }
    uint64_t data_end() const { return data_end_; }
    // The first byte of a row below the row count.
    uint64_t row_start(uint64_t row) const {
        return blocks_[static_cast<size_t>(row / RowBlock::ROWS)]->start(
            static_cast<size_t>(row % RowBlock::ROWS));
    }
    // [start, end) of a row below the row count, line end included.
    std::pair<uint64_t, uint64_t> row_span(uint64_t row) const {
        return {row_start(row), row + 1 < row_count_ ? row_start(row + 1) : data_end_};
    }
    const std::vector<SharedRowBlock>& blocks() const { return blocks_; }
    // Memory held by the blocks, for measurements.
    size_t bytes() const;

  private:
    std::vector<SharedRowBlock> blocks_;
    uint64_t row_count_ = 0;
    uint64_t data_end_ = 0;
};

// Builds an index row by row. Started from an existing index, it keeps that index's first rows,
// sharing its full blocks rather than copying them.
class RowIndexBuilder {
  public:
    RowIndexBuilder() = default;
    // Rows [0, keep) of `previous` (keep at most its row count).
    RowIndexBuilder(const RowIndex& previous, uint64_t keep);

    uint64_t row_count() const { return sealed_rows() + pending_.size(); }
    // The next row's start, above the last one pushed.
    void push(uint64_t start);
    // The index of the rows pushed, each start below data_end; the builder is left empty.
    RowIndex finish(uint64_t data_end);

  private:
    uint64_t sealed_rows() const { return blocks_.size() * RowBlock::ROWS; }
    void seal();

    std::vector<SharedRowBlock> blocks_;  // full ones only
    std::vector<uint64_t> pending_;       // fewer than ROWS
};

uint64_t row_of_offset(const RowIndex& index, uint64_t offset);

}  // namespace ostrany
