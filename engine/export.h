// Export of a set of rows to a new CSV file: comma-separated UTF-8 with "\n" line ends, whatever
// the input's separator and encoding, with a guard that keeps cells from being read as formulas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/file_source.h"
#include "engine/indexer.h"
#include "engine/jobs.h"

namespace ostrany {

inline constexpr uint64_t EXPORT_BATCH_ROWS = 20'000;
inline constexpr size_t EXPORT_BUFFER_BYTES = 8192;

inline constexpr std::string_view EXPORT_CANCELLED = "Export annulé.";

struct ExportRows {
    // Every row number of [start, end), increasing; nothing when end <= start.
    struct Range {
        uint64_t start = 0;
        uint64_t end = 0;
    };
    // Exactly these rows, in this order, duplicates included.
    struct List {
        SharedRows rows;
    };
    std::variant<Range, List> value;

    // How many row numbers the export goes through.
    uint64_t total() const;
};

struct ExportEvent {
    struct Done {};
    // Row numbers handed to batches so far, rows that produce no line included.
    struct Progress {
        uint64_t written = 0;
        uint64_t total = 0;
    };
    struct Failed {
        std::string message;
    };
    std::variant<Done, Progress, Failed> value;
};

// What the job holds for its lifetime.
struct ExportArgs {
    std::shared_ptr<const FileSource> source;
    std::shared_ptr<const RowIndex> index;
    uint8_t separator = ',';                         // of the input, only to split the rows read
    std::optional<std::vector<std::string>> header;  // the names of row 0, the header row
    ExportRows rows;
    std::filesystem::path path;
    bool latin1 = false;  // of the input, only to decode the rows read
    CancelFlag cancel;
};

Receiver<ExportEvent> spawn_export(std::shared_ptr<const FileSource> source,
                                   std::shared_ptr<const RowIndex> index, uint8_t separator,
                                   std::optional<std::vector<std::string>> header, ExportRows rows,
                                   std::filesystem::path path, bool latin1, CancelFlag cancel);

// The job's thread body: sends Progress after each batch, then Done or Failed. Unlike the other
// jobs, a dropped receiver does not stop it: the file it writes is what the user asked for.
void export_job(const ExportArgs& args, const Sender<ExportEvent>& events);

// The output line of one row, line end included; nothing for a row at or past the row count.
// A row longer than MAX_ROW_BYTES comes back cut, as every reader reads it: the job refuses to
// export such a row rather than write it cut.
std::string render_export_row(const FileSource& source, const RowIndex& index, uint64_t row,
                              uint8_t separator, bool latin1);

// One cell: the formula guard, then quoting when needed.
std::string escape_csv_field(std::string_view text);
std::vector<std::string> escape_fields(std::span<const std::string> fields);
// The escaped fields joined with ",", without a line end.
std::string join_csv_fields(std::span<const std::string> fields);

}  // namespace ostrany
