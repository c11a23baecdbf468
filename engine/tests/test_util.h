// Small fixtures shared by the engine tests: a private temporary directory and files in it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/file_source.h"
#include "engine/indexer.h"
#include "engine/jobs.h"

namespace ostrany::test {

// The jobs a test leaves running end before its test program does, as they do in the viewer.
class JobsStoppedAtExit : public testing::Environment {
  public:
    void TearDown() override { stop_all_jobs(); }
};
// Registered once per test program that includes this header (gtest owns it).
inline testing::Environment* const jobs_stopped_at_exit =
    testing::AddGlobalTestEnvironment(new JobsStoppedAtExit);

// This process's resident pages of mapped files, from /proc/self/status.
inline uint64_t resident_file_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("RssFile:"))
            return std::stoull(line.substr(8)) * 1024;
    }
    return 0;
}

class TempDir {
  public:
    TempDir() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("ostrany-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(const std::string& name, std::string_view bytes) const {
        auto p = path_ / name;
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }

  private:
    std::filesystem::path path_;
};

inline std::vector<uint64_t> starts_of(const RowIndex& index) {
    std::vector<uint64_t> starts;
    for (uint64_t row = 0; row < index.row_count(); ++row)
        starts.push_back(index.row_start(row));
    return starts;
}

// The reading rule, one byte and one state at a time. A quote opens a quoted field only as a
// field's first byte; inside, "" is a literal quote and any other quote closes the quoting, the
// bytes after it up to the separator staying in the field; elsewhere a quote is an ordinary byte
// and never a separator.
enum class ReferenceState { FieldStart, Unquoted, Quoted, AfterQuote };

// The state after `c`; `kept` tells whether c is part of the field's text and `ends_field`
// whether it ends the field (a separator, or for rows a line feed).
inline ReferenceState reference_step(ReferenceState state, char c, char separator, bool& kept,
                                     bool& ends_field) {
    kept = false;
    ends_field = false;
    const bool is_separator = c == separator && c != '"';
    switch (state) {
        case ReferenceState::Quoted:
            if (c == '"')
                return ReferenceState::AfterQuote;
            kept = true;
            return ReferenceState::Quoted;
        case ReferenceState::AfterQuote:
            if (c == '"') {
                kept = true;
                return ReferenceState::Quoted;
            }
            break;
        case ReferenceState::FieldStart:
            if (c == '"')
                return ReferenceState::Quoted;
            break;
        case ReferenceState::Unquoted:
            break;
    }
    if (is_separator) {
        ends_field = true;
        return ReferenceState::FieldStart;
    }
    kept = true;
    return ReferenceState::Unquoted;
}

// Row starts: a line feed outside a quoted field starts a row unless it is the last byte. A
// byte-order mark at the file's start is not part of the first field.
inline RowIndex reference_index(std::string_view bytes, char separator = ',') {
    std::vector<uint64_t> starts;
    if (!bytes.empty())
        starts.push_back(0);
    auto state = ReferenceState::FieldStart;
    bool kept = false;
    bool ends_field = false;
    for (size_t p = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0; p < bytes.size(); ++p) {
        if (bytes[p] == '\n' && state != ReferenceState::Quoted) {
            state = ReferenceState::FieldStart;
            if (p + 1 < bytes.size())
                starts.push_back(p + 1);
            continue;
        }
        state = reference_step(state, bytes[p], separator, kept, ends_field);
    }
    return RowIndex::from_starts(starts, bytes.size());
}

// The fields of a prepared row, unquoted, not decoded.
inline std::vector<std::string> reference_fields(std::string_view row, char separator) {
    std::vector<std::string> fields(1);
    auto state = ReferenceState::FieldStart;
    bool kept = false;
    bool ends_field = false;
    for (const char c : row) {
        state = reference_step(state, c, separator, kept, ends_field);
        if (ends_field)
            fields.emplace_back();
        else if (kept)
            fields.back() += c;
    }
    return fields;
}

// A row's bytes as the readers prepare them: line end, then on row 0 a byte-order mark, removed.
inline std::string reference_prepared(std::string_view bytes, const RowIndex& index, uint64_t row) {
    const auto [start, end] = index.row_span(row);
    std::string r(bytes.substr(start, end - start));
    if (!r.empty() && r.back() == '\n')
        r.pop_back();
    if (!r.empty() && r.back() == '\r')
        r.pop_back();
    if (row == 0 && r.starts_with("\xEF\xBB\xBF"))
        r.erase(0, 3);
    return r;
}

inline std::shared_ptr<const FileSource> open_source(const std::filesystem::path& p) {
    auto source = FileSource::open(p);
    if (!source)
        throw std::runtime_error("open failed: " + source.error().message());
    return *source;
}

// Drains a channel until it closes, with a generous bound so that a broken job fails the test
// instead of hanging it.
template <class T>
std::vector<T> drain(Receiver<T>& receiver) {
    std::vector<T> messages;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = receiver.try_recv();
        if (message) {
            messages.push_back(std::move(*message));
        } else if (message.error() == RecvError::Disconnected) {
            return messages;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    throw std::runtime_error("channel did not close in time");
}

// What a job sent until its channel closed: its Progress messages, then its final messages
// (every other one; a job sends exactly one, last).
template <class Event>
struct JobMessages {
    std::vector<typename Event::Progress> progress;
    std::optional<Event> final;  // the last final message
    size_t finals = 0;
    bool final_came_last = true;  // nothing followed the first final message
};

template <class Event>
JobMessages<Event> drain_job(Receiver<Event>& receiver) {
    JobMessages<Event> job;
    for (auto& message : drain(receiver)) {
        if (job.finals > 0)
            job.final_came_last = false;
        if (auto* progress = std::get_if<typename Event::Progress>(&message.value)) {
            job.progress.push_back(*progress);
        } else {
            job.final = std::move(message);
            ++job.finals;
        }
    }
    return job;
}

}  // namespace ostrany::test
