#include "engine/jobs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_map>

namespace ostrany {

namespace {

// The threads of the jobs: running ones by id, and ended ones not yet joined. A job's thread
// moves its own handle to `ended` once its body and everything the body held are gone.
struct JobThreads {
    std::mutex mutex;
    std::unordered_map<std::thread::id, std::thread> running;
    std::vector<std::thread> ended;

    std::vector<std::thread> take_ended() {
        std::lock_guard lock(mutex);
        return std::exchange(ended, {});
    }
    std::vector<std::thread> take_all() {
        std::lock_guard lock(mutex);
        std::vector<std::thread> all = std::exchange(ended, {});
        for (auto& [id, thread] : running)
            all.push_back(std::move(thread));
        running.clear();
        return all;
    }
};

// Never destroyed: a job thread may still report its end while the program exits.
JobThreads& job_threads() {
    static auto* threads = new JobThreads;
    return *threads;
}

void join_all(std::vector<std::thread> threads) {
    for (auto& thread : threads)
        thread.join();
}

}  // namespace

namespace detail {

std::atomic<bool> jobs_stopping = false;
std::atomic<void (*)()> message_waker = nullptr;

void thread_spawn_failed() {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
}

void start_job_thread(std::move_only_function<void()> body) {
    JobThreads& threads = job_threads();
    // Threads that have ended are joined here, so that their number stays small.
    join_all(threads.take_ended());
    // The lock is held until the handle is stored: the new thread cannot report its end before.
    std::lock_guard lock(threads.mutex);
    try {
        std::thread thread([body = std::move(body)]() mutable {
            std::exchange(body, nullptr)();
            JobThreads& all = job_threads();
            std::lock_guard end_lock(all.mutex);
            // Absent when stop_all_jobs has already taken the handle to join it.
            if (auto node = all.running.extract(std::this_thread::get_id()))
                all.ended.push_back(std::move(node.mapped()));
        });
        const auto id = thread.get_id();
        threads.running.emplace(id, std::move(thread));
    } catch (...) {
        thread_spawn_failed();
    }
}

}  // namespace detail

void set_message_waker(void (*wake)()) {
    detail::message_waker.store(wake, std::memory_order_release);
}

void stop_all_jobs() {
    detail::jobs_stopping = true;
    // A job may start another as it ends: joined until none is left.
    for (auto threads = job_threads().take_all(); !threads.empty();
         threads = job_threads().take_all()) {
        join_all(std::move(threads));
    }
    detail::jobs_stopping = false;
}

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

std::vector<uint64_t> join_row_lists(const SharedRows& kept, uint64_t first_row,
                                     std::vector<std::vector<uint64_t>>& lists) {
    if (!kept)
        return join_row_lists(lists);
    const auto kept_end = std::lower_bound(kept->begin(), kept->end(), first_row);
    size_t total = static_cast<size_t>(kept_end - kept->begin());
    for (const auto& list : lists)
        total += list.size();
    std::vector<uint64_t> rows;
    rows.reserve(total);
    rows.insert(rows.end(), kept->begin(), kept_end);
    for (auto& list : lists) {
        rows.insert(rows.end(), list.begin(), list.end());
        std::vector<uint64_t>().swap(list);
    }
    return rows;
}

}  // namespace ostrany
