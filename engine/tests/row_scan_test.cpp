/*
 * Checks that a chunk of CSV bytes read from a guessed quoting state can be joined with the
 * reading from its actual start state. read_chunk drives StateTracks block by block and collects
 * the row starts of the guess, while reference_rows walks the same bytes one at a time as an
 * independent answer. The tests then compare the Agreement recorded for an actual state: where the
 * readings met, how many rows lie before that point and which state holds there. One test uses
 * fixed chunks with known meeting points, the other random ones.
 */
#include "engine/row_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/tests/test_util.h"

namespace ostrany {
namespace {

using test::ReferenceState;

constexpr ScanState ALL_STATES[] = {ScanState::FieldStart, ScanState::Unquoted, ScanState::Quoted};

// The rows a chunk starts, by the reference rule, read from `state` at its first byte.
std::vector<uint64_t> reference_rows(std::string_view bytes, ScanState state) {
    auto at = state == ScanState::Quoted     ? ReferenceState::Quoted
              : state == ScanState::Unquoted ? ReferenceState::Unquoted
                                             : ReferenceState::FieldStart;
    std::vector<uint64_t> rows;
    bool kept = false;
    bool ends_field = false;
    for (size_t p = 0; p < bytes.size(); ++p) {
        if (bytes[p] == '\n' && at != ReferenceState::Quoted) {
            at = ReferenceState::FieldStart;
            // A line end on the chunk's last byte adds no row: in "a\n" the next row would start
            // outside the chunk.
            if (p + 1 < bytes.size())
                rows.push_back(p + 1);
            continue;
        }
        // Only the state matters for finding rows, so what the step writes to kept and ends_field
        // is ignored.
        at = test::reference_step(at, bytes[p], ',', kept, ends_field);
    }
    return rows;
}

struct Reading {
    std::vector<uint64_t> guessed;  // the rows found for the guess
    // Indexed by the ScanState value of the actual start state.
    std::array<Agreement, STATE_COUNT> agreed;
    ChunkCounts counts;
};

Reading read_chunk(std::string_view bytes, ScanState guess) {
    const BlockReader reader(',', bytes.size());
    StateTracks tracks(guess, 0);
    Reading reading;
    reader.for_each_block(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0,
        [&](const BlockMasks& m, unsigned last, uint64_t b) {
            // A set bit marks a line end in the block at b, and its row starts one byte later: bit
            // 5 of the block at 64 gives row 70. Clearing the lowest set bit each time yields the
            // rows in rising order.
            for (uint64_t rows = tracks.step(m, last, b + last + 1); rows; rows &= rows - 1)
                reading.guessed.push_back(b + static_cast<uint64_t>(std::countr_zero(rows)) + 1);
            return true;
        });
    reading.agreed = tracks.agreements();
    reading.counts = tracks.counts();
    return reading;
}

// The rows of a note's end, then ordinary rows: 4 KiB in all.
std::string chunk_from(std::string head) {
    // No added row holds a quote, so readings that have met in the head cannot part again here.
    for (int i = 0; head.size() < 4096; ++i)
        head += std::to_string(i) + ",Lyon,12.50,plain words\n";
    return head;
}

// A chunk read from a wrong start state is read again only up to where both readings meet: the
// end of the 64-byte block where they last find other rows.
TEST(StateTracks, AWrongGuessAgreesWithTheActualStateSoonAfterTheyMeet) {
    struct Case {
        const char* name;
        std::string bytes;
        ScanState guess;
        ScanState actual;
        uint64_t agreed_at;
    };
    // Read from inside a note, only the line end at byte 10 starts a row, at 11. Read from a field
    // start, the line ends at 0 and 7 also start rows, at 1 and 8. Both differences lie in the
    // first block, hence an agreement at 64; a hundred bytes in front move them into the second
    // block, hence 128.
    const std::string note_end = chunk_from("\n\"\"b\"\",\nc\"\n");
    const std::string long_note_end = chunk_from(std::string(100, 'x') + "\n\"\"b\"\",\nc\"\n");
    // With no quote to close the note, the quoted reading finds no row at all, so the agreement
    // falls at the chunk's end, 300, in the middle of a block.
    const std::string no_quote(300, '\n');
    const std::vector<Case> cases = {
        {"inside a note, guessed outside", note_end, ScanState::FieldStart, ScanState::Quoted, 64},
        {"outside, guessed inside a note", note_end, ScanState::Quoted, ScanState::FieldStart, 64},
        {"meeting in the second block", long_note_end, ScanState::FieldStart, ScanState::Quoted,
         128},
        {"a note closed before a line end: same rows", chunk_from("a\"\n"), ScanState::FieldStart,
         ScanState::Quoted, 0},
        {"field start and unquoted: same rows", note_end, ScanState::FieldStart,
         ScanState::Unquoted, 0},
        {"readings that never meet", no_quote, ScanState::FieldStart, ScanState::Quoted, 300},
    };
    for (const auto& c : cases) {
        const Reading reading = read_chunk(c.bytes, c.guess);
        const Agreement& a = reading.agreed[static_cast<size_t>(c.actual)];
        EXPECT_EQ(a.byte, c.agreed_at) << c.name;
        const auto actual = reference_rows(c.bytes, c.actual);
        // Counts the rows that start at or before a.byte. A line end at byte 63 belongs to the
        // first block although its row starts at 64, hence the + 1.
        const auto before = static_cast<uint64_t>(
            std::lower_bound(actual.begin(), actual.end(), a.byte + 1) - actual.begin());
        EXPECT_EQ(a.rows, before) << c.name;
        EXPECT_EQ(reading.counts.rows[static_cast<size_t>(c.actual)], actual.size()) << c.name;
    }
}

// On random chunks, for every guess and actual start state: the actual rows before the
// agreement, then the guess's rows from there on, are the actual reading's rows, and the
// actual reading stands in the state recorded there.
TEST(StateTracks, ActualRowsBeforeTheAgreementAndGuessedRowsAfterAreTheActualRows) {
    std::mt19937_64 rng(7);
    const char alphabet[] = {'a', ',', '"', '\n', '\r', '"', 'b', '\n', ' ', '"'};
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 0 to 1999, so empty chunks and partly filled last blocks are covered
        // too.
        std::string bytes(rng() % 2000, 'x');
        for (char& ch : bytes)
            ch = alphabet[rng() % sizeof alphabet];
        for (ScanState guess : ALL_STATES) {
            const Reading reading = read_chunk(bytes, guess);
            ASSERT_EQ(reading.guessed, reference_rows(bytes, guess));
            for (ScanState actual : ALL_STATES) {
                const Agreement& a = reading.agreed[static_cast<size_t>(actual)];
                const auto rows = reference_rows(bytes, actual);
                ASSERT_LE(a.rows, rows.size());
                ASSERT_LE(a.guessed_rows, reading.guessed.size());
                std::vector<uint64_t> stitched(rows.begin(),
                                               rows.begin() + static_cast<ptrdiff_t>(a.rows));
                stitched.insert(stitched.end(),
                                reading.guessed.begin() + static_cast<ptrdiff_t>(a.guessed_rows),
                                reading.guessed.end());
                ASSERT_EQ(stitched, rows) << "round " << round;
                ASSERT_TRUE(a.rows == 0 || rows[a.rows - 1] <= a.byte) << "round " << round;
                ScanState at = actual;
                const BlockReader reader(',', bytes.size());
                // Reads only the first a.byte bytes again, from the actual state, as a repair of a
                // wrong guess would.
                reader.for_each_block(reinterpret_cast<const uint8_t*>(bytes.data()), a.byte, 0,
                                      [&](const BlockMasks& m, unsigned last, uint64_t) {
                                          step(m, last, at);
                                          return true;
                                      });
                ASSERT_EQ(at, a.state) << "round " << round;
            }
        }
    }
}

}  // namespace
}  // namespace ostrany
