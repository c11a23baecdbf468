// What a document keeps of its search, its column filter and its log filter. The frame logic
// stores the progress and results of the view job here; the search and filter controls edit the
// texts and start the jobs.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace ostrany {

// The progress of a search or filter job as last reported.
struct JobProgress {
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    struct Running {
        uint64_t done = 0;
        uint64_t total = 0;
        friend bool operator==(const Running&, const Running&) = default;
    };
    std::variant<Idle, Running> value;

    bool is_idle() const { return std::holds_alternative<Idle>(value); }
    friend bool operator==(const JobProgress&, const JobProgress&) = default;
};

struct SearchState {
    JobProgress status;
    std::string query;
    std::vector<uint64_t> matches;  // file rows, increasing, from the last finished search
    size_t current = 0;             // index into matches
};

struct FilterState {
    JobProgress status;
    std::string text;
    size_t column = 0;
};

struct LogFilter {
    std::vector<uint8_t> levels;  // LogLevel codes in the order they were switched on
    std::string from;
    std::string to;
};

}  // namespace ostrany
