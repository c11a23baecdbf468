// The whole length of a field of a row too long to be read whole (rows.h reads it cut).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/file_source.h"
#include "engine/jobs.h"
#include "engine/row_index.h"

namespace ostrany {

// A row is measured this many bytes at a time.
inline constexpr uint64_t FIELD_LENGTH_PIECE_BYTES = uint64_t{1} << 20;

// The length in bytes of field `column` of `row` once unquoted and decoded as the views decode
// it, found by reading the row in pieces of `piece_bytes` without holding more than one.
// Nothing when the row has no such field, cannot be read, or `stop` asks to stop.
std::optional<uint64_t> field_length(const FileSource& source, const RowIndex& index, uint64_t row,
                                     uint8_t separator, size_t column, bool latin1,
                                     const StopCheck& stop,
                                     uint64_t piece_bytes = FIELD_LENGTH_PIECE_BYTES);

// The length in bytes of the row's text, without its line end, decoded as the views decode it,
// read in pieces as field_length reads. Nothing when the row cannot be read or `stop` asks.
std::optional<uint64_t> row_text_length(const FileSource& source, const RowIndex& index,
                                        uint64_t row, bool latin1, const StopCheck& stop,
                                        uint64_t piece_bytes = FIELD_LENGTH_PIECE_BYTES);

// field_at's text, cut as its row is read, with the field's whole length in bytes.
struct MeasuredField {
    std::string text;
    uint64_t full_bytes = 0;
};
std::optional<MeasuredField> measured_field_at(const FileSource& source, const RowIndex& index,
                                               uint64_t row, uint8_t separator, size_t column,
                                               bool latin1, const StopCheck& stop);

}  // namespace ostrany
