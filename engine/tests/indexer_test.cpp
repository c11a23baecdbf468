#include "engine/indexer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "engine/rows.h"
#include "engine/tests/test_util.h"

namespace ostrany {
namespace {

using test::drain;
using test::open_source;
using test::reference_index;
using test::starts_of;
using test::TempDir;

RowIndex build(const FileSource& source, uint64_t chunk, uint8_t separator = ',') {
    auto [sender, receiver] = make_channel<IndexEvent>();
    return build_index(source, separator, chunk, sender);
}

// "row 0,x", "row 1,x", ... one per line.
std::string numbered_rows(int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i)
        bytes += "row " + std::to_string(i) + ",x\n";
    return bytes;
}

// The rule before quotes had to open fields: every quote toggles, wherever it stands.
std::vector<uint64_t> parity_starts(std::string_view bytes) {
    std::vector<uint64_t> starts;
    if (!bytes.empty())
        starts.push_back(0);
    bool odd = false;
    for (size_t p = 0; p < bytes.size(); ++p) {
        if (bytes[p] == '"')
            odd = !odd;
        else if (bytes[p] == '\n' && !odd && p + 1 < bytes.size())
            starts.push_back(p + 1);
    }
    return starts;
}

struct IndexCase {
    const char* name;
    std::string bytes;
    std::vector<uint64_t> starts;
    uint64_t data_end;
};

TEST(BuildIndex, RowBoundaryRule) {
    const std::vector<IndexCase> cases = {
        {"empty", "", {}, 0},
        {"no line feed", "a,b", {0}, 3},
        {"final line feed starts no row", "a\nb\n", {0, 2}, 4},
        {"empty row between line feeds", "a\n\nb", {0, 2, 3}, 4},
        {"quoted line feed", "\"a\nb\",c\nd\n", {0, 8}, 10},
        {"doubled quote stays quoted", "\"a\"\"b\nc\"\nd", {0, 9}, 10},
        {"unclosed quote", "a\n\"b\nc\nd", {0, 2}, 8},
        {"crlf stays in the row", "a\r\nb\r\n", {0, 3}, 6},
        {"quote inside an unquoted field", "says \"hi\nnext", {0, 9}, 13},
        {"quote after a closing quote", "\"a\"b\"\nc", {0, 6}, 7},
        {"quote after the separator opens", "x,\"a\nb\"\nc", {0, 8}, 9},
        {"quote after a space does not", "x, \"a\nb\"\nc", {0, 6, 9}, 10},
        {"lone carriage return is no line end", "a\rb\nc", {0, 4}, 5},
        {"byte-order mark before a quote", "\xEF\xBB\xBF\"a\nb\"\nc", {0, 9}, 10},
        {"quote at a row's start", "a\n\"b\nc\"\nd", {0, 2, 8}, 9},
    };
    TempDir dir;
    for (const auto& c : cases) {
        auto source = open_source(dir.write("f.csv", c.bytes));
        for (uint64_t chunk : {uint64_t{0}, uint64_t{1}, uint64_t{3}, INDEX_CHUNK_BYTES}) {
            RowIndex index = build(*source, chunk);
            EXPECT_EQ(starts_of(index), c.starts) << c.name << " chunk " << chunk;
            EXPECT_EQ(index.data_end(), c.data_end) << c.name;
        }
    }
}

TEST(BuildIndex, SeparatorDecidesWhereQuotesOpen) {
    TempDir dir;
    const std::string bytes = "a;\"b\nc\";d\ne";
    auto source = open_source(dir.write("s.csv", bytes));
    EXPECT_EQ(starts_of(build(*source, 4, ';')), (std::vector<uint64_t>{0, 10}));
    EXPECT_EQ(starts_of(build(*source, 4, ',')), (std::vector<uint64_t>{0, 5, 10}));
    EXPECT_EQ(starts_of(read_preview(*source, ';', PREVIEW_ROWS)), (std::vector<uint64_t>{0, 10}));
    // A quote is never a separator: the quoting rule comes first.
    EXPECT_EQ(starts_of(build(*source, 4, '"')), (std::vector<uint64_t>{0, 5, 10}));
}

// Random files with quotes everywhere, of up to ~12 000 rows so that rows cross storage
// blocks and chunk edges: every chunk size gives the reference's rows.
TEST(BuildIndex, AnyChunkSizeEqualsTheReferenceOnRandomQuotedFiles) {
    TempDir dir;
    std::mt19937_64 rng(42);
    const char alphabet[] = {'a', ',', '"', '\n', '\r', 'b', '"', '\n', ';', ' '};
    const char separators[] = {',', ';', '"', '\n'};
    for (int round = 0; round < 40; ++round) {
        std::string bytes(rng() % (round % 8 == 0 ? 60000 : 3000), 'x');
        for (char& ch : bytes)
            ch = alphabet[rng() % sizeof alphabet];
        if (round % 5 == 1)
            bytes.insert(0, "\xEF\xBB\xBF\"");
        const char separator = separators[static_cast<size_t>(round) % sizeof separators];
        const auto sep = static_cast<uint8_t>(separator);
        auto source = open_source(dir.write("r.csv", bytes));
        const RowIndex expected = reference_index(bytes, separator);
        for (uint64_t chunk : {uint64_t{1}, uint64_t{7}, uint64_t{4096}, INDEX_CHUNK_BYTES}) {
            RowIndex index = build(*source, chunk, sep);
            ASSERT_EQ(starts_of(index), starts_of(expected))
                << "round " << round << " chunk " << chunk;
            ASSERT_EQ(index.data_end(), expected.data_end());
        }
        const RowIndex preview = read_preview(*source, sep, 100);
        const auto all = starts_of(expected);
        EXPECT_EQ(
            starts_of(preview),
            std::vector(all.begin(), all.begin() + static_cast<ptrdiff_t>(preview.row_count())));
        EXPECT_EQ(preview.row_count(), std::min<uint64_t>(100, expected.row_count()));
    }
}

// Files whose quotes all open quoted fields, closed before a separator or a line end, read
// as they did when every quote toggled.
TEST(BuildIndex, WellFormedQuotesGiveTheRowsOfTheParityRule) {
    TempDir dir;
    std::mt19937_64 rng(3);
    const char inside[] = {'a', ',', '\n', '\r', 'b'};
    for (int round = 0; round < 30; ++round) {
        std::string bytes;
        const auto rows = rng() % 3000;
        for (uint64_t r = 0; r < rows; ++r) {
            const auto fields = 1 + rng() % 4;
            for (uint64_t f = 0; f < fields; ++f) {
                if (f > 0)
                    bytes += ',';
                const bool quoted = rng() % 2 == 0;
                if (quoted)
                    bytes += '"';
                for (auto n = rng() % 6; n > 0; --n) {
                    if (quoted && rng() % 5 == 0)
                        bytes += "\"\"";
                    else
                        bytes += quoted ? inside[rng() % sizeof inside] : 'a';
                }
                if (quoted)
                    bytes += '"';
            }
            bytes += rng() % 3 == 0 ? "\r\n" : "\n";
        }
        auto source = open_source(dir.write("w.csv", bytes));
        for (uint64_t chunk : {uint64_t{7}, INDEX_CHUNK_BYTES})
            ASSERT_EQ(starts_of(build(*source, chunk)), parity_starts(bytes)) << round;
    }
}

TEST(BuildIndex, LineFeedAtAChunkEdgeAndQuotesAcrossChunks) {
    TempDir dir;
    // 8-byte chunks: the line feed at offset 7 is a chunk's last byte; the quoted field spans
    // three chunks.
    const std::string bytes = "abcdefg\n\"x\ny\nzzzzzzzzzzz\nw\",v\nlast";
    auto source = open_source(dir.write("e.csv", bytes));
    EXPECT_EQ(starts_of(build(*source, 8)), starts_of(reference_index(bytes)));
}

// A quote-free file is the one where a chunk that starts inside quotes never meets a quote, and
// one with a quoted line feed in every row keeps chunk edges inside quoted fields.
TEST(BuildIndex, ManyRowsAcrossBlocksAndChunks) {
    TempDir dir;
    for (const char* row : {"abc,de\n", "\"x\ny\",\"\"\"z\"\n"}) {
        std::string bytes;
        for (int i = 0; i < 9000; ++i)
            bytes += row;
        auto source = open_source(dir.write("m.csv", bytes));
        const auto expected = starts_of(reference_index(bytes));
        ASSERT_EQ(expected.size(), 9000u);
        for (uint64_t chunk : {uint64_t{1}, uint64_t{7}, uint64_t{4096}, INDEX_CHUNK_BYTES}) {
            const RowIndex index = build(*source, chunk);
            EXPECT_EQ(starts_of(index), expected) << row << " chunk " << chunk;
            for (uint64_t r : {0ull, 4095ull, 4096ull, 8191ull, 8192ull, 8999ull})
                EXPECT_EQ(row_of_offset(index, expected[r] + 1), r);
        }
    }
}

// Stretches of short rows and of long ones: blocks allocated for the rows of a recent chunk are
// too many for some chunks and too few for others, so blocks one chunk left over hold rows of
// later chunks.
TEST(BuildIndex, RowsDenseAndSparseByTurnsGiveTheReferenceRows) {
    TempDir dir;
    const uint64_t chunk = 64 * 1024;
    std::string bytes;
    for (uint64_t stretch = 0; stretch < 12; ++stretch) {
        const std::string row = stretch % 3 == 0 ? "a\n" : std::string(999, 'b') + "\n";
        while (bytes.size() < (stretch + 1) * 3 * chunk)
            bytes += row;
    }
    auto source = open_source(dir.write("turns.csv", bytes));
    EXPECT_EQ(starts_of(build(*source, chunk)), starts_of(reference_index(bytes)));
}

// A block of rows that spans 4 GiB or more keeps their starts whole: rows on both sides of a
// hole of zeros in a sparse file, all in the block still open when the chunks pass 4 GiB.
TEST(BuildIndex, ABlockSpanningFourGibibytesKeepsItsStarts) {
    TempDir dir;
    const auto path = dir.write("sparse.csv", "a,b\n1,2\n");
    const uint64_t far = (uint64_t{9} << 29) + 5;  // 4.5 GiB and a bit
    {
        const std::string tail = "x\n3,4\n\"q\n\",5\n";
        std::filesystem::resize_file(path, far);
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    }
    auto source = open_source(path);
    // The hole is one row of zeros, from the third row's start to its line feed after it.
    const std::vector<uint64_t> expected = {0, 4, 8, far + 2, far + 6};
    const RowIndex index = build(*source, INDEX_CHUNK_BYTES);
    EXPECT_EQ(starts_of(index), expected);
    EXPECT_EQ(index.data_end(), far + 13);
}

// Quoted fields that open in one chunk and close several chunks later, every few rows: chunks
// begin inside and outside quotes in turn, so the start state guessed for a chunk is often
// wrong, at chunk sizes that make the window of chunks in flight wrap many times.
TEST(BuildIndex, QuotesSpanningSeveralChunksGiveTheReferenceRows) {
    TempDir dir;
    std::string bytes;
    for (int i = 0; i < 3000; ++i) {
        bytes += "r" + std::to_string(i) + ",";
        if (i % 3 == 0)
            bytes += "\"open\n" + std::string(static_cast<size_t>(i % 40), 'q') + "\n,\"\"x\n\"";
        bytes += i % 7 == 0 ? ",\"" + std::string(static_cast<size_t>(i % 11), 'z') + "\"\n" : "\n";
    }
    auto source = open_source(dir.write("q.csv", bytes));
    const auto expected = starts_of(reference_index(bytes));
    for (uint64_t chunk : {uint64_t{2}, uint64_t{5}, uint64_t{16}, uint64_t{61}, uint64_t{1000}})
        EXPECT_EQ(starts_of(build(*source, chunk)), expected) << "chunk " << chunk;
}

// A third of the rows hold a note quoted over lines, with doubled quotes; chunks of more rows
// than a block, many begun inside a note: a chunk whose start state was guessed wrong takes
// the rows found for the guess from where both readings agree, which may fall in any block.
TEST(BuildIndex, NotesQuotedOverLinesGiveTheReferenceRows) {
    TempDir dir;
    std::mt19937_64 rng(5);
    std::string bytes = "id,note\n";
    for (int i = 0; bytes.size() < 6 * 1024 * 1024; ++i) {
        bytes += std::to_string(i) + ",";
        if (rng() % 3 == 0)
            bytes += "\"a\n\"\"b\"\"" + std::string(rng() % 2 ? ",\nc" : "") + "\"\n";
        else
            bytes += "a b\n";
    }
    auto source = open_source(dir.write("notes.csv", bytes));
    const auto expected = starts_of(reference_index(bytes));
    for (uint64_t chunk : {uint64_t{100 * 1024}, uint64_t{1000 * 1000}}) {
        for (int run = 0; run < 3; ++run)
            ASSERT_TRUE(starts_of(build(*source, chunk)) == expected) << "chunk " << chunk;
    }
}

// Every chunk but the first begins inside a note, one row short of a full block: a wrong
// guess is read again over rows that reach into the chunk's first full block, and the rows
// found for the guess fill the rest of it.
TEST(BuildIndex, RowsReadAgainAndHeldRowsShareABlock) {
    TempDir dir;
    // 16-byte rows; 8192 rows per 128 KiB chunk, which begins right after a note's opening
    // quote, with 4095 rows before it.
    std::string bytes = std::string(43, 'h') + "\n";
    while (bytes.size() < 40 * 131072)
        bytes += "12,\"a\n\"\"b\"\",\nc\"\n";
    auto source = open_source(dir.write("block.csv", bytes));
    const auto expected = starts_of(reference_index(bytes));
    ASSERT_EQ(std::upper_bound(expected.begin(), expected.end(), 131072) - expected.begin(), 8191);
    ASSERT_EQ(bytes.substr(131072 - 1, 2), "\"a");
    for (int run = 0; run < 5; ++run)
        ASSERT_TRUE(starts_of(build(*source, 131072)) == expected);
}

// Chunks with more rows than may be held while they wait to be placed (8 Mi row starts): their
// rows are found again from the file, slice by slice, here mostly empty rows broken by long
// quoted fields.
TEST(BuildIndex, ChunksWithMoreRowsThanCanBeHeldGiveTheReferenceRows) {
    TempDir dir;
    std::mt19937_64 rng(11);
    std::string bytes;
    while (bytes.size() < 9 * 1024 * 1024) {
        bytes.append(rng() % 3000000, '\n');
        bytes += "a,\"" + std::string(rng() % 600000, '\n') + "\"\n";
    }
    auto source = open_source(dir.write("n.csv", bytes));
    const auto expected = starts_of(reference_index(bytes));
    ASSERT_GT(expected.size(), 8u << 20);
    for (uint64_t chunk : {uint64_t{2 * 1024 * 1024}, uint64_t{16 * 1024 * 1024}}) {
        const auto starts = starts_of(build(*source, chunk));
        EXPECT_TRUE(starts == expected) << "chunk " << chunk;
    }
}

// A receiver dropped while the build runs stops it at its next chunk: no index.
TEST(BuildIndex, StopsWhenTheReceiverIsDroppedMidWay) {
    TempDir dir;
    const std::string bytes = numbered_rows(200000);
    auto source = open_source(dir.write("c.csv", bytes));
    const uint64_t chunk = 16;
    auto [sender, receiver] = make_channel<IndexEvent>();
    RowIndex index = RowIndex::from_starts(std::vector<uint64_t>{0}, 1);
    std::thread builder(
        [&, sender = std::move(sender)] { index = build_index(*source, ',', chunk, sender); });
    {
        Receiver<IndexEvent> dropped = std::move(receiver);
        EXPECT_TRUE(dropped.recv().has_value());
    }
    builder.join();
    EXPECT_EQ(index.row_count(), 0u);
}

TEST(SpawnIndexer, ProgressThenDone) {
    TempDir dir;
    const std::string bytes = numbered_rows(1000);
    auto source = open_source(dir.write("p.csv", bytes));
    auto receiver = spawn_indexer(source, ',', 1000);
    auto messages = drain(receiver);
    ASSERT_FALSE(messages.empty());
    uint64_t largest = 0;
    size_t progress = 0;
    for (size_t i = 0; i + 1 < messages.size(); ++i) {
        auto* p = std::get_if<IndexEvent::Progress>(&messages[i].value);
        ASSERT_NE(p, nullptr) << "only the last message is Done";
        EXPECT_EQ(p->total, bytes.size());
        largest = std::max(largest, p->processed);
        ++progress;
    }
    EXPECT_EQ(progress, (bytes.size() + 999) / 1000);  // one per chunk
    EXPECT_EQ(largest, bytes.size());
    auto* done = std::get_if<IndexEvent::Done>(&messages.back().value);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->index->row_count(), 1000u);
}

TEST(BuildIndex, StopsOnceNobodyListens) {
    TempDir dir;
    const std::string bytes = numbered_rows(1000);
    auto source = open_source(dir.write("d.csv", bytes));
    auto [sender, receiver] = make_channel<IndexEvent>();
    { Receiver<IndexEvent> dropped = std::move(receiver); }
    // The first failed send stops both passes: no row is kept.
    const RowIndex index = build_index(*source, ',', 100, sender);
    EXPECT_EQ(index.row_count(), 0u);
    // A build nobody reads the progress of is not one nobody listens to.
    EXPECT_EQ(build_index_quiet(*source, ',').row_count(), 1000u);
}

TEST(SpawnIndexer, EmptyFileSendsDoneAtOnce) {
    TempDir dir;
    auto receiver = spawn_default_indexer(open_source(dir.write("e.csv", "")), ',');
    auto messages = drain(receiver);
    ASSERT_EQ(messages.size(), 1u);
    auto* done = std::get_if<IndexEvent::Done>(&messages[0].value);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->index->row_count(), 0u);
    EXPECT_EQ(done->index->data_end(), 0u);
}

TEST(BuildIndex, QuietBuildIndexesAppendedBytes) {
    TempDir dir;
    auto p = dir.write("g.log", "a\nb\n");
    auto source = open_source(p);
    {
        std::ofstream out(p, std::ios::app);
        out << "c\nd";
    }
    RowIndex index = build_index_quiet(*source, ',');
    EXPECT_EQ(starts_of(index), (std::vector<uint64_t>{0, 2, 4, 6}));
    EXPECT_EQ(index.data_end(), 7u);
}

TEST(ReadPreview, SmallFileHoldsAllRows) {
    TempDir dir;
    auto source = open_source(dir.write("s.csv", "h\n1\n2\n"));
    RowIndex preview = read_preview(*source, ',', PREVIEW_ROWS);
    EXPECT_EQ(starts_of(preview), (std::vector<uint64_t>{0, 2, 4}));
    EXPECT_EQ(preview.data_end(), 6u);
    EXPECT_EQ(read_preview(*source, ',', 0).row_count(), 0u);
}

TEST(ReadPreview, StopsAtMaxRows) {
    TempDir dir;
    std::string bytes;
    for (int i = 0; i < 50; ++i)
        bytes += "r" + std::to_string(i) + "\n";
    auto source = open_source(dir.write("s.csv", bytes));
    RowIndex preview = read_preview(*source, ',', 10);
    const auto full = starts_of(reference_index(bytes));
    ASSERT_EQ(preview.row_count(), 10u);
    EXPECT_EQ(preview.data_end(), full[10]);
    EXPECT_EQ(starts_of(preview), std::vector(full.begin(), full.begin() + 10));
}

TEST(ReadPreview, LargeFileCutsItsLastPartialRow) {
    TempDir dir;
    // Rows of 1000 bytes; the sample ends inside a row, which the preview leaves out.
    std::string row(999, 'x');
    row += '\n';
    std::string bytes;
    while (bytes.size() < PREVIEW_SAMPLE_BYTES + 5000)
        bytes += row;
    auto source = open_source(dir.write("l.csv", bytes));
    RowIndex preview = read_preview(*source, ',', 1'000'000);
    EXPECT_EQ(preview.row_count(), PREVIEW_SAMPLE_BYTES / 1000);
    EXPECT_EQ(preview.data_end(), preview.row_count() * 1000);

    // No row boundary at all in the first 4 MiB: no rows.
    auto one = open_source(dir.write("one.csv", std::string(PREVIEW_SAMPLE_BYTES + 10, 'y')));
    RowIndex none = read_preview(*one, ',', PREVIEW_ROWS);
    EXPECT_EQ(none.row_count(), 0u);
    EXPECT_EQ(none.data_end(), 0u);
}

TEST(RowOfOffset, Bisection) {
    const std::vector<uint64_t> starts = {0, 5, 9};
    const RowIndex index = RowIndex::from_starts(starts, 12);
    EXPECT_EQ(row_of_offset(index, 0), 0u);
    EXPECT_EQ(row_of_offset(index, 4), 0u);
    EXPECT_EQ(row_of_offset(index, 5), 1u);
    EXPECT_EQ(row_of_offset(index, 10), 2u);
    EXPECT_EQ(row_of_offset(index, 100), 2u);
    EXPECT_EQ(row_of_offset(RowIndex{}, 7), 0u);
}

// Storage: blocks of 32-bit offsets, 64-bit starts where a block's rows span 4 GiB or more,
// and full blocks shared with an index built on top of another.
TEST(RowIndexStorage, NarrowAndWideBlocksGiveBackTheirStarts) {
    std::vector<uint64_t> starts;
    for (uint64_t i = 0; i < 3 * RowBlock::ROWS + 10; ++i) {
        // The second block jumps past 4 GiB between two of its rows.
        const bool far = i >= RowBlock::ROWS + 7;
        starts.push_back(i * 3 + (far ? (uint64_t{5} << 32) : 0));
    }
    const RowIndex index = RowIndex::from_starts(starts, starts.back() + 2);
    ASSERT_EQ(index.row_count(), starts.size());
    EXPECT_EQ(starts_of(index), starts);
    EXPECT_EQ(index.row_span(starts.size() - 1), std::make_pair(starts.back(), starts.back() + 2));
    for (size_t r = 0; r < starts.size(); r += 97)
        EXPECT_EQ(row_of_offset(index, starts[r] + 1), r);
    EXPECT_EQ(row_of_offset(index, uint64_t{1} << 40), starts.size() - 1);
}

TEST(RowIndexStorage, BuilderSharesTheFullBlocksOfThePreviousIndex) {
    std::vector<uint64_t> starts;
    for (uint64_t i = 0; i < 2 * RowBlock::ROWS + 100; ++i)
        starts.push_back(i * 10);
    const RowIndex previous = RowIndex::from_starts(starts, starts.back() + 10);

    RowIndexBuilder builder(previous, previous.row_count() - 1);  // the last row grew
    const uint64_t last = starts.back();
    builder.push(last);
    builder.push(last + 25);
    const RowIndex grown = builder.finish(last + 30);

    ASSERT_EQ(grown.row_count(), previous.row_count() + 1);
    EXPECT_EQ(grown.blocks()[0], previous.blocks()[0]);
    EXPECT_EQ(grown.blocks()[1], previous.blocks()[1]);
    EXPECT_NE(grown.blocks()[2], previous.blocks()[2]);
    starts.push_back(last + 25);
    EXPECT_EQ(starts_of(grown), starts);
    EXPECT_EQ(grown.data_end(), last + 30);
    EXPECT_EQ(starts_of(previous).size(), previous.row_count());  // untouched
}

// An index grown after appends equals one built afresh, and shares the full blocks.
TEST(GrowIndex, EqualsAFreshIndexAndSharesFullBlocks) {
    TempDir dir;
    std::mt19937_64 rng(9);
    const char alphabet[] = {'a', ',', '"', '\n', 'b', '\n', '\n'};
    for (int round = 0; round < 12; ++round) {
        std::string bytes = round % 3 == 0 ? "\xEF\xBB\xBF\"x\n\"\n" : "";
        for (int i = 0; i < 9000; ++i)
            bytes += "r" + std::to_string(i) + (i % 50 == 0 ? ",\"q\nq\"\n" : "\n");
        const auto path = dir.write("g.csv", bytes);
        auto source = open_source(path);
        RowIndex index = build(*source, 4096);
        for (int append = 0; append < 3; ++append) {
            std::string more(rng() % 3000, 'x');
            for (char& ch : more)
                ch = alphabet[rng() % sizeof alphabet];
            bytes += more;
            std::ofstream(path, std::ios::app | std::ios::binary) << more;
            for (uint64_t chunk : {uint64_t{7}, INDEX_CHUNK_BYTES}) {
                const RowIndex grown = grow_index(*source, ',', index, chunk);
                ASSERT_EQ(starts_of(grown), starts_of(reference_index(bytes))) << round;
                ASSERT_EQ(grown.data_end(), bytes.size());
                EXPECT_EQ(grown.blocks()[0], index.blocks()[0]);
            }
            index = grow_index(*source, ',', index);
        }
    }
}

TEST(GrowIndex, ShorterFileOrSingleRowIsIndexedAfresh) {
    TempDir dir;
    const auto path = dir.write("s.csv", "\xEF\xBB\xBF\"a\nb\"");
    auto source = open_source(path);
    const RowIndex one = build_index_quiet(*source, ',');
    ASSERT_EQ(one.row_count(), 1u);
    std::ofstream(path, std::ios::app | std::ios::binary) << "\nc\nd";
    EXPECT_EQ(starts_of(grow_index(*source, ',', one)), (std::vector<uint64_t>{0, 9, 11}));

    const RowIndex three = build_index_quiet(*source, ',');
    ASSERT_EQ(truncate(path.c_str(), 9), 0);
    const RowIndex shorter = grow_index(*source, ',', three);
    EXPECT_EQ(starts_of(shorter), (std::vector<uint64_t>{0}));
    EXPECT_EQ(shorter.data_end(), 9u);
}

// Told to stop, by its flag or by a channel nobody listens to any more, a quiet build or grow
// gives an empty index rather than the whole file's.
TEST(BuildIndexQuiet, AStopRequestedGivesNoIndex) {
    TempDir dir;
    const auto path = dir.write("s.csv", numbered_rows(300000));  // several chunks
    auto source = open_source(path);
    const RowIndex whole = build_index_quiet(*source, ',');
    ASSERT_EQ(whole.row_count(), 300000u);
    std::ofstream(path, std::ios::app | std::ios::binary) << numbered_rows(10);

    CancelFlag cancelled;
    cancelled.cancel();
    auto [sender, receiver] = make_channel<int>();
    receiver = Receiver<int>();
    const std::pair<const char*, StopCheck> stops[] = {
        {"flag set", StopCheck(cancelled)},
        {"receiver gone", StopCheck(CancelFlag{}, sender)},
    };
    for (const auto& [name, stop] : stops) {
        SCOPED_TRACE(name);
        EXPECT_EQ(build_index_quiet(*source, ',', stop).row_count(), 0u);
        EXPECT_EQ(grow_index(*source, ',', whole, INDEX_CHUNK_BYTES, stop).row_count(), 0u);
    }
    EXPECT_EQ(grow_index(*source, ',', whole).row_count(), 300010u);
}

// The final index's size: about 4 bytes per row.
TEST(RowIndexStorage, FourBytesAndABitPerRow) {
    TempDir dir;
    std::string bytes;
    for (int i = 0; i < 100000; ++i)
        bytes += "r" + std::to_string(i) + "\n";
    const RowIndex index = build_index_quiet(*open_source(dir.write("b.csv", bytes)), ',');
    ASSERT_EQ(index.row_count(), 100000u);
    EXPECT_LE(static_cast<double>(index.bytes()) / 100000.0, 4.1);
}

// A file truncated and refilled in a loop while other threads index it and read its rows:
// nothing may crash, and every index built keeps its invariants.
TEST(BuildIndex, SurvivesAFileTruncatedWhileItIsRead) {
    TempDir dir;
    std::string bytes;
    for (int i = 0; i < 200000; ++i)
        bytes += "field" + std::to_string(i) + ",\"q\",z\n";
    auto p = dir.write("t.csv", bytes);
    auto source = open_source(p);
    const RowIndex original = build_index_quiet(*source, ',');
    std::atomic<bool> stop{false};
    std::thread truncator([&] {
        for (int i = 0; i < 60; ++i) {
            truncate(p.c_str(), static_cast<off_t>(static_cast<size_t>(i * 7919) % bytes.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        stop = true;
    });
    std::thread reader([&] {
        RowBatchReader batch;
        while (!stop) {
            auto rows = read_row_range(*source, original, 0, 3000, ',', false);
            EXPECT_EQ(rows.size(), 3000u);
            batch.for_each(*source, original, 100000, 130000, [](uint64_t, auto) {});
        }
    });
    while (!stop) {
        RowIndex index = build(*source, 64 * 1024);
        if (index.row_count() == 0)
            continue;
        const auto starts = starts_of(index);
        EXPECT_EQ(starts[0], 0u);
        for (size_t i = 1; i < starts.size(); ++i)
            ASSERT_LT(starts[i - 1], starts[i]);
        EXPECT_LT(starts.back(), index.data_end());
    }
    truncator.join();
    reader.join();
}

// A file rewritten in place, between two versions whose quotes put rows in other places, and
// cut short now and then, while it is indexed: chunks scanned again may find other bytes than
// the first time. Every row of every index must start after a line feed of one version.
TEST(BuildIndex, RowsOfAFileRewrittenWhileItIsIndexedStartAfterLineFeeds) {
    TempDir dir;
    std::string first;
    std::string second;
    for (int i = 0; i < 40000; ++i) {
        const std::string field = "f" + std::to_string(100000 + i);
        first += field + (i % 5 == 0 ? ",\"a\nb\"\n" : ",ab,cd\n");
        second += field + (i % 5 == 0 ? ",a\n,b,\n" : ",\"a,b\"\n");
    }
    ASSERT_EQ(first.size(), second.size());
    auto p = dir.write("v.csv", first);
    auto source = open_source(p);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) {
            const std::string& bytes = i % 2 == 0 ? second : first;
            std::fstream out(p, std::ios::binary | std::ios::in | std::ios::out);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            out.close();
            if (i % 50 == 49)
                truncate(p.c_str(), static_cast<off_t>(bytes.size() / 2));
        }
        stop = true;
    });
    while (!stop) {
        const RowIndex index = build(*source, 509);
        const auto starts = starts_of(index);
        for (size_t i = 1; i < starts.size(); ++i) {
            ASSERT_LT(starts[i - 1], starts[i]);
            ASSERT_TRUE(first[starts[i] - 1] == '\n' || second[starts[i] - 1] == '\n') << starts[i];
        }
        if (!starts.empty()) {
            ASSERT_LT(starts.back(), index.data_end());
        }
    }
    writer.join();
}

}  // namespace
}  // namespace ostrany
