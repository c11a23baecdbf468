// The log-line model (format, level, timestamp of a line) and the log filter job built on it.
// Nothing parsed is kept: lines are parsed again whenever they are shown or filtered.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file_source.h"
#include "engine/indexer.h"
#include "engine/jobs.h"
#include "engine/rows.h"

namespace ostrany {

enum class LogFormat { Json, KeyValue, Plain };

// In order of severity; the value of each level is its code.
enum class LogLevel : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view log_level_text(LogLevel level);

// A date and time of day without zone, to the nanosecond; compares in time order.
struct DateTime {
    std::chrono::local_days date;
    std::chrono::nanoseconds time{0};  // since midnight, below 24 h

    friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

struct LogLine {
    std::string text;
    std::optional<DateTime> timestamp;
    std::optional<LogLevel> level;
};

// Non-blank lines looked at by format detection (and lines by dialect sniffing).
inline constexpr size_t SNIFF_LINES = 20;
inline constexpr size_t TIMESTAMP_PREFIX_CHARS = 29;
inline constexpr size_t MIN_TIMESTAMP_BYTES = 10;

// The whole text, white space trimmed, as RFC 3339 (converted to UTC) or as one of
// YYYY-MM-DDTHH:MM:SS[.f], YYYY-MM-DD HH:MM:SS[.f], YYYY/MM/DD HH:MM:SS (as written).
std::optional<DateTime> parse_timestamp(std::string_view text);

// The whole text as a level word, in any ASCII case.
std::optional<LogLevel> parse_level(std::string_view text);

// The first level word standing alone in free text, by the words' order of precedence.
std::optional<LogLevel> detect_level_word(std::string_view line);

// A timestamp at the start of the line (white space before and after it allowed).
std::optional<DateTime> leading_timestamp(std::string_view line);

// `line` is valid UTF-8, as line_text gives it.
LogLine parse_log_line(std::string_view line, LogFormat format);

LogFormat detect_log_format(std::span<const uint8_t> sample);

// The first n lines of the sample holding a byte other than ASCII white space, untrimmed.
std::vector<std::string_view> first_nonblank_lines(std::span<const uint8_t> sample, size_t n);

// ---- Log filter job ----

// What every work unit of one log filter run tests.
struct LogFilterRun {
    const FileSource& source;
    const RowIndex& index;
    LogFormat format;
    std::vector<uint8_t> levels;  // level codes to keep; empty keeps every line
    std::optional<DateTime> from;
    std::optional<DateTime> to;
    bool latin1;
    const FinishedRows* finished = nullptr;  // told of each range done, when set
};

// The rows of `range` whose lines pass the filter, in increasing order. The caller runs it
// under its job's WorkPass (cancel rule and progress).
std::vector<uint64_t> filter_log_rows_fold(const LogFilterRun& run, WorkRange range);

// Done with the rows of [first_row, row count) whose lines pass, after the rows of `kept` below
// first_row (join_row_lists), or Cancelled.
void log_filter_job(std::shared_ptr<const FileSource> source, std::shared_ptr<const RowIndex> index,
                    LogFormat format, std::vector<uint8_t> levels, std::optional<DateTime> from,
                    std::optional<DateTime> to, uint64_t first_row, bool latin1, CancelFlag cancel,
                    const Sender<RowListEvent>& sender, SharedRows kept = nullptr);

Receiver<RowListEvent> spawn_log_filter(std::shared_ptr<const FileSource> source,
                                        std::shared_ptr<const RowIndex> index, LogFormat format,
                                        std::vector<uint8_t> levels, std::optional<DateTime> from,
                                        std::optional<DateTime> to, uint64_t first_row, bool latin1,
                                        CancelFlag cancel, SharedRows kept = nullptr);

}  // namespace ostrany
