// Small fixtures shared by the engine tests: a private temporary directory and files in it.
#pragma once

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

// One-pass reference of the row boundary rule: a line feed outside quotes starts a row, unless
// it is the last byte.
inline RowIndex reference_index(std::string_view bytes) {
    RowIndex index;
    if (bytes.empty())
        return index;
    index.starts.push_back(0);
    bool odd = false;
    for (size_t p = 0; p < bytes.size(); ++p) {
        if (bytes[p] == '"')
            odd = !odd;
        else if (bytes[p] == '\n' && !odd && p + 1 < bytes.size())
            index.starts.push_back(p + 1);
    }
    index.data_end = bytes.size();
    return index;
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
