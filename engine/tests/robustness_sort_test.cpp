// Adversarial input against plain references: the sort.
#include "engine/tests/robustness_util.h"

namespace ostrany {
namespace {

using namespace robustness;

TEST(Robustness, SortIsAStablePermutationInKeyOrder) {
    Fuzz fuzz(17);
    TempDir dir;
    for (int round = 0; round < 10; ++round) {
        const auto job = random_job_file(fuzz, dir, "o" + std::to_string(round) + ".csv", 1500);
        const uint64_t count = job.file.index->row_count();
        for (int k = 0; k < 3; ++k) {
            Rows rows;
            if (k == 0) {
                for (uint64_t row = 0; row < count; ++row)
                    rows.push_back(row);
            } else {  // any order, duplicates, rows past the end
                // The list can be up to twice as long as the file plus two, so duplicates are
                // common. A row number equal to or above `count` has no field and sorts as an
                // empty text.
                const uint64_t n = fuzz.below(2 * count + 3);
                for (uint64_t i = 0; i < n; ++i)
                    rows.push_back(fuzz.chance(5) ? count + fuzz.below(3) : fuzz.below(count + 1));
            }
            const size_t column = fuzz.below(3);
            const bool ascending = fuzz.chance(50);
            // In descending order the reference is the reversed ascending list, so rows with equal
            // keys also come out in reverse input order.
            EXPECT_EQ(done_rows(spawn_sort(job.file.source, job.file.index,
                                           static_cast<uint8_t>(job.separator), column, rows,
                                           ascending, job.latin1, CancelFlag())),
                      reference_sort(job.file, job.separator, column, rows, ascending, job.latin1));
        }
    }
}

// Long texts sharing long prefixes, NUL bytes included, in runs longer than the sort's blocks.
TEST(Robustness, SortOfLongTextsWithCommonPrefixes) {
    Fuzz fuzz(18);
    TempDir dir;
    std::string bytes;
    const std::vector<std::string> prefixes = {std::string(70, 'p'),
                                               std::string(9, 'p'),
                                               std::string(8, 'p'),
                                               std::string(16, '\0'),
                                               "pp",
                                               "",
                                               " 1",
                                               "\xEF\xBF\xBD"};
    // The fields hold no comma, quote or line end, so each makes one row with one column. A 0xFF
    // byte decodes to U+FFFD, the same text as the last prefix, so different bytes can give equal
    // keys.
    for (int row = 0; row < 3000; ++row) {
        std::string field = fuzz.pick(prefixes);
        const uint64_t tail = fuzz.below(12);
        // Indexing the literal gives a single char, which lets the NUL at index 0 into the field;
        // appending it as a C string would add nothing.
        for (uint64_t i = 0; i < tail; ++i)
            field += "\0p\x01\xFFq"[fuzz.below(5)];
        bytes += field + "\n";
    }
    auto file = indexed_file(dir, "long.csv", bytes);
    // 70,000 draws from 3,000 rows list a row about 23 times on average, which makes long runs of
    // equal keys.
    Rows rows;
    for (int i = 0; i < 70'000; ++i)
        rows.push_back(fuzz.below(file.index->row_count()));
    Rows expected = reference_sort(file, ',', 0, rows, true, false);
    EXPECT_EQ(
        done_rows(spawn_sort(file.source, file.index, ',', 0, rows, true, false, CancelFlag())),
        expected);
    // Descending order is the exact mirror of ascending order, ties included, so the reference
    // need not be sorted again.
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(
        done_rows(spawn_sort(file.source, file.index, ',', 0, rows, false, false, CancelFlag())),
        expected);
}

}  // namespace
}  // namespace ostrany
