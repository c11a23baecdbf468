#include "engine/jobs.h"

#include <cstdio>
#include <cstdlib>

namespace ostrany {

namespace detail {
void thread_spawn_failed() {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
}
}  // namespace detail

std::string out_of_memory_text(std::string_view task) {
    std::string text = "Mémoire insuffisante pour ";
    text += task;
    text += '.';
    return text;
}

std::vector<WorkRange> work_ranges(uint64_t start, uint64_t end) {
    std::vector<WorkRange> ranges;
    if (end <= start)
        return ranges;
    ranges.reserve((end - start + WORK_RANGE_ROWS - 1) / WORK_RANGE_ROWS);
    for (uint64_t s = start; s < end; s += WORK_RANGE_ROWS) {
        ranges.push_back({s, end - s > WORK_RANGE_ROWS ? s + WORK_RANGE_ROWS : end});
    }
    return ranges;
}

std::vector<uint64_t> join_row_lists(std::vector<std::vector<uint64_t>>& lists) {
    if (lists.size() == 1)
        return std::move(lists.front());
    size_t total = 0;
    for (const auto& list : lists)
        total += list.size();
    std::vector<uint64_t> rows;
    rows.reserve(total);
    for (auto& list : lists) {
        rows.insert(rows.end(), list.begin(), list.end());
        std::vector<uint64_t>().swap(list);
    }
    return rows;
}

}  // namespace ostrany
