/*
 * Checks reads from a file that is mapped when opened and may then grow, shrink, be replaced or
 * vanish. Two lengths matter: the mapped one, which stays as it was at opening, and the current
 * one, which bounds every read here. The tests change the file behind an open source, then check
 * the bytes returned or the offset, end and length carried by the error. The rest covers which
 * paths may be opened, how a replaced file is noticed, and how mapped pages are given back or
 * found to be gone.
 */
#include "engine/file_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <string>

#include "engine/tests/test_util.h"

namespace ostrany {
namespace {

using test::open_source;
using test::resident_file_bytes;
using test::TempDir;

std::string text_of(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Returns the out-of-bounds details for the caller to compare. It uses EXPECT and falls back to a
// default value because ASSERT works only in functions returning void, and reading error() of a
// successful result is not allowed.
ReadError::OutOfBounds expect_oob(const std::expected<std::vector<uint8_t>, ReadError>& r) {
    EXPECT_FALSE(r.has_value());
    if (r.has_value())
        return {};
    auto* oob = std::get_if<ReadError::OutOfBounds>(&r.error().value);
    EXPECT_NE(oob, nullptr) << r.error().debug();
    return oob ? *oob : ReadError::OutOfBounds{};
}

// mmap refuses a length of zero, so an empty file has to work without a mapping: a read of 0 bytes
// at offset 0 succeeds, and a read of 1 byte is out of bounds.
TEST(FileSource, EmptyFileHasNoMap) {
    TempDir dir;
    auto source = open_source(dir.write("empty.csv", ""));
    EXPECT_EQ(source->mapped_len(), 0u);
    EXPECT_EQ(source->current_len(), 0u);
    auto empty = source->read_range(0, 0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    auto oob = expect_oob(source->read_range(0, 1));
    EXPECT_EQ(oob.offset, 0u);
    EXPECT_EQ(oob.end, 1u);
    EXPECT_EQ(oob.len, 0u);
    EXPECT_TRUE(source->slice(0, 0).has_value());
    EXPECT_FALSE(source->slice(0, 1).has_value());
}

TEST(FileSource, ReadsRangesFromTheMapping) {
    TempDir dir;
    auto source = open_source(dir.write("a.csv", "hello,world\n"));
    EXPECT_EQ(source->mapped_len(), 12u);
    EXPECT_EQ(text_of(*source->read_range(6, 5)), "world");
    auto s = source->slice(0, 5);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(std::string(s->begin(), s->end()), "hello");
    std::vector<uint8_t> buf(3);
    // The buffer's size is the number of bytes asked for: 3 bytes from offset 1 of "hello" are
    // "ell".
    ASSERT_TRUE(source->read_exact_at(1, buf).has_value());
    EXPECT_EQ(text_of(buf), "ell");
}

TEST(FileSource, GrownFileIsReadPastTheMappingFromTheHandle) {
    TempDir dir;
    auto p = dir.write("grow.log", "abc\n");
    auto source = open_source(p);
    {
        // Leaving this scope closes the stream and flushes it; the new length would not be visible
        // before that.
        std::ofstream out(p, std::ios::app | std::ios::binary);
        out << "def\n";
    }
    EXPECT_EQ(source->mapped_len(), 4u);
    EXPECT_EQ(source->current_len(), 8u);
    EXPECT_EQ(text_of(*source->read_range(0, 4)), "abc\n");
    // Bytes 2 to 6 straddle the mapping's end at 4: "c\n" lies inside it and "def" beyond it, and
    // the caller gets one joined result.
    EXPECT_EQ(text_of(*source->read_range(2, 5)), "c\ndef");
    // 6 + 10 = 16 is past the 8 bytes now in the file; the error reports the current length, not
    // the mapped 4.
    auto oob = expect_oob(source->read_range(6, 10));
    EXPECT_EQ(oob.len, 8u);
    EXPECT_EQ(oob.end, 16u);
}

TEST(FileSource, TruncatedFileFailsWithTheNewLength) {
    TempDir dir;
    auto p = dir.write("t.csv", std::string(10000, 'x'));
    auto source = open_source(p);
    // The mapping still spans 10000 bytes, but touching its pages past the file's new end would
    // raise SIGBUS, so the bounds have to come from the current length.
    ASSERT_EQ(truncate(p.c_str(), 100), 0);
    auto oob = expect_oob(source->read_range(50, 100));
    EXPECT_EQ(oob.offset, 50u);
    EXPECT_EQ(oob.end, 150u);
    EXPECT_EQ(oob.len, 100u);
    // A range ending exactly at the new length is still in bounds.
    EXPECT_EQ(source->read_range(0, 100)->size(), 100u);
    // 200 is well inside the mapping, so only a check against the current length of 100 can refuse
    // it.
    auto s = source->slice(0, 200);
    ASSERT_FALSE(s.has_value());
}

TEST(FileSource, EndSaturatesAtTheLargestValue) {
    TempDir dir;
    auto source = open_source(dir.write("a.csv", "abc"));
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // A plain 64-bit sum of max - 1 and 10 would wrap round to 8; the reported end stays at the
    // largest value instead, so it never falls below the offset.
    auto oob = expect_oob(source->read_range(max - 1, 10));
    EXPECT_EQ(oob.offset, max - 1);
    EXPECT_EQ(oob.end, max);
    EXPECT_EQ(oob.len, 3u);
}

TEST(FileSource, ErrorTexts) {
    // The three values are offset, end and file length, in that order; the second is an end
    // position, not a count of bytes.
    EXPECT_EQ((ReadError{ReadError::OutOfBounds{5, 9, 7}}).message(),
              "requested slice 5..9 is out of bounds (file is 7 bytes)");
    EXPECT_EQ((ReadError{ReadError::OutOfBounds{5, 9, 7}}).debug(),
              "OutOfBounds { offset: 5, end: 9, len: 7 }");
    EXPECT_EQ((ReadError{ReadError::Io{IoError::unexpected_eof()}}).message(),
              "I/O error: failed to fill whole buffer");
    EXPECT_EQ((ReadError{ReadError::Io{IoError::from_errno(ENOENT)}}).message(),
              "I/O error: No such file or directory (os error 2)");
}

TEST(FileSource, MissingFileIsAnIoError) {
    TempDir dir;
    auto r = FileSource::open(dir.path() / "nope.csv");
    ASSERT_FALSE(r.has_value());
    auto* io = std::get_if<ReadError::Io>(&r.error().value);
    ASSERT_NE(io, nullptr);
    // The errno value is kept in the error, so callers can tell a missing file from other
    // failures.
    EXPECT_EQ(io->error.code, ENOENT);
}

TEST(FileSource, OnlyRegularFilesOpen) {
    TempDir dir;
    const auto fifo = dir.path() / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto socket_path = dir.path() / "sock";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    // Binding is what creates the socket's entry in the directory; nothing needs to listen on it.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A FIFO with no writer must be refused at once, not wait for one. (A socket fails to open
    // at all: ENXIO.)
    auto socket_open = FileSource::open(socket_path);
    ASSERT_FALSE(socket_open.has_value());
    EXPECT_TRUE(std::holds_alternative<ReadError::Io>(socket_open.error().value));
    // A directory and /dev/null can both be opened for reading without an error from the system,
    // so their refusal has to come from a check of the file type.
    for (const auto& p : {dir.path(), fifo, std::filesystem::path("/dev/null")}) {
        auto r = FileSource::open(p);
        ASSERT_FALSE(r.has_value()) << p;
        EXPECT_TRUE(std::holds_alternative<ReadError::Io>(r.error().value)) << p;
        EXPECT_NE(r.error().message().find("not a regular file"), std::string::npos)
            << r.error().message();
    }
    close(fd);
}

TEST(FileSource, SignatureFollowsTheFileNotItsContents) {
    TempDir dir;
    auto p = dir.write("s.log", "one\n");
    auto source = open_source(p);
    ASSERT_EQ(source->path_signature(), source->signature());
    {
        std::ofstream out(p, std::ios::app);
        out << "two\n";
    }
    // Appending and truncating change size and times but keep the same file, so neither may alter
    // the signature; otherwise a growing log would look replaced.
    EXPECT_EQ(source->path_signature(), source->signature()) << "append";
    ASSERT_EQ(truncate(p.c_str(), 2), 0);
    EXPECT_EQ(source->path_signature(), source->signature()) << "truncate";

    // Deleted and re-created at once: a different file.
    std::filesystem::remove(p);
    // With nothing at the path there is no signature to compare, which differs from having another
    // file there.
    EXPECT_FALSE(source->path_signature().has_value());
    dir.write("s.log", "one\n");
    auto again = source->path_signature();
    ASSERT_TRUE(again.has_value());
    // The contents are again "one\n" under the same name, so neither can be what tells the two
    // files apart.
    EXPECT_NE(*again, source->signature());

    // Another file moved onto the path.
    auto other = dir.write("other.log", "x\n");
    // Taken afresh because the re-created file already differs from the source's signature;
    // comparing with that one would pass even if the rename went unnoticed.
    auto before = source->path_signature();
    std::filesystem::rename(other, p);
    EXPECT_NE(source->path_signature(), before);
}

TEST(FileSource, ReleasedPagesLeaveTheResidentSetAndReadTheSame) {
    TempDir dir;
    constexpr size_t SIZE = 32 << 20;
    std::string bytes(SIZE, '\0');
    for (size_t i = 0; i < SIZE; ++i)
        bytes[i] = static_cast<char>('a' + i % 26);
    auto source = open_source(dir.write("big.csv", bytes));
    // Reads one byte in every 4096, enough to bring each page in. The sum also checks contents:
    // every byte is at least 'a', so a page that came back as zeros would lower it.
    const auto touch_all = [&] {
        uint64_t sum = 0;
        for (size_t i = 0; i < SIZE; i += 4096)
            sum += source->map_data()[i];
        return sum;
    };
    const uint64_t before = resident_file_bytes();
    const uint64_t sum = touch_all();
    // Shows that the pages were counted as resident in the first place, or the drop below would
    // mean nothing. The margins, three quarters in and at most an eighth left, allow for other
    // file pages coming and going.
    ASSERT_GT(resident_file_bytes(), before + SIZE * 3 / 4);

    source->release_range(0, SIZE);
    EXPECT_LT(resident_file_bytes(), before + SIZE / 8);
    EXPECT_EQ(touch_all(), sum);  // faulted back in, unchanged
    const auto read = source->read_range(SIZE - 10, 10);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(text_of(*read), bytes.substr(SIZE - 10));

    // Past the mapping, or an empty file with none: nothing to do.
    source->release_range(SIZE, 4096);
    // Offset plus length overflows here, so the range has to be limited to the mapping without
    // trusting that sum.
    source->release_range(SIZE - 1, std::numeric_limits<uint64_t>::max());
    open_source(dir.write("empty.csv", ""))->release_range(0, 4096);
}

TEST(FileSource, GuardedCopyTurnsAVanishedPageIntoFailure) {
    TempDir dir;
    auto p = dir.write("g.bin", std::string(1 << 20, 'x'));
    auto source = open_source(p);
    // Truncated only after opening, so the 1 MiB mapping exists but no longer has any file bytes
    // behind it.
    ASSERT_EQ(truncate(p.c_str(), 0), 0);
    std::vector<uint8_t> out(4096);
    // Page 10 is past the new end: touching it raises SIGBUS, which the guard catches.
    EXPECT_FALSE(guarded_copy(out.data(), source->map_data() + 10 * 4096, out.size()));
    // A copy from ordinary memory right after the caught fault must succeed, so one failure may
    // not leave the guard failing later copies.
    EXPECT_TRUE(guarded_copy(out.data(), "abcd", 4));
}

}  // namespace
}  // namespace ostrany
