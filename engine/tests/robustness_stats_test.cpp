// Adversarial input against plain references: the column statistics.
#include "engine/tests/robustness_util.h"

namespace ostrany {
namespace {

using namespace robustness;

TEST(Robustness, StatisticsMatchAPlainCount) {
    Fuzz fuzz(16);
    TempDir dir;
    for (int round = 0; round < 10; ++round) {
        const auto job = random_job_file(fuzz, dir, "c" + std::to_string(round) + ".csv", 1500);
        for (int k = 0; k < 3; ++k) {
            const size_t column = fuzz.below(4);
            // A first row past the end leaves nothing to count, and the job must still end with
            // Done, with a count of 0 and a mean that is not a number.
            const uint64_t first_row = random_first_row(fuzz, job.file.index->row_count());
            const auto stats = stats_of(spawn_column_stats(
                job.file.source, job.file.index, static_cast<uint8_t>(job.separator), column,
                first_row, job.latin1, CancelFlag()));
            // A missing result ends the test before the dereference below; stats_of has by then
            // recorded why.
            ASSERT_TRUE(stats);
            expect_stats(*stats, job.file, job.separator, column, first_row, job.latin1);
        }
    }
}

}  // namespace
}  // namespace ostrany
