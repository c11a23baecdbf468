// Adversarial input against plain references: field splitting and the row readers.
#include "engine/tests/robustness_util.h"

namespace ostrany {
namespace {

using namespace robustness;

// The same rules over the characters of decoded text.
Fields reference_split_text(std::string_view text, char32_t separator) {
    // The views point into `text`, which must be valid UTF-8, because characters() takes each
    // length from the lead byte alone.
    const auto chars = characters(text);
    Fields fields(1);
    auto state = test::ReferenceState::FieldStart;
    for (size_t i = 0; i < chars.size(); ++i) {
        // The quote test comes before the separator test, so with '"' as separator the character
        // still acts as a quote and the text is never split. A comma in the text is plain 'x' when
        // the separator is ';'.
        const char32_t c = code_point(chars[i]);
        // One character at a time, by the byte rule: a stand-in byte for all but '"' and the
        // separator.
        const char as_byte = c == U'"' ? '"' : c == separator ? ',' : 'x';
        bool kept = false;
        bool ends_field = false;
        state = test::reference_step(state, as_byte, ',', kept, ends_field);
        if (ends_field)
            fields.emplace_back();
        else if (kept)
            fields.back() += chars[i];
    }
    return fields;
}

TEST(Robustness, FieldSplittingFollowsTheQuoteRules) {
    Fuzz fuzz(4);
    // The vector starts with four leftover fields and is reused for each row, so split_fields_into
    // has to overwrite old texts and drop surplus entries.
    Fields reused = {"left", "over", "from", "before"};
    for (int i = 0; i < 10'000; ++i) {
        const std::string row = fuzz.bytes(16);
        const char separator = random_separator(fuzz);
        const auto sep = static_cast<uint8_t>(separator);
        // Splitting comes before decoding: with 0xA9 as separator a row may be cut inside a
        // character, and each half is then decoded by itself.
        const Fields raw = reference_split(row, separator);
        for (const bool latin1 : {false, true}) {
            Fields decoded = raw;
            for (auto& field : decoded)
                field = reference_decode(field, latin1);
            EXPECT_EQ(split_fields(as_bytes(row), sep, latin1), decoded)
                << testing::PrintToString(row);
            split_fields_into(as_bytes(row), sep, latin1, reused);
            EXPECT_EQ(reused, decoded);
        }
        std::string field = "stale";
        // Columns run two past the last one, so a row of 3 fields is asked for columns 0 to 4, and
        // 3 and 4 must be reported as missing.
        for (size_t column = 0; column <= raw.size() + 1; ++column) {
            const bool found = extract_field(as_bytes(row), sep, column, field);
            EXPECT_EQ(found, column < raw.size());
            if (found) {
                EXPECT_EQ(field, raw[column]);
            }
        }
        std::string_view trimmed = row;
        if (trimmed.ends_with('\n'))
            trimmed.remove_suffix(1);
        if (trimmed.ends_with('\r'))
            trimmed.remove_suffix(1);
        EXPECT_EQ(as_chars(trim_line_end(as_bytes(row))), trimmed);
        // Any row but row 0 keeps a leading byte-order mark, as it is then part of the data.
        EXPECT_EQ(as_chars(strip_bom(1, as_bytes(row))), row);
        EXPECT_EQ(as_chars(strip_bom(0, as_bytes(row))),
                  std::string_view(row).substr(row.starts_with("\xEF\xBB\xBF") ? 3 : 0));

        // The same rules over decoded text, with any separator character.
        static const std::vector<char32_t> characters_ = {
            U',', U';', U'\t', U'"', U'\xE9', U'\x20AC', U'\x1F600', U'\xFFFD'};
        const std::string text = valid_text(row);
        const char32_t separator_char = fuzz.pick(characters_);
        EXPECT_EQ(split_text_fields(text, separator_char),
                  reference_split_text(text, separator_char))
            << testing::PrintToString(text);
        split_text_fields(row, separator_char);  // invalid UTF-8: only safe
    }
}

TEST(Robustness, ReadersOnRandomBinaryFiles) {
    Fuzz fuzz(5);
    TempDir dir;
    for (int round = 0; round < 12; ++round) {
        // One round in three is a loose run of pieces; the others are tables whose quotes mostly
        // close, which leaves more rows to read.
        std::string bytes = round % 3 == 0 ? fuzz.bytes(3000) : random_table(fuzz, 400, ',');
        const auto path = dir.write("r" + std::to_string(round) + ".csv", bytes);
        const auto source = test::open_source(path);
        const RowIndex reference = reference_index(bytes);
        const RowIndex index = build_index_quiet(*source, ',');
        // The checks below read through `index`, so a wrong index ends the test here instead of
        // failing at each row.
        ASSERT_EQ(test::starts_of(index), test::starts_of(reference));
        ASSERT_EQ(index.data_end(), reference.data_end());
        // Chunks of one byte put a boundary inside each line end and between doubled quotes; the
        // row starts may not depend on where the chunks fall.
        for (const uint64_t chunk : {1u, 7u, 64u, 4096u}) {
            auto [sender, receiver] = make_channel<IndexEvent>();
            EXPECT_EQ(test::starts_of(build_index(*source, ',', chunk, sender)),
                      test::starts_of(reference));
        }
        for (const uint64_t max_rows : {0u, 1u, 5u, 1000u}) {
            const RowIndex preview = read_preview(*source, ',', max_rows);
            const size_t n = std::min<size_t>(max_rows, reference.row_count());
            const auto starts = test::starts_of(reference);
            EXPECT_EQ(test::starts_of(preview),
                      std::vector(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(n)));
            EXPECT_EQ(preview.row_count(), n);
        }

        const char separator = random_separator(fuzz);
        const auto sep = static_cast<uint8_t>(separator);
        const bool latin1 = fuzz.chance(50);
        // The end lies two rows past the last one, and the size check expects the range to be cut
        // to the rows that exist.
        const auto rows = read_row_range(*source, index, 0, index.row_count() + 2, sep, latin1);
        ASSERT_EQ(rows.size(), index.row_count());
        RowBatchReader batch;
        uint64_t next = 0;
        batch.for_each(*source, index, 0, index.row_count() + 2,
                       [&](uint64_t row, std::span<const uint8_t> prepared) {
                           // `next` rises by one per call, which shows that rows arrive in order
                           // with none skipped or repeated. The failed assertion would leave just
                           // the lambda, so the final value of `next` is checked after the loop.
                           ASSERT_EQ(row, next++);
                           EXPECT_EQ(as_chars(prepared), reference_prepared(bytes, index, row));
                       });
        EXPECT_EQ(next, index.row_count());
        for (uint64_t row = 0; row < index.row_count(); ++row) {
            const std::string prepared = reference_prepared(bytes, index, row);
            const Fields fields = reference_decoded_fields(prepared, separator, latin1);
            EXPECT_EQ(rows[row].row, row);
            EXPECT_EQ(rows[row].fields, fields);
            EXPECT_EQ(line_text(*source, index, row, latin1), reference_decode(prepared, latin1));
            // The column can be up to one past the first missing one, where field_at has to give
            // no value instead of an empty text.
            const size_t column = fuzz.below(fields.size() + 2);
            EXPECT_EQ(field_at(*source, index, row, sep, column, latin1),
                      column < fields.size() ? std::optional(fields[column]) : std::nullopt);
        }
        EXPECT_EQ(field_at(*source, index, index.row_count(), sep, 0, latin1), std::nullopt);
        EXPECT_EQ(line_text(*source, index, UINT64_MAX, latin1), "");
        // Row numbers next to the top of the range would wrap if the reader added to them before
        // comparing.
        EXPECT_TRUE(row_page(*source, index, UINT64_MAX - 1, UINT64_MAX, sep, latin1).empty());

        // Reads at any offset: the file's bytes, or an error.
        for (int i = 0; i < 200; ++i) {
            const std::vector<uint64_t> starts = {0, fuzz.below(bytes.size() + 2), UINT64_MAX - 1};
            const uint64_t start = fuzz.pick(starts);
            const uint64_t len = fuzz.chance(90) ? fuzz.below(64) : UINT64_MAX;
            const auto read = source->read_range(start, len);
            // The length is compared with what is left after `start`, since start + len can wrap:
            // 3 + UINT64_MAX is 2, which would look like a range inside the file.
            const bool inside = start <= bytes.size() && len <= bytes.size() - start;
            ASSERT_EQ(read.has_value(), inside);
            if (inside) {
                EXPECT_EQ(std::string(read->begin(), read->end()), bytes.substr(start, len));
            }
        }
    }
}

}  // namespace
}  // namespace ostrany
