// Adversarial input against plain references: the row search and the raw-file search.
#include "engine/tests/robustness_util.h"

namespace ostrany {
namespace {

using namespace robustness;

// A needle that occurs in the file now and then: a piece of one of its fields, or a nasty piece.
std::string random_needle(Fuzz& fuzz, const FileSource& source, const RowIndex& index,
                          char separator, bool latin1) {
    // With no rows the condition stops before the draw, so no row 0 is read from an empty index.
    if (index.row_count() > 0 && fuzz.chance(70)) {
        const uint64_t row = fuzz.below(index.row_count());
        const auto field =
            field_at(source, index, row, static_cast<uint8_t>(separator), fuzz.below(3), latin1);
        // A row with fewer fields than the drawn column gives no value, and an empty field has no
        // byte to start from; both fall through to a random piece.
        if (field && !field->empty()) {
            const size_t at = fuzz.below(field->size());
            // The cut is by bytes, so the needle can begin or end inside a multi-byte character.
            // substr clips at the field's end: offset 4 of a 5-byte field gives one byte, whatever
            // length was drawn.
            std::string needle = field->substr(at, 1 + fuzz.below(4));
            if (fuzz.chance(30))
                needle = ascii_upper(needle);
            return needle;
        }
    }
    return fuzz.piece();
}

TEST(Robustness, RowSearchMatchesAPlainLoop) {
    Fuzz fuzz(13);
    TempDir dir;
    for (int round = 0; round < 10; ++round) {
        const auto job = random_job_file(fuzz, dir, "s" + std::to_string(round) + ".csv", 1500);
        for (int k = 0; k < 4; ++k) {
            const size_t column = fuzz.below(4);
            const bool case_sensitive = fuzz.chance(50);
            // The first row may lie at or past the end; the expected list is then empty.
            const uint64_t first_row = random_first_row(fuzz, job.file.index->row_count());
            const std::string needle = k == 0
                                           ? ""
                                           : random_needle(fuzz, *job.file.source, *job.file.index,
                                                           job.separator, job.latin1);
            const Rows got = done_rows(spawn_row_search(
                job.file.source, job.file.index, static_cast<uint8_t>(job.separator), column,
                needle, case_sensitive, first_row, job.latin1, CancelFlag()));
            EXPECT_EQ(got, reference_row_search(job.file, job.separator, column, needle,
                                                case_sensitive, first_row, job.latin1))
                << testing::PrintToString(needle);
        }
    }
}

TEST(Robustness, FileSearchMatchesAPlainScan) {
    Fuzz fuzz(14);
    TempDir dir;
    for (int round = 0; round < 10; ++round) {
        const auto job = random_job_file(fuzz, dir, "f" + std::to_string(round) + ".csv", 1500);
        for (int k = 0; k < 4; ++k) {
            const bool case_sensitive = fuzz.chance(50);
            // The first needle starts out empty, for which the reference expects no rows at all;
            // in the row search an empty needle matches each row from first_row on.
            std::string needle = k == 0 ? "" : fuzz.bytes(2);
            if (fuzz.chance(50) && !job.bytes.empty())  // raw bytes of the file, line ends too
                needle = job.bytes.substr(fuzz.below(job.bytes.size()), 1 + fuzz.below(5));
            const Rows got = done_rows(spawn_file_search(job.file.source, job.file.index, needle,
                                                         case_sensitive, CancelFlag()));
            // The reference lists a row once however many hits it holds, and gives a hit that runs
            // over a line end to the row where it begins.
            EXPECT_EQ(got,
                      reference_file_search(job.bytes, *job.file.index, needle, case_sensitive))
                << testing::PrintToString(needle);
        }
    }
}

}  // namespace
}  // namespace ostrany
