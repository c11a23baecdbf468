// What every background job shares: the channel back to the user interface, the job thread
// start and stop, the cancel flag, work ranges, the parallel pass over work units with its
// progress counter, and the row-list message.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ostrany {

// ---- Unbounded multi-producer channel with a non-blocking receive ----

enum class RecvError { Empty, Disconnected };

// The user interface sleeps until something happens: a job's message is such a thing. The
// window shell sets `wake` (none by default) to end that sleep; every send calls it on the
// sending thread once the message is queued, so it must be cheap and safe from any thread.
void set_message_waker(void (*wake)());

namespace detail {
extern std::atomic<void (*)()> message_waker;

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    int senders = 1;
    // Written under the mutex; also read without it by a job asking whether anybody listens.
    std::atomic<bool> receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0)
            state_->ready.notify_all();
    }

    // True while the receiving end lives; a shared view that keeps the channel alive.
    std::shared_ptr<const std::atomic<bool>> listening() const {
        return {state_, &state_->receiver_alive};
    }

    // False once the receiving end is gone; the message is then dropped.
    bool send(T message) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive)
                return false;
            state_->queue.push_back(std::move(message));
            state_->ready.notify_one();
        }
        if (auto* wake = detail::message_waker.load(std::memory_order_acquire))
            wake();
        return true;
    }

  private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    bool valid() const { return state_ != nullptr; }

    // A receiver that holds no channel reads as disconnected.
    std::expected<T, RecvError> try_recv() {
        if (!state_)
            return std::unexpected(RecvError::Disconnected);
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

    // Blocking receive, for job threads and tests; never called on the user-interface thread.
    std::expected<T, RecvError> recv() {
        if (!state_)
            return std::unexpected(RecvError::Disconnected);
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take_locked();
    }

  private:
    std::expected<T, RecvError> take_locked() {
        if (state_->queue.empty()) {
            return std::unexpected(state_->senders == 0 ? RecvError::Disconnected
                                                        : RecvError::Empty);
        }
        T message = std::move(state_->queue.front());
        state_->queue.pop_front();
        return message;
    }
    void release() {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

// A row list shared with its owner (the view that listed the rows), so that handing it to a job
// copies nothing; null reads as empty.
using SharedRows = std::shared_ptr<const std::vector<uint64_t>>;

// ---- Job threads ----
//
// Every job runs on a thread of its own, known to a process-wide registry so that the program
// can stop them all before it exits: a thread still running while the program's statics (the
// worker pool's among them) are torn down would crash it.

namespace detail {
[[noreturn]] void thread_spawn_failed();
void start_job_thread(std::move_only_function<void()> body);
// Set while stop_all_jobs runs: every cancel flag then reads as set.
extern std::atomic<bool> jobs_stopping;
}  // namespace detail

// Runs `body` on a new job thread; nobody waits for it but stop_all_jobs. A refused thread
// stops the program.
template <class F>
void spawn_joinable(F&& body) {
    detail::start_job_thread(std::move_only_function<void()>(std::forward<F>(body)));
}

// Cancels every running job and waits until each job thread has ended, the threads those
// jobs started included. Called once the user interface has let go of its jobs, before the
// program exits; jobs started afterwards run as usual.
void stop_all_jobs();

// ---- Jobs that cannot get their memory ----

// "Mémoire insuffisante pour {task}."
std::string out_of_memory_text(std::string_view task);

// Runs a job's body. When the system refuses it memory (std::bad_alloc, or std::length_error
// for a size no container holds), what the body held is freed by then, and `failed` gets
// out_of_memory_text(task) to end the job with: the program lives on. When even that text
// cannot be made, the job ends without a last word.
template <class Body, class Failed>
void run_within_memory(std::string_view task, Body&& body, Failed&& failed) noexcept {
    try {
        try {
            std::forward<Body>(body)();
            return;
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
        std::forward<Failed>(failed)(out_of_memory_text(task));
    } catch (const std::bad_alloc&) {
    }
}

// ---- Cancel flag and job handle ----

class CancelFlag {
  public:
    CancelFlag() : cancelled_(std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() const { cancelled_->store(true, std::memory_order_relaxed); }
    bool is_cancelled() const {
        return cancelled_->load(std::memory_order_relaxed) ||
               detail::jobs_stopping.load(std::memory_order_relaxed);
    }

  private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// What a job looks at to know it should stop: its holder's cancel flag and, when it has one,
// its channel. A job whose receiver is gone (dropped or replaced) stops as if cancelled: nobody
// would read what it finds. Holding it keeps the channel, not the receiver, alive.
class StopCheck {
  public:
    // Implicit: a bare flag is a check without a channel.
    StopCheck(CancelFlag cancel) : cancel_(std::move(cancel)) {}
    template <class T>
    StopCheck(CancelFlag cancel, const Sender<T>& sender)
        : cancel_(std::move(cancel)), listening_(sender.listening()) {}

    bool requested() const {
        return cancel_.is_cancelled() ||
               (listening_ && !listening_->load(std::memory_order_relaxed));
    }

  private:
    CancelFlag cancel_;
    std::shared_ptr<const std::atomic<bool>> listening_;
};

template <class Event>
struct JobHandle {
    Receiver<Event> receiver;
    CancelFlag cancel;
};

// ---- Work ranges ----

inline constexpr uint64_t WORK_RANGE_ROWS = 50'000;

struct WorkRange {
    uint64_t start = 0;
    uint64_t end = 0;
    // What the unit adds to its job's progress counter: its rows.
    uint64_t size() const { return end - start; }
    friend bool operator==(const WorkRange&, const WorkRange&) = default;
};

// [start, end) cut into consecutive ranges of WORK_RANGE_ROWS rows; none when end <= start.
std::vector<WorkRange> work_ranges(uint64_t start, uint64_t end);

// ---- The parallel pass of a job cut into work units ----
//
// The row search, raw-file search, log filter and statistics jobs all run the same way:
//
//     WorkPass<Event> pass(cancel, sender, total);
//     auto results = map_work_units<Scratch>(pass, units, fold);  // or a parallel_reduce
//     if (pass.cancelled())                                        // read once more after it
//         send the cancelled outcome;                              // whatever the units found
//     else
//         send Done with the joined results;
//
// `Event` is the job's message type; it must have a nested `Progress{done, total}`.

// Shared by the units of one job run: the job's flag, its channel (by reference: the pass must
// not outlive `sender`), its total and its progress counter, 0 when the pass starts.
template <class Event>
class WorkPass {
  public:
    WorkPass(CancelFlag cancel, const Sender<Event>& sender, uint64_t total)
        : stop_(std::move(cancel), sender), sender_(sender), total_(total) {}
    WorkPass(const WorkPass&) = delete;
    WorkPass& operator=(const WorkPass&) = delete;

    // The flag is set, or nobody listens any more.
    bool cancelled() const { return stop_.requested(); }

    // One unit under the cancel rule. When the pass is cancelled as the unit starts, nothing
    // runs and the result is false. Otherwise `work()` runs, `size` is added to the counter in
    // one fetch-and-add, and Progress { the counter right after that addition, total } is sent.
    template <class Work>
    bool run_unit(uint64_t size, Work&& work) const {
        if (cancelled())
            return false;
        std::forward<Work>(work)();
        const uint64_t done = done_.fetch_add(size, std::memory_order_relaxed) + size;
        sender_.send(Event{typename Event::Progress{done, total_}});
        return true;
    }

  private:
    StopCheck stop_;
    const Sender<Event>& sender_;
    uint64_t total_;
    mutable std::atomic<uint64_t> done_{0};
};

namespace detail {
template <class Scratch, class Fold, class Unit>
struct FoldResult {
    using type = std::invoke_result_t<Fold&, const Unit&, Scratch&>;
};
template <class Fold, class Unit>
struct FoldResult<void, Fold, Unit> {
    using type = std::invoke_result_t<Fold&, const Unit&>;
};
}  // namespace detail

// Folds every unit into a result of its own on the worker pool and returns the results in
// unit order; a unit skipped by the cancel rule gives an empty result. Unit::size() is what
// the unit adds to the progress counter.
//
// With a Scratch type, fold(unit, scratch) gets the Scratch of the worker thread running it,
// reused from unit to unit of this call (for buffers that should not be allocated per unit).
// Such a fold must not start parallel work of its own: while it waits, its thread may run
// another unit with the same Scratch. Without one (void), fold(unit).
template <class Scratch, class Event, class Unit, class Fold>
auto map_work_units(const WorkPass<Event>& pass, std::span<const Unit> units, Fold&& fold) {
    constexpr bool with_scratch = !std::is_void_v<Scratch>;
    using ScratchStore = std::conditional_t<with_scratch, Scratch, char>;
    using Result = typename detail::FoldResult<Scratch, Fold, Unit>::type;
    std::vector<Result> results(units.size());
    tbb::enumerable_thread_specific<ScratchStore> scratch;
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, units.size(), 1),
        [&](const tbb::blocked_range<size_t>& r) {
            for (size_t i = r.begin(); i != r.end(); ++i) {
                pass.run_unit(units[i].size(), [&] {
                    if constexpr (with_scratch) {
                        results[i] = fold(units[i], scratch.local());
                    } else {
                        results[i] = fold(units[i]);
                    }
                });
            }
        },
        tbb::simple_partitioner());
    return results;
}

// The row lists of consecutive units, joined in unit order. When each list is increasing and
// the units cover increasing rows, the result is increasing too.
std::vector<uint64_t> join_row_lists(std::vector<std::vector<uint64_t>>& lists);
// The same after the rows of `kept` below `first_row`: a run that reads only from first_row on
// extends the increasing list an earlier run of the same filter gave (null keeps nothing).
std::vector<uint64_t> join_row_lists(const SharedRows& kept, uint64_t first_row,
                                     std::vector<std::vector<uint64_t>>& lists);

// ---- Messages of the row search, raw-file search, log filter and sort jobs ----

struct RowListEvent {
    struct Progress {
        uint64_t done = 0;
        uint64_t total = 0;
        // Of a sort, which counts its keys built, then its rows sorted: true for the second.
        bool sorting = false;
    };
    struct Done {
        std::vector<uint64_t> rows;
    };
    struct Cancelled {};
    // The job could not finish (it could not get its memory): a French text for the user.
    struct Failed {
        std::string message;
    };
    std::variant<Progress, Done, Cancelled, Failed> value;
};

// run_within_memory for a job whose message type has a nested `Failed{message}`: a refused
// allocation ends the job with that message.
template <class Event, class Body>
void run_job_within_memory(std::string_view task, const Sender<Event>& sender,
                           Body&& body) noexcept {
    run_within_memory(task, std::forward<Body>(body), [&](std::string text) {
        sender.send(Event{typename Event::Failed{std::move(text)}});
    });
}

}  // namespace ostrany
