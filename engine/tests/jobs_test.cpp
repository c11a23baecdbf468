/*
 * Exercises the parts that background jobs are built from: cutting rows into ranges, the message
 * channel, the cancel flag, the parallel pass, and the stopping or failing of whole jobs. For the
 * pass, work_ranges cuts the rows, map_work_units runs rows_of on the ranges, join_row_lists glues
 * the lists together and count_progress drains the progress sent meanwhile. A pass stops for one
 * of two reasons, a set flag or a receiver that is gone, and both are tried. The message waker is
 * process-wide state, so the test that sets it must also clear it. Tests that need a fixed order
 * of units run in a one-thread arena.
 */
#include "engine/jobs.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <new>
#include <thread>
#include <utility>

namespace ostrany {
namespace {

TEST(WorkRanges, Cutting) {
    // A start at or past the end gives no ranges; with unsigned rows, 10 - 11 would otherwise wrap
    // to a huge count.
    EXPECT_TRUE(work_ranges(10, 10).empty());
    EXPECT_TRUE(work_ranges(11, 10).empty());
    EXPECT_EQ(work_ranges(0, 50'000), (std::vector<WorkRange>{{0, 50'000}}));
    // Ranges are half-open: 50,000 ends the first and starts the second, so no row is lost or done
    // twice. The one row over the limit gets a range of its own.
    EXPECT_EQ(work_ranges(0, 50'001), (std::vector<WorkRange>{{0, 50'000}, {50'000, 50'001}}));
    // Cuts are counted from the start row, not from multiples of 50,000.
    EXPECT_EQ(work_ranges(1, 100'001), (std::vector<WorkRange>{{1, 50'001}, {50'001, 100'001}}));
}

TEST(Channel, DeliversInOrderThenDisconnects) {
    auto [sender, receiver] = make_channel<int>();
    EXPECT_EQ(receiver.try_recv().error(), RecvError::Empty);
    {
        // The copy dies with this block, but the original keeps the channel connected.
        Sender<int> copy = sender;
        EXPECT_TRUE(copy.send(1));
    }
    EXPECT_TRUE(sender.send(2));
    EXPECT_EQ(*receiver.try_recv(), 1);
    { auto gone = std::move(sender); }
    // A message already queued outlives the last sender; Disconnected shows up only once the queue
    // is drained.
    EXPECT_EQ(*receiver.try_recv(), 2);
    EXPECT_EQ(receiver.try_recv().error(), RecvError::Disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = make_channel<int>();
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(1));
    // A default-constructed receiver belongs to no channel and reports Disconnected rather than
    // Empty, so a polling loop over it ends.
    Receiver<int> empty;
    EXPECT_EQ(empty.try_recv().error(), RecvError::Disconnected);
}

// What the waker met: each message, already receivable when it is called.
Receiver<int>* waking_receiver = nullptr;
// A -1 in here would mean the waker ran before its message could be received.
std::vector<int> woken_with;

TEST(Channel, EachQueuedMessageCallsTheWaker) {
    auto [sender, receiver] = make_channel<int>();
    waking_receiver = &receiver;
    woken_with.clear();
    // The waker takes the message itself, on the thread that sent it. It captures nothing and
    // finds the receiver through the global pointer.
    set_message_waker([] { woken_with.push_back(waking_receiver->try_recv().value_or(-1)); });
    EXPECT_TRUE(sender.send(1));
    // Joined at once, so the push_back on the other thread cannot overlap with reads or writes of
    // woken_with here.
    std::thread([&sender] { EXPECT_TRUE(sender.send(2)); }).join();
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(3));  // nobody to wake
    // Must be cleared before the test ends: waking_receiver points at a local, and a send in a
    // later test would follow a dangling pointer.
    set_message_waker(nullptr);
    // With no waker set, a send still succeeds and woken_with stays at two entries.
    EXPECT_TRUE(make_channel<int>().first.send(4));
    EXPECT_EQ(woken_with, (std::vector<int>{1, 2}));
}

TEST(Channel, ManyProducers) {
    auto [sender, receiver] = make_channel<int>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each thread owns a copy of the sender, which goes away with the thread's function.
        threads.emplace_back([s = sender] {
            for (int i = 0; i < 1000; ++i)
                s.send(i);
        });
    }
    { auto gone = std::move(sender); }
    for (auto& t : threads)
        t.join();
    int count = 0;
    // recv waits while the queue is empty and a sender lives. The loop ends after message 8,000
    // only because the original sender was moved away above and the threads' copies are gone too.
    while (receiver.recv())
        ++count;
    EXPECT_EQ(count, 8000);
}

TEST(CancelFlag, CopiesShareOneFlag) {
    CancelFlag flag;
    // Copied before the cancel, so the true read from it later can only come from shared state.
    CancelFlag copy = flag;
    EXPECT_FALSE(copy.is_cancelled());
    flag.cancel();
    EXPECT_TRUE(copy.is_cancelled());
}

// ---- The parallel pass over work units ----

struct Counted {
    uint64_t progress_messages = 0;
    // The maximum, not the last value seen: units finish in any order, so their messages may
    // arrive out of order.
    uint64_t largest_done = 0;
};

// Stops at the first empty read, so it is meant for after the pass has returned or from inside its
// only thread. std::get throws on a message that is not Progress, which fails the test.
Counted count_progress(Receiver<RowListEvent>& receiver) {
    Counted counted;
    while (auto message = receiver.try_recv()) {
        auto& p = std::get<RowListEvent::Progress>(message->value);
        ++counted.progress_messages;
        counted.largest_done = std::max(counted.largest_done, p.done);
    }
    return counted;
}

// A unit's result: its range's rows; the scratch counts the units a worker ran.
struct UnitScratch {
    int units = 0;
};
std::vector<uint64_t> rows_of(const WorkRange& range, UnitScratch& scratch) {
    ++scratch.units;
    std::vector<uint64_t> rows;
    for (uint64_t row = range.start; row < range.end; ++row)
        rows.push_back(row);
    return rows;
}

TEST(WorkPass, UnitsRunInParallelAndJoinInOrder) {
    auto [sender, receiver] = make_channel<RowListEvent>();
    // Twenty ranges, from 3..50,003 up to 950,003..1,000,003.
    const auto ranges = work_ranges(3, 1'000'003);
    WorkPass<RowListEvent> pass(CancelFlag(), sender, 1'000'000);
    auto lists = map_work_units<UnitScratch>(pass, std::span(ranges), rows_of);
    ASSERT_EQ(lists.size(), ranges.size());
    const auto rows = join_row_lists(lists);
    ASSERT_EQ(rows.size(), 1'000'000u);
    // Holds only if the lists are joined in range order, not in the order in which the workers
    // finished.
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
    EXPECT_EQ(rows.front(), 3u);
    EXPECT_FALSE(pass.cancelled());
    const Counted counted = count_progress(receiver);
    EXPECT_EQ(counted.progress_messages, ranges.size());
    EXPECT_EQ(counted.largest_done, 1'000'000u);
}

TEST(WorkPass, NoUnitsNoProgress) {
    auto [sender, receiver] = make_channel<RowListEvent>();
    const auto ranges = work_ranges(5, 5);
    // With a total of 0 there is no unit to report, so not even a "0 of 0" message is sent.
    WorkPass<RowListEvent> pass(CancelFlag(), sender, 0);
    auto lists = map_work_units<UnitScratch>(pass, std::span(ranges), rows_of);
    EXPECT_TRUE(join_row_lists(lists).empty());
    EXPECT_EQ(count_progress(receiver).progress_messages, 0u);
}

// The flag, and whether anybody listens, are read as each unit starts: units that start after
// the flag is set or the receiver dropped are skipped. Where that happens decides how much work
// is done; the job reads it once more afterwards.
TEST(WorkPass, CancelRule) {
    const auto ranges = work_ranges(0, 10 * WORK_RANGE_ROWS);
    struct Case {
        const char* when;
        size_t stop_in_unit;  // the unit (in run order) that stops the pass; 0 = before it
        bool drop;            // stopped by dropping the receiver rather than by the flag
        // The unit that stops the pass still finishes: a stop in unit 3 gives 3 units, not 2.
        uint64_t expected_units;
    };
    const Case cases[] = {
        {"flag before the pass", 0, false, 0},      {"flag in the first unit", 1, false, 1},
        {"flag in the last unit", 10, false, 10},   {"receiver gone before the pass", 0, true, 0},
        {"receiver dropped in unit 3", 3, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        auto [sender, receiver] = make_channel<RowListEvent>();
        CancelFlag cancel;
        Counted counted;
        const auto stop = [&] {
            if (!c.drop)
                return cancel.cancel();
            // Counted before the drop, because messages still queued are lost with the receiver.
            counted = count_progress(receiver);
            // Assigning an empty receiver destroys the old end of the channel while the variable
            // stays usable.
            receiver = Receiver<RowListEvent>();
        };
        if (c.stop_in_unit == 0)
            stop();
        WorkPass<RowListEvent> pass(cancel, sender, 10 * WORK_RANGE_ROWS);
        size_t started = 0;
        std::vector<std::vector<uint64_t>> lists;
        // One thread, so that "first" and "last" are well defined.
        tbb::task_arena(1).execute([&] {
            lists = map_work_units<UnitScratch>(pass, std::span(ranges),
                                                [&](const WorkRange& range, UnitScratch& scratch) {
                                                    // A plain counter is enough, as the arena has one
                                                    // thread.
                                                    if (++started == c.stop_in_unit)
                                                        stop();
                                                    return rows_of(range, scratch);
                                                });
        });
        EXPECT_EQ(started, c.expected_units);
        // Skipped units add no rows: a stop in unit 3 leaves 3 * WORK_RANGE_ROWS of the 10 *
        // WORK_RANGE_ROWS.
        EXPECT_EQ(join_row_lists(lists).size(), c.expected_units * WORK_RANGE_ROWS);
        // A unit reports its progress after its body. With the flag, the stopping unit is
        // therefore still counted; with a drop in unit 3, the count taken inside that body sees
        // only 2 messages.
        if (!c.drop) {
            counted = count_progress(receiver);
            EXPECT_EQ(counted.progress_messages, c.expected_units);
            EXPECT_EQ(counted.largest_done, c.expected_units * WORK_RANGE_ROWS);
        } else if (c.stop_in_unit > 0) {
            // What the receiver got before it went.
            EXPECT_EQ(counted.progress_messages, c.stop_in_unit - 1);
        }
        // True even when the flag was set in unit 10 and no unit was skipped, so a full set of
        // lists does not mean the pass went uncancelled.
        EXPECT_TRUE(pass.cancelled());
    }
}

TEST(StopCheck, TheFlagOrANobodyListening) {
    CancelFlag cancel;
    auto [sender, receiver] = make_channel<int>();
    const StopCheck flag_only(cancel);
    const StopCheck with_channel(cancel, sender);
    EXPECT_FALSE(flag_only.requested());
    EXPECT_FALSE(with_channel.requested());
    receiver = Receiver<int>();
    // Without a sender to ask, the check cannot notice that the receiver has gone.
    EXPECT_FALSE(flag_only.requested());
    EXPECT_TRUE(with_channel.requested());
    cancel.cancel();
    EXPECT_TRUE(flag_only.requested());
}

TEST(WorkPass, ScratchIsReusedByAWorker) {
    auto [sender, receiver] = make_channel<RowListEvent>();
    const auto ranges = work_ranges(0, 40 * WORK_RANGE_ROWS);
    WorkPass<RowListEvent> pass(CancelFlag(), sender, 40 * WORK_RANGE_ROWS);
    std::vector<int> seen;
    tbb::task_arena(1).execute([&] {
        map_work_units<UnitScratch>(pass, std::span(ranges),
                                    [&](const WorkRange& range, UnitScratch& scratch) {
                                        auto rows = rows_of(range, scratch);
                                        seen.push_back(scratch.units);
                                        return rows;
                                    });
    });
    ASSERT_EQ(seen.size(), 40u);
    // One scratch served all 40 units, so its counter ends at 40; a fresh scratch per unit would
    // leave it at 1.
    EXPECT_EQ(seen.back(), 40);
}

// Jobs that run until cancelled, with flags nobody sets, one of them started by another job:
// stop_all_jobs ends every one before it returns, and jobs started afterwards run as usual.
TEST(JobThreads, StopAllJobsEndsEveryJobBeforeItReturns) {
    // Sends only after its flag reads as cancelled, so a received value proves that the stop
    // reached a flag on which nobody called cancel.
    auto run_until_cancelled = [](const CancelFlag& cancel, const Sender<int>& sender, int value) {
        while (!cancel.is_cancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sender.send(value);
    };
    std::vector<Receiver<int>> receivers;
    for (int i = 0; i < 8; ++i) {
        auto [sender, receiver] = make_channel<int>();
        receivers.push_back(std::move(receiver));
        spawn_joinable(
            [=, sender = std::move(sender)] { run_until_cancelled(CancelFlag(), sender, 1); });
    }
    auto [sender, receiver] = make_channel<int>();
    receivers.push_back(std::move(receiver));
    spawn_joinable([=, sender = std::move(sender)] {
        // The outer job may not have got here yet when stop_all_jobs is called, so the stop has to
        // cover a job that is started while it waits.
        spawn_joinable([=] { run_until_cancelled(CancelFlag(), sender, 1); });
    });

    stop_all_jobs();
    // Each job has sent its value, and its thread has let go of all it held.
    for (auto& r : receivers) {
        // try_recv does not wait, so the value must already be queued when stop_all_jobs returns.
        // Disconnected rather than Empty on the next read shows that the job's sender has been
        // destroyed.
        EXPECT_EQ(r.try_recv(), 1);
        EXPECT_EQ(r.try_recv(), std::unexpected(RecvError::Disconnected));
    }

    // The stop does not stick: a flag made afterwards starts out clear.
    EXPECT_FALSE(CancelFlag().is_cancelled());
    auto [later_sender, later] = make_channel<int>();
    spawn_joinable([sender = std::move(later_sender)] { sender.send(2); });
    EXPECT_EQ(later.recv(), 2);
}

// A body that asks for more memory than the system gives, in each way it may show.
TEST(RunWithinMemory, ARefusedAllocationEndsTheJobWithItsText) {
    const std::vector<std::pair<const char*, std::function<void()>>> refusals = {
        {"bad_alloc", [] { throw std::bad_alloc(); }},
        {"reserve past max_size",
         [] {
             std::vector<uint64_t> rows;
             // Throws std::length_error, which is not a std::bad_alloc, so catching bad_alloc
             // alone would miss it.
             rows.reserve(rows.max_size() + 1);
         }},
        {"on a worker of the pool",
         [] {
             // TBB carries an exception thrown in a worker back to the thread that called
             // parallel_for.
             tbb::parallel_for(0, 64, [](int i) {
                 if (i == 37)
                     throw std::bad_alloc();
             });
         }},
    };
    for (const auto& [name, refusal] : refusals) {
        SCOPED_TRACE(name);
        auto [sender, receiver] = make_channel<RowListEvent>();
        bool after = false;
        // Returns normally although the body threw; the failure travels as a message instead. The
        // first argument is set into the French sentence that the user reads.
        run_job_within_memory("la recherche", sender, [&] {
            refusal();
            after = true;
        });
        EXPECT_FALSE(after);
        auto message = receiver.try_recv();
        ASSERT_TRUE(message);
        const auto* failed = std::get_if<RowListEvent::Failed>(&message->value);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->message, "Mémoire insuffisante pour la recherche.");
        EXPECT_FALSE(receiver.try_recv());  // nothing else
    }
    auto [sender, receiver] = make_channel<RowListEvent>();
    run_job_within_memory("la recherche", sender, [] {});
    EXPECT_FALSE(receiver.try_recv());  // a body that ends well says nothing more
}

}  // namespace
}  // namespace ostrany
