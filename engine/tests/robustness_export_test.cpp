// Adversarial input against plain references: export cells and exported rows.
#include "engine/tests/robustness_util.h"

namespace ostrany {
namespace {

using namespace robustness;

// Applies the guard first and the quoting second, so the apostrophe ends up inside the quotes:
// `=a,b` becomes `"'=a,b"`. A leading '-' is guarded only when reference_number rejects the text,
// whereas a leading '+' is guarded even before a number.
std::string reference_cell(std::string_view text) {
    const bool guard = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '@' ||
                                         (text[0] == '-' && !reference_number(text)));
    const std::string cell = (guard ? "'" : "") + std::string(text);
    if (cell.find_first_of("\",\n\r") == std::string::npos)
        return cell;
    std::string quoted = "\"";
    for (char c : cell) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    return quoted + "\"";
}

// An empty field list still gives a line, holding just the line feed.
std::string reference_line(const Fields& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i)
        line += (i > 0 ? "," : "") + reference_cell(fields[i]);
    return line + "\n";
}

// A CSV text read back: quoted fields with doubled quotes, comma separated, "\n" ended.
std::vector<Fields> read_csv(std::string_view text) {
    // Only a line feed outside quotes completes a row, so text after the last one is not returned.
    // An empty line reads back as one empty field, not as a row without fields.
    std::vector<Fields> rows;
    Fields fields;
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // The doubled quote must be tested before the closing one, or the first half of a pair
            // would end the field. The extra step over `i` consumes the second half.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',' || c == '\n') {
            // A moved-from string has no specified content, hence the clear before the next field
            // is collected.
            fields.push_back(std::move(field));
            field.clear();
            if (c == '\n') {
                rows.push_back(std::move(fields));
                fields.clear();
            }
        } else {
            field += c;
        }
    }
    return rows;
}

// Random text seldom starts with '-' followed by something like a number, so some of the inputs
// are built that way to exercise the exception in the guard rule.
TEST(Robustness, ExportCellsFollowTheGuardAndQuotingRules) {
    Fuzz fuzz(11);
    for (int i = 0; i < 10'000; ++i) {
        std::string text = valid_text(fuzz.bytes(6));
        if (fuzz.chance(30))
            text = "-" + number_like(fuzz);
        EXPECT_EQ(escape_csv_field(text), reference_cell(text)) << testing::PrintToString(text);
    }
}

TEST(Robustness, ExportedRowsMatchTheirFields) {
    Fuzz fuzz(12);
    TempDir dir;
    for (int round = 0; round < 20; ++round) {
        // First a separator byte that is part of a UTF-8 character (A9 of "\xC3\xA9"): the row
        // splits inside the character, and the pieces decode to replacement characters.
        const char separator = round == 0 ? '\xA9' : random_separator(fuzz);
        const std::string bytes =
            round == 0 ? "\xC3\xA9t\xC3\xA9\n" : random_table(fuzz, 200, separator);
        auto file = indexed_file(dir, "e" + std::to_string(round) + ".csv", bytes);
        // The first round stays in UTF-8: read as Latin-1, each byte is a character of its own and
        // the split would leave no broken pieces.
        const bool latin1 = round > 0 && fuzz.chance(40);
        // The two rows past the end must render as an empty string, without even a line feed.
        for (uint64_t row = 0; row < file.index->row_count() + 2; ++row) {
            const std::string expected =
                row < file.index->row_count()
                    ? reference_line(reference_decoded_fields(
                          reference_prepared(bytes, *file.index, row), separator, latin1))
                    : "";
            EXPECT_EQ(render_export_row(*file.source, *file.index, row,
                                        static_cast<uint8_t>(separator), latin1),
                      expected)
                << "separator " << int(static_cast<uint8_t>(separator)) << " row "
                << testing::PrintToString(reference_prepared(bytes, *file.index, row));
        }
    }
}

// Checks one export in two ways: byte for byte against the reference lines, and by parsing the
// file back into cells. The second check would notice quoting that loses data even if
// reference_line made the same mistake.
TEST(Robustness, ExportReadsBackAsTheGuardedFields) {
    Fuzz fuzz(19);
    TempDir dir;
    for (int round = 0; round < 10; ++round) {
        const auto job = random_job_file(fuzz, dir, "x" + std::to_string(round) + ".csv", 1000);
        const uint64_t count = job.file.index->row_count();
        Rows rows;
        ExportRows export_rows{ExportRows::Range{}};
        if (fuzz.chance(50)) {
            // The end is drawn independently of the start, so it can lie before it, which selects
            // no rows, or beyond the last row of the file.
            const uint64_t start = fuzz.below(count + 1), end = fuzz.below(count + 5);
            export_rows.value = ExportRows::Range{start, end};
            for (uint64_t row = start; row < end; ++row)
                rows.push_back(row);
        } else {
            // The list is unsorted, may repeat rows, may be longer than the file and may name rows
            // that do not exist.
            const uint64_t n = fuzz.below(2 * count + 2);
            for (uint64_t i = 0; i < n; ++i)
                rows.push_back(fuzz.below(count + 3));
            export_rows.value =
                ExportRows::List{std::make_shared<const std::vector<uint64_t>>(rows)};
        }
        std::optional<Fields> header;
        if (fuzz.chance(50)) {
            header.emplace();
            for (uint64_t i = fuzz.below(4); i > 0; --i)
                header->push_back(valid_text(fuzz.bytes(3)));
        }
        const auto out = dir.path() / ("out" + std::to_string(round) + ".csv");
        const auto failed = export_outcome(
            spawn_export(job.file.source, job.file.index, static_cast<uint8_t>(job.separator),
                         header, export_rows, out, job.latin1, CancelFlag()));
        // Stops here on a failure, since the output read below would then mean nothing.
        ASSERT_EQ(failed, std::nullopt);

        std::string expected = header ? reference_line(*header) : "";
        std::vector<Fields> expected_cells;
        // The same guard as in reference_cell but without the quoting, which read_csv has already
        // undone.
        const auto guarded = [](Fields fields) {
            for (auto& field : fields) {
                const bool guard =
                    !field.empty() && (field[0] == '=' || field[0] == '+' || field[0] == '@' ||
                                       (field[0] == '-' && !reference_number(field)));
                field = (guard ? "'" : "") + field;
            }
            return fields;
        };
        if (header)  // no names at all still make a line, read back as one empty cell
            expected_cells.push_back(header->empty() ? Fields{""} : guarded(*header));
        for (uint64_t row : rows) {
            // Rows past the end leave no line at all, while repeated rows are written again, in
            // the order requested.
            if (row >= count)
                continue;
            const Fields fields = reference_decoded_fields(
                reference_prepared(job.bytes, *job.file.index, row), job.separator, job.latin1);
            expected += reference_line(fields);
            expected_cells.push_back(guarded(fields));
        }
        const std::string written = read_file(out);
        EXPECT_EQ(written, expected);
        EXPECT_EQ(read_csv(written), expected_cells);
        // The output has to be valid UTF-8 whatever the encoding of the source, including Latin-1
        // files and fields with broken bytes.
        EXPECT_EQ(reference_utf8(written).invalid_parts, 0u);
    }
}

}  // namespace
}  // namespace ostrany
