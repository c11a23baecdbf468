// Collecting what a row-list job sent, for the tests of the jobs that report RowListEvent.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/indexer.h"
#include "engine/jobs.h"
#include "engine/tests/test_util.h"

namespace ostrany::test {

struct RowListOutcome {
    std::vector<RowListEvent::Progress> progress;
    std::optional<std::vector<uint64_t>> done;
    bool cancelled = false;
    std::optional<std::string> failed;
    size_t finals = 0;            // Done, Cancelled and Failed messages
    bool final_came_last = true;  // nothing followed the final message
};

inline RowListOutcome row_list_outcome(Receiver<RowListEvent>& receiver) {
    auto job = drain_job(receiver);
    RowListOutcome outcome{std::move(job.progress), std::nullopt, false, std::nullopt, job.finals,
                           job.final_came_last};
    if (job.final) {
        if (auto* done = std::get_if<RowListEvent::Done>(&job.final->value))
            outcome.done = std::move(done->rows);
        else if (auto* failed = std::get_if<RowListEvent::Failed>(&job.final->value))
            outcome.failed = std::move(failed->message);
        else
            outcome.cancelled = true;
    }
    return outcome;
}

inline uint64_t largest_done(const RowListOutcome& outcome) {
    uint64_t largest = 0;
    for (const auto& p : outcome.progress)
        largest = std::max(largest, p.done);
    return largest;
}

// A file written into `dir`, opened and indexed.
struct IndexedFile {
    std::shared_ptr<const FileSource> source;
    std::shared_ptr<const RowIndex> index;
};

inline IndexedFile indexed_file(const TempDir& dir, const std::string& name, std::string_view bytes,
                                uint8_t separator = ',') {
    auto source = open_source(dir.write(name, bytes));
    auto index = std::make_shared<const RowIndex>(build_index_quiet(*source, separator));
    return {source, index};
}

// Waits until every job holding `source` has let go of it.
inline bool released(std::weak_ptr<const FileSource> source) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!source.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return source.expired();
}

}  // namespace ostrany::test
