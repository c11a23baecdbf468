// Guesses made without asking the user: how a file is split into fields (from a sample of its
// first bytes) and what each column holds (from a sample of its rows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/file_source.h"
#include "engine/indexer.h"

namespace ostrany {

struct Dialect {
    uint8_t separator = ',';
    bool has_header = false;
    bool latin1 = false;  // the sample is not valid UTF-8
    friend bool operator==(const Dialect&, const Dialect&) = default;
};

enum class ColumnKind { Number, Date, Bool, Text };

inline constexpr size_t SNIFF_SAMPLE_BYTES = 65'536;
inline constexpr uint64_t KIND_SAMPLE_ROWS = 200;

// Scored in this order; a tie goes to the later one.
inline constexpr uint8_t SEPARATOR_CANDIDATES[] = {',', ';', '\t', '|'};

Dialect sniff_dialect(std::span<const uint8_t> sample);

// The kind of column `column` over the rows [first_row, first_row + KIND_SAMPLE_ROWS).
ColumnKind infer_column_kind(const FileSource& source, const RowIndex& index, uint8_t separator,
                             size_t column, uint64_t first_row, bool latin1);
// infer_column_kind of every column, each sampled row split once: one kind per field of the
// widest sampled row. At most `row_head_bytes` of each row are read: a longer row counts only
// the fields that end before that bound, not the one it cuts nor those after it.
std::vector<ColumnKind> infer_column_kinds(const FileSource& source, const RowIndex& index,
                                           uint8_t separator, uint64_t first_row, bool latin1,
                                           uint64_t row_head_bytes = UINT64_MAX);

// ---- Steps of the sniffing ----

// Not valid UTF-8, a character cut by the sample's end forgiven.
bool sample_is_latin1(std::span<const uint8_t> sample);

// The first n pieces of the sample between line feeds; the piece after the last one counts.
std::vector<std::string_view> first_lines(std::span<const uint8_t> sample, size_t n);
std::vector<std::string_view> non_empty_lines(const std::vector<std::string_view>& lines);

// Per line, the occurrences of `byte`.
std::vector<size_t> separator_counts(const std::vector<std::string_view>& lines, uint8_t byte);

// The most frequent non-zero count weighted by itself: max of c x (lines counting exactly c).
size_t separator_score(const std::vector<size_t>& counts);

uint8_t best_separator(const std::vector<std::string_view>& lines);

// Every occurrence splits; quotes mean nothing here.
std::vector<std::string_view> split_on_byte(std::string_view line, uint8_t byte);

// From the first two non-empty lines.
bool detect_header(const std::vector<std::string_view>& lines, uint8_t separator);

}  // namespace ostrany
