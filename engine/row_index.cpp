/*
 * Keeps the start of each row in blocks and finds the row that holds a byte offset. The builder
 * gathers starts in pending_ and seals them into a block whenever ROWS have come together; finish
 * seals the rest and hands the blocks to a RowIndex. A block is written only before it goes on as
 * a pointer to const, which lets a later index share it. Starts have to be pushed in increasing
 * order: the narrow test and the binary search both rely on it.
 */
#include "engine/row_index.h"

#include <algorithm>

namespace ostrany {

std::shared_ptr<RowBlock> RowBlock::allocate(size_t rows, bool narrow, uint64_t base) {
    auto block = std::make_shared<RowBlock>();
    block->capacity_ = rows;
    if (narrow) {
        block->base_ = base;
        block->narrow_.reset(new uint32_t[rows]);
    } else {
        block->wide_.reset(new uint64_t[rows]);
    }
    return block;
}

std::vector<std::shared_ptr<RowBlock>> RowBlock::allocate_narrow(size_t count, uint64_t base) {
    std::vector<std::shared_ptr<RowBlock>> blocks;
    if (count == 0)
        return blocks;
    const std::shared_ptr<uint32_t[]> memory(new uint32_t[count * ROWS]);
    blocks.reserve(count);
    for (size_t b = 0; b < count; ++b) {
        auto block = std::make_shared<RowBlock>();
        block->capacity_ = ROWS;
        block->base_ = base;
        // Points at this block's own stretch but shares ownership of the whole piece, so the
        // memory lives until the last of these blocks is gone.
        block->narrow_ = std::shared_ptr<uint32_t[]>(memory, memory.get() + b * ROWS);
        blocks.push_back(std::move(block));
    }
    return blocks;
}

void RowBlock::set_offsets(size_t i, uint64_t base, std::span<const uint32_t> offsets) {
    // Offsets can be copied as they are only when they count from the block's own base; otherwise
    // each is widened to a full start, which set stores in the block's form.
    if (narrow_ && base == base_) {
        std::copy(offsets.begin(), offsets.end(), narrow_.get() + i);
        return;
    }
    for (uint32_t offset : offsets)
        set(i++, base + offset);
}

size_t RowBlock::bytes() const {
    return sizeof(RowBlock) + capacity_ * (narrow_ ? sizeof(uint32_t) : sizeof(uint64_t));
}

RowIndex::RowIndex(std::vector<SharedRowBlock> blocks, uint64_t row_count, uint64_t data_end)
    : blocks_(std::move(blocks)), row_count_(row_count), data_end_(row_count == 0 ? 0 : data_end) {
    if (row_count_ == 0)
        blocks_.clear();
}

RowIndex RowIndex::from_starts(std::span<const uint64_t> starts, uint64_t data_end) {
    RowIndexBuilder builder;
    for (uint64_t start : starts)
        builder.push(start);
    return builder.finish(data_end);
}

size_t RowIndex::bytes() const {
    size_t total = blocks_.capacity() * sizeof(SharedRowBlock);
    for (const auto& block : blocks_)
        total += block->bytes();
    return total;
}

RowIndexBuilder::RowIndexBuilder(const RowIndex& previous, uint64_t keep) {
    keep = std::min(keep, previous.row_count());
    const size_t full = static_cast<size_t>(keep / RowBlock::ROWS);
    blocks_.assign(previous.blocks().begin(),
                   previous.blocks().begin() + static_cast<ptrdiff_t>(full));
    // Rows after the last full block are copied, as their block still has to grow: a keep of 10000
    // shares 2 blocks (8192 rows) and leaves 1808 pending.
    for (uint64_t row = sealed_rows(); row < keep; ++row)
        pending_.push_back(previous.row_start(row));
}

void RowIndexBuilder::push(uint64_t start) {
    pending_.push_back(start);
    if (pending_.size() == RowBlock::ROWS)
        seal();
}

void RowIndexBuilder::seal() {
    const uint64_t base = pending_.front();
    const bool narrow = pending_.back() - base < RowBlock::NARROW_SPAN;
    auto block = RowBlock::allocate(pending_.size(), narrow, base);
    for (size_t i = 0; i < pending_.size(); ++i)
        block->set(i, pending_[i]);
    blocks_.push_back(std::move(block));
    pending_.clear();
}

RowIndex RowIndexBuilder::finish(uint64_t data_end) {
    // Counted before sealing, because sealed_rows takes every block as full: 5000 rows would read
    // as 8192 afterwards.
    const uint64_t rows = row_count();
    if (!pending_.empty())
        seal();
    RowIndex index(std::move(blocks_), rows, data_end);
    blocks_.clear();
    return index;
}

uint64_t row_of_offset(const RowIndex& index, uint64_t offset) {
    const auto& blocks = index.blocks();
    if (index.row_count() == 0)
        return 0;
    // The last block whose first start is at or below the offset, then the row inside it.
    const auto block_it = std::upper_bound(
        blocks.begin(), blocks.end(), offset,
        [](uint64_t value, const SharedRowBlock& block) { return value < block->start(0); });
    if (block_it == blocks.begin())
        return 0;
    const size_t b = static_cast<size_t>(block_it - blocks.begin()) - 1;
    const uint64_t first = b * RowBlock::ROWS;
    uint64_t lo = 0;  // rows [first + lo, first + hi) hold the answer
    uint64_t hi = std::min(RowBlock::ROWS, index.row_count() - first);
    // Row lo starts at or below the offset, row hi (if there is one) above it. With starts 0, 10,
    // 25 and offset 12, lo and hi go from 0, 3 to 1, 3 to 1, 2, and the answer is row 1.
    while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (blocks[b]->start(static_cast<size_t>(mid)) <= offset)
            lo = mid;
        else
            hi = mid;
    }
    return first + lo;
}

}  // namespace ostrany
