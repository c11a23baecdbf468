#include "engine/watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "engine/tests/test_util.h"

namespace ostrany {
namespace {

using namespace std::chrono_literals;
using test::drain;
using test::open_source;
using test::TempDir;

constexpr auto SHORT_INTERVAL = 20ms;

// The job body on its own thread with a short interval, as spawn_file_watch starts it.
JobHandle<WatchEvent> start_watch(std::shared_ptr<const FileSource> source,
                                  std::chrono::milliseconds interval = SHORT_INTERVAL) {
    auto [sender, receiver] = make_channel<WatchEvent>();
    CancelFlag cancel;
    const uint64_t start_len = source->current_len();
    spawn_joinable([source = std::move(source), start_len, cancel, sender = std::move(sender),
                    interval]() mutable {
        file_watch_job(std::move(source), ',', start_len, cancel, std::move(sender), interval);
    });
    return {std::move(receiver), cancel};
}

// The next message, failing the test instead of hanging it.
WatchEvent next_event(Receiver<WatchEvent>& receiver) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = receiver.try_recv();
        if (message)
            return std::move(*message);
        if (message.error() == RecvError::Disconnected)
            throw std::runtime_error("watch ended");
        std::this_thread::sleep_for(1ms);
    }
    throw std::runtime_error("no watch message in time");
}

// Lets several checks pass and says whether any of them sent something.
bool quiet_for_a_while(Receiver<WatchEvent>& receiver) {
    std::this_thread::sleep_for(SHORT_INTERVAL * 8);
    return receiver.try_recv().error() == RecvError::Empty;
}

void append(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const WatchEvent::Grown& grown_of(const WatchEvent& event) {
    auto* grown = std::get_if<WatchEvent::Grown>(&event.value);
    if (!grown)
        throw std::runtime_error("expected Grown");
    return *grown;
}

std::shared_ptr<const RowIndex> grown_index(const WatchEvent& event) {
    return grown_of(event).index;
}

TEST(FileWatch, AppendSendsGrownOfTheSameSource) {
    TempDir dir;
    const auto path = dir.write("app.log", "a\nb\n");
    auto source = open_source(path);
    // A longer first sleep, so that both appends land before the first check.
    auto job = start_watch(source, 300ms);
    append(path, "c\n");
    append(path, "d\ne\n");
    const auto index = grown_index(next_event(job.receiver));
    EXPECT_EQ(index->row_count(), 5u);
    EXPECT_EQ(index->data_end(), 10u);
    job.cancel.cancel();
    EXPECT_TRUE(drain(job.receiver).empty());  // one Grown for both appends
}

// Successive appends extend the last index sent: its full blocks are shared, and a quoted field
// that an append closes joins the rows it spans.
TEST(FileWatch, AppendsExtendTheLastIndex) {
    TempDir dir;
    std::string bytes;
    for (int i = 0; i < 5000; ++i)
        bytes += "r" + std::to_string(i) + "\n";
    const auto path = dir.write("app.log", bytes);
    auto job = start_watch(open_source(path));
    append(path, "x,\"open\n");
    const auto first = grown_index(next_event(job.receiver));
    EXPECT_EQ(first->row_count(), 5001u);
    append(path, "still\",closed\nlast\n");
    const auto event = next_event(job.receiver);
    EXPECT_EQ(grown_of(event).extends, first);
    const auto second = grown_of(event).index;
    EXPECT_EQ(second->row_count(), 5002u);
    EXPECT_EQ(second->blocks()[0], first->blocks()[0]);
    EXPECT_EQ(second->row_start(5001), bytes.size() + 22);
    job.cancel.cancel();
}

// Started with the file's index, the watch extends it from the first append on.
TEST(FileWatch, AFirstAppendExtendsTheIndexGiven) {
    TempDir dir;
    std::string bytes;
    for (int i = 0; i < 5000; ++i)
        bytes += "r" + std::to_string(i) + "\n";
    const auto path = dir.write("app.log", bytes);
    auto source = open_source(path);
    const auto indexed = std::make_shared<const RowIndex>(build_index_quiet(*source, ','));
    auto job = spawn_file_watch(source, ',', indexed);
    append(path, "x\ny");
    const auto event = next_event(job.receiver);
    EXPECT_EQ(grown_of(event).extends, indexed);
    const auto grown = grown_of(event).index;
    EXPECT_EQ(grown->row_count(), 5002u);
    EXPECT_EQ(grown->data_end(), bytes.size() + 3);
    EXPECT_EQ(grown->blocks()[0], indexed->blocks()[0]);
    job.cancel.cancel();
}

// An index of more bytes than the file has when the watch starts is of a file since cut short:
// its rows are not kept.
TEST(FileWatch, AnIndexLongerThanTheFileIsNotExtended) {
    TempDir dir;
    const auto path = dir.write("app.log", "a\nb\nc\n");
    auto source = open_source(path);
    const auto indexed = std::make_shared<const RowIndex>(build_index_quiet(*source, ','));
    std::filesystem::resize_file(path, 2);
    auto job = spawn_file_watch(source, ',', indexed);
    append(path, "zzzzzz\n");
    const auto event = next_event(job.receiver);
    EXPECT_EQ(grown_of(event).extends, nullptr);
    const auto grown = grown_of(event).index;
    EXPECT_EQ(grown->row_count(), 2u);
    EXPECT_EQ(grown->row_start(1), 2u);
    EXPECT_EQ(grown->data_end(), 9u);
    job.cancel.cancel();
}

// Every Grown of a watch started with the file's index equals the index built afresh, whatever
// was appended: quoted fields opened by one append and closed by a later one, separators and
// quotes anywhere, with or without a final line feed.
TEST(FileWatch, GrownIndexesEqualAFreshBuildAfterRandomAppends) {
    TempDir dir;
    std::mt19937_64 rng(17);
    std::string bytes;
    for (int i = 0; i < 9000; ++i)
        bytes += "r" + std::to_string(i) + (i % 40 == 0 ? ",\"q\nq\"\n" : "\n");
    const auto path = dir.write("app.log", bytes);
    auto source = open_source(path);
    auto indexed = std::make_shared<const RowIndex>(build_index_quiet(*source, ','));
    auto [sender, receiver] = make_channel<WatchEvent>();
    CancelFlag cancel;
    spawn_joinable(
        [source, indexed, cancel, len = bytes.size(), sender = std::move(sender)]() mutable {
            file_watch_job(std::move(source), ',', len, cancel, std::move(sender), SHORT_INTERVAL,
                           std::move(indexed));
        });
    const char alphabet[] = {'a', ',', '"', '\n', 'b', '\n', '"', 'c'};
    std::shared_ptr<const RowIndex> extended = indexed;  // by the next Grown
    for (int round = 0; round < 25; ++round) {
        std::string more(1 + rng() % 5000, 'x');
        for (char& ch : more)
            ch = alphabet[rng() % sizeof alphabet];
        if (round % 5 == 0)
            more += ",\"opened";  // ends inside a quoted field
        append(path, more);
        bytes += more;
        std::shared_ptr<const RowIndex> grown;
        while (!grown || grown->data_end() < bytes.size()) {
            const auto event = next_event(receiver);
            ASSERT_EQ(grown_of(event).extends, extended) << round;
            grown = extended = grown_of(event).index;
        }
        ASSERT_EQ(test::starts_of(*grown), test::starts_of(build_index_quiet(*source, ',')))
            << round;
        ASSERT_EQ(test::starts_of(*grown), test::starts_of(test::reference_index(bytes))) << round;
        ASSERT_EQ(grown->data_end(), bytes.size());
        EXPECT_EQ(grown->blocks()[0], indexed->blocks()[0]);
    }
    cancel.cancel();
}

std::string numbered_lines(int first, int count, std::string_view text) {
    std::string lines;
    for (int i = first; i < first + count; ++i)
        lines += "2024-05-01 10:00:00 " + std::string(text) + " " + std::to_string(i) + "\n";
    return lines;
}

// The same file truncated and written again between two checks, so that the watch sees only a
// new length, is indexed afresh when the bytes its index covered changed, even when the file is
// longer than before; the rows of the old index are not kept.
TEST(FileWatch, AFileWrittenAnewUnderTheSameIdentityEqualsAFreshIndex) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    const std::string large = numbered_lines(0, 120'000, "INFO request served");
    const Case cases[] = {
        {"two short lines, then five longer ones", "10:00 INFO a short line\n10:01 WARN other\n",
         numbered_lines(1, 5, "ERROR copytruncate line")},
        // Copy and truncate, then more lines than before: the head is the same, not the rest.
        {"copytruncate of a large log", large,
         numbered_lines(0, 1000, "INFO request served") +
             numbered_lines(0, 130'000, "INFO request served in ms")},
        {"regenerated shorter", numbered_lines(0, 50, "report"), numbered_lines(0, 10, "summary")},
        {"regenerated longer", numbered_lines(0, 50, "report"),
         "2024-05-01 10:00:00 report 0\n" + numbered_lines(0, 80, "report,\"quoted\n\"")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.write("tail.log", c.before);
        auto source = open_source(path);
        auto indexed = std::make_shared<const RowIndex>(build_index_quiet(*source, ','));
        auto [sender, receiver] = make_channel<WatchEvent>();
        CancelFlag cancel;
        spawn_joinable(
            [source, indexed, cancel, len = c.before.size(), sender = std::move(sender)]() mutable {
                file_watch_job(std::move(source), ',', len, cancel, std::move(sender), 300ms,
                               std::move(indexed));
            });
        // An append first, so that the index extended is the watch's own.
        append(path, "appended\n");
        const auto appended = grown_index(next_event(receiver));
        ASSERT_EQ(appended->data_end(), c.before.size() + 9);
        // Just after a check: the next one sees only the rewritten file.
        dir.write("tail.log", c.after);
        const auto rewritten = next_event(receiver);
        EXPECT_NE(grown_of(rewritten).extends, appended);
        std::shared_ptr<const RowIndex> grown = grown_of(rewritten).index;
        while (grown->data_end() != c.after.size())
            grown = grown_index(next_event(receiver));
        const RowIndex fresh = build_index_quiet(*open_source(path), ',');
        EXPECT_EQ(test::starts_of(*grown), test::starts_of(fresh));
        EXPECT_EQ(grown->data_end(), fresh.data_end());
        cancel.cancel();
    }
}

TEST(FileWatch, EveryChangeOfLengthSendsGrown) {
    TempDir dir;
    const auto path = dir.write("app.log", "");
    auto job = start_watch(open_source(path));
    EXPECT_TRUE(quiet_for_a_while(job.receiver));

    append(path, "one\ntwo\nthree\n");
    EXPECT_EQ(grown_index(next_event(job.receiver))->row_count(), 3u);

    // Rotation by copy and truncate: the same file, shorter.
    std::filesystem::resize_file(path, 4);
    const auto shorter = grown_index(next_event(job.receiver));
    EXPECT_EQ(shorter->row_count(), 1u);
    EXPECT_EQ(shorter->data_end(), 4u);

    append(path, "after\n");
    EXPECT_EQ(grown_index(next_event(job.receiver))->row_count(), 2u);
    job.cancel.cancel();
    EXPECT_TRUE(drain(job.receiver).empty());
}

TEST(FileWatch, ANewFileAtThePathIsOpenedAndFollowed) {
    struct Case {
        const char* name;
        void (*move_away)(const std::filesystem::path&);
    };
    const Case cases[] = {
        {"rotation by rename",
         [](const std::filesystem::path& p) { std::filesystem::rename(p, p.string() + ".1"); }},
        {"delete", [](const std::filesystem::path& p) { std::filesystem::remove(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.write("app.log", "old 1\nold 2\nold 3\n");
        auto old_source = open_source(path);
        auto job = start_watch(old_source);
        c.move_away(path);
        // Renamed into place, so that no check sees the new file half written.
        std::filesystem::rename(dir.write("next.log", "new 1\n"), path);

        const auto event = next_event(job.receiver);
        auto* replaced = std::get_if<WatchEvent::Replaced>(&event.value);
        ASSERT_NE(replaced, nullptr);
        EXPECT_NE(replaced->source, old_source);
        EXPECT_EQ(replaced->source->path(), path);
        EXPECT_NE(replaced->source->signature(), old_source->signature());
        EXPECT_EQ(replaced->index->row_count(), 1u);
        EXPECT_EQ(replaced->index->data_end(), 6u);

        // From now on the new file is the one watched.
        append(path, "new 2\n");
        EXPECT_EQ(grown_index(next_event(job.receiver))->row_count(), 2u);
        job.cancel.cancel();
        EXPECT_TRUE(drain(job.receiver).empty());
    }
}

TEST(FileWatch, ADeletedFileWithoutReplacementSendsNothing) {
    TempDir dir;
    const auto path = dir.write("app.log", "a\nb\n");
    auto source = open_source(path);
    auto job = start_watch(source);
    std::filesystem::remove(path);
    EXPECT_TRUE(quiet_for_a_while(job.receiver));
    EXPECT_EQ(source->current_len(), 4u);  // the open handle keeps its length
    job.cancel.cancel();
    EXPECT_TRUE(drain(job.receiver).empty());
}

TEST(FileWatch, AFlagSetDuringTheSleepEndsTheJobSilently) {
    TempDir dir;
    const auto path = dir.write("app.log", "a\n");
    auto job = start_watch(open_source(path), 300ms);
    append(path, "b\n");
    job.cancel.cancel();
    EXPECT_TRUE(drain(job.receiver).empty());
}

TEST(FileWatch, ADroppedReceiverEndsTheJobAtTheNextChange) {
    TempDir dir;
    const auto path = dir.write("app.log", "a\n");
    auto source = open_source(path);
    std::weak_ptr<const FileSource> watched = source;
    {
        auto job = start_watch(std::move(source));
        // Dropped without setting the flag.
    }
    // Nothing changes: the job keeps checking and keeps its source.
    std::this_thread::sleep_for(SHORT_INTERVAL * 8);
    EXPECT_FALSE(watched.expired());

    append(path, "b\n");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!watched.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(watched.expired());
}

// Waits until a descriptor of this process names `path`: the watch has opened the file there.
void wait_until_opened(const std::filesystem::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
            std::error_code gone;
            if (std::filesystem::read_symlink(fd.path(), gone) == path)
                return;
        }
        std::this_thread::sleep_for(100us);
    }
    throw std::runtime_error("the watch never opened the file");
}

// Jobs stopped while the watch indexes a large file that replaced the small one: the index is
// left short and never sent, and the watch ends.
TEST(FileWatch, StoppedJobsEndAReindexWithoutSendingIt) {
    TempDir dir;
    const auto path = dir.write("app.log", "a\n");
    auto job = start_watch(open_source(path));
    std::string bytes(64 << 20, 'x');
    for (size_t i = 63; i < bytes.size(); i += 64)
        bytes[i] = '\n';
    std::filesystem::rename(dir.write("next.log", bytes), path);
    wait_until_opened(path);
    stop_all_jobs();
    const auto message = job.receiver.try_recv();
    ASSERT_FALSE(message) << "the index was sent";
    EXPECT_EQ(message.error(), RecvError::Disconnected);
}

TEST(FileWatch, SpawnedWatchFollowsAppendsUntilCancelled) {
    TempDir dir;
    const auto path = dir.write("app.log", "a\n");
    auto job = spawn_file_watch(open_source(path), ',');
    EXPECT_FALSE(job.cancel.is_cancelled());
    append(path, "b\n");
    EXPECT_EQ(grown_index(next_event(job.receiver))->row_count(), 2u);
    job.cancel.cancel();
    EXPECT_TRUE(drain(job.receiver).empty());
}

}  // namespace
}  // namespace ostrany
