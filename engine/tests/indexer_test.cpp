#include "engine/indexer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "engine/rows.h"
#include "engine/tests/test_util.h"

namespace ostrany {
namespace {

using test::drain;
using test::open_source;
using test::reference_index;
using test::TempDir;

std::vector<uint64_t> starts_of(const RowIndex& index) {
    return {index.starts.begin(), index.starts.end()};
}

RowIndex build(const FileSource& source, uint64_t chunk) {
    auto [sender, receiver] = make_channel<IndexEvent>();
    return build_index(source, chunk, sender);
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
        {"doubled quote keeps parity", "\"a\"\"b\"\nc", {0, 7}, 8},
        {"unclosed quote", "a\n\"b\nc\nd", {0, 2}, 8},
        {"crlf stays in the row", "a\r\nb\r\n", {0, 3}, 6},
    };
    TempDir dir;
    for (const auto& c : cases) {
        auto source = open_source(dir.write("f.csv", c.bytes));
        for (uint64_t chunk : {uint64_t{0}, uint64_t{1}, uint64_t{3}, INDEX_CHUNK_BYTES}) {
            RowIndex index = build(*source, chunk);
            EXPECT_EQ(starts_of(index), c.starts) << c.name << " chunk " << chunk;
            EXPECT_EQ(index.data_end, c.data_end) << c.name;
        }
    }
}

TEST(BuildIndex, AnyChunkSizeEqualsTheReferenceOnRandomQuotedFiles) {
    TempDir dir;
    std::mt19937_64 rng(42);
    const char alphabet[] = {'a', ',', '"', '\n', '\r', 'b', '"', '\n'};
    for (int round = 0; round < 40; ++round) {
        std::string bytes(rng() % 20000, 'x');
        for (char& ch : bytes)
            ch = alphabet[rng() % sizeof alphabet];
        auto source = open_source(dir.write("r.csv", bytes));
        const RowIndex expected = reference_index(bytes);
        for (uint64_t chunk : {uint64_t{1}, uint64_t{7}, uint64_t{4096}, INDEX_CHUNK_BYTES}) {
            RowIndex index = build(*source, chunk);
            ASSERT_EQ(starts_of(index), starts_of(expected))
                << "round " << round << " chunk " << chunk;
            ASSERT_EQ(index.data_end, expected.data_end);
        }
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

TEST(SpawnIndexer, ProgressThenDone) {
    TempDir dir;
    std::string bytes;
    for (int i = 0; i < 1000; ++i)
        bytes += "row " + std::to_string(i) + ",x\n";
    auto source = open_source(dir.write("p.csv", bytes));
    auto receiver = spawn_indexer(source, 1000);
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
    EXPECT_EQ(progress, (bytes.size() + 999) / 1000);
    EXPECT_EQ(largest, bytes.size());
    auto* done = std::get_if<IndexEvent::Done>(&messages.back().value);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->index->row_count(), 1000u);
}

TEST(SpawnIndexer, EmptyFileSendsDoneAtOnce) {
    TempDir dir;
    auto receiver = spawn_default_indexer(open_source(dir.write("e.csv", "")));
    auto messages = drain(receiver);
    ASSERT_EQ(messages.size(), 1u);
    auto* done = std::get_if<IndexEvent::Done>(&messages[0].value);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->index->row_count(), 0u);
    EXPECT_EQ(done->index->data_end, 0u);
}

TEST(BuildIndex, QuietBuildIndexesAppendedBytes) {
    TempDir dir;
    auto p = dir.write("g.log", "a\nb\n");
    auto source = open_source(p);
    {
        std::ofstream out(p, std::ios::app);
        out << "c\nd";
    }
    RowIndex index = build_index_quiet(*source);
    EXPECT_EQ(starts_of(index), (std::vector<uint64_t>{0, 2, 4, 6}));
    EXPECT_EQ(index.data_end, 7u);
}

TEST(ReadPreview, SmallFileHoldsAllRows) {
    TempDir dir;
    auto source = open_source(dir.write("s.csv", "h\n1\n2\n"));
    RowIndex preview = read_preview(*source, PREVIEW_ROWS);
    EXPECT_EQ(starts_of(preview), (std::vector<uint64_t>{0, 2, 4}));
    EXPECT_EQ(preview.data_end, 6u);
    EXPECT_EQ(read_preview(*source, 0).row_count(), 0u);
}

TEST(ReadPreview, StopsAtMaxRows) {
    TempDir dir;
    std::string bytes;
    for (int i = 0; i < 50; ++i)
        bytes += "r" + std::to_string(i) + "\n";
    auto source = open_source(dir.write("s.csv", bytes));
    RowIndex preview = read_preview(*source, 10);
    RowIndex full = reference_index(bytes);
    ASSERT_EQ(preview.row_count(), 10u);
    EXPECT_EQ(preview.data_end, full.starts[10]);
    EXPECT_TRUE(std::equal(preview.starts.begin(), preview.starts.end(), full.starts.begin()));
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
    RowIndex preview = read_preview(*source, 1'000'000);
    EXPECT_EQ(preview.row_count(), PREVIEW_SAMPLE_BYTES / 1000);
    EXPECT_EQ(preview.data_end, preview.row_count() * 1000);

    // No row boundary at all in the first 4 MiB: no rows.
    auto one = open_source(dir.write("one.csv", std::string(PREVIEW_SAMPLE_BYTES + 10, 'y')));
    RowIndex none = read_preview(*one, PREVIEW_ROWS);
    EXPECT_EQ(none.row_count(), 0u);
    EXPECT_EQ(none.data_end, 0u);
}

TEST(RowOfOffset, Bisection) {
    RowIndex index;
    index.starts = {0, 5, 9};
    index.data_end = 12;
    EXPECT_EQ(row_of_offset(index, 0), 0u);
    EXPECT_EQ(row_of_offset(index, 4), 0u);
    EXPECT_EQ(row_of_offset(index, 5), 1u);
    EXPECT_EQ(row_of_offset(index, 10), 2u);
    EXPECT_EQ(row_of_offset(index, 100), 2u);
    EXPECT_EQ(row_of_offset(RowIndex{}, 7), 0u);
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
    const RowIndex original = build_index_quiet(*source);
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
        EXPECT_EQ(index.starts[0], 0u);
        for (size_t i = 1; i < index.starts.size(); ++i)
            ASSERT_LT(index.starts[i - 1], index.starts[i]);
        EXPECT_LT(index.starts.back(), index.data_end);
    }
    truncator.join();
    reader.join();
}

}  // namespace
}  // namespace ostrany
