// Adversarial input against plain references: every job on files that change under it, and
// cancelled at any moment.
#include "engine/tests/robustness_util.h"

namespace ostrany {
namespace {

using namespace robustness;

// Every job of a document on one file, each checked against what the row readers give.
struct AllJobs {
    // Row numbers in the order the job delivered them. That order is part of the result, since the
    // tests compare the lists element by element.
    Rows search, file_search, log_filter, sort;
    std::optional<ColumnStats> stats;
    // Empty when the export finished, otherwise the message it failed with.
    std::optional<std::string> export_failed;
    std::string exported;
};

// Each job's result is collected before the next job starts, and each gets a cancel flag of its
// own that nobody sets, so the jobs here never run side by side and are never told to stop.
AllJobs run_all_jobs(const IndexedFile& file, const std::filesystem::path& out) {
    AllJobs jobs;
    // The rows come from the index, not from the file as it stands now, so after a truncation this
    // list still names rows whose bytes are gone.
    Rows all(file.index->row_count());
    std::iota(all.begin(), all.end(), 0);
    // The sort is handed its rows in descending order. A caller that checks the result must give
    // reference_sort the same reversed list.
    std::reverse(all.begin(), all.end());
    jobs.search = done_rows(
        spawn_row_search(file.source, file.index, ',', 1, "a", false, 0, false, CancelFlag()));
    jobs.file_search =
        done_rows(spawn_file_search(file.source, file.index, "7,", true, CancelFlag()));
    // Level code 4 is the one that picks the rows numbered_rows marks with ERROR.
    jobs.log_filter =
        done_rows(spawn_log_filter(file.source, file.index, LogFormat::Plain, {4}, std::nullopt,
                                   std::nullopt, 0, false, CancelFlag()));
    jobs.sort =
        done_rows(spawn_sort(file.source, file.index, ',', 0, all, true, false, CancelFlag()));
    jobs.stats =
        stats_of(spawn_column_stats(file.source, file.index, ',', 1, 0, false, CancelFlag()));
    // With 20,000 indexed rows the range ends at 20,005, so the export is also asked for rows the
    // index doesn't have.
    const uint64_t past_the_end = file.index->row_count() + 5;
    jobs.export_failed = export_outcome(spawn_export(file.source, file.index, ',', std::nullopt,
                                                     ExportRows{ExportRows::Range{0, past_the_end}},
                                                     out, false, CancelFlag()));
    // Read only after the export has reported its outcome; before that the file could be half
    // written.
    jobs.exported = read_file(out);
    return jobs;
}

// 7919 and 100,003 share no factor, so the first column is a scrambled order without repeats for
// the first 100,003 rows; longer files repeat keys.
std::string numbered_rows(size_t rows) {
    std::string bytes;
    for (size_t i = 0; i < rows; ++i) {
        // Row 0 becomes "0,xyz ERROR", row 1 "7919,abc", and row 13 "2944,abc", as 13 * 7919 =
        // 102,947 wraps at 100,003. Only rows divisible by 11 carry ERROR.
        bytes += std::to_string(i * 7919 % 100'003) + "," + (i % 3 ? "abc" : "xyz") +
                 (i % 11 ? "" : " ERROR") + "\n";
    }
    return bytes;
}

TEST(Robustness, JobsOnAFileTruncatedUnderTheirIndex) {
    TempDir dir;
    const std::string bytes = numbered_rows(20'000);
    for (const size_t kept : {size_t{0}, bytes.size() / 2}) {
        // The index must be built from the full bytes before the resize, so that it promises more
        // rows than the file still holds. Both passes start again from the full content.
        auto file = indexed_file(dir, "t.csv", bytes);
        std::filesystem::resize_file(file.source->path(), kept);
        const AllJobs jobs = run_all_jobs(file, dir.path() / "t-out.csv");
        // What the readers give now: rows past the new end read as empty.
        EXPECT_EQ(jobs.search, reference_row_search(file, ',', 1, "a", false, 0, false));
        // In these rows ERROR can only stand at the end, so a suffix test is enough to say which
        // rows the filter must select. A row that reads as empty has no suffix and drops out.
        Rows errors;
        for (uint64_t row = 0; row < file.index->row_count(); ++row) {
            if (line_text(*file.source, *file.index, row, false).ends_with(" ERROR"))
                errors.push_back(row);
        }
        EXPECT_EQ(jobs.log_filter, errors);
        Rows all(file.index->row_count());
        std::iota(all.begin(), all.end(), 0);
        std::reverse(all.begin(), all.end());
        EXPECT_EQ(jobs.sort, reference_sort(file, ',', 0, all, true, false));
        ASSERT_TRUE(jobs.stats);
        expect_stats(*jobs.stats, file, ',', 1, 0, false);
        // Unreadable slices of the mapping hold no occurrence.
        const Rows found = reference_file_search(bytes, *file.index, "7,", true);
        // The reference searches the full bytes, so the job may find fewer rows but never one that
        // isn't in it. std::includes needs both lists in ascending order.
        EXPECT_TRUE(std::includes(found.begin(), found.end(), jobs.file_search.begin(),
                                  jobs.file_search.end()));
        if (kept == 0) {
            EXPECT_TRUE(jobs.file_search.empty());
        }
        // The first row past the new end fails the export, and no file is left.
        std::vector<uint8_t> buffer;
        // Reads rows in order until one fails, to learn the message the export must have stopped
        // with. When nothing was kept, row 0 already fails.
        std::optional<std::string> first_error;
        for (uint64_t row = 0; row < file.index->row_count() && !first_error; ++row) {
            if (auto read = try_read_prepared_row(*file.source, *file.index, row, buffer); !read)
                first_error = read.error().message();
        }
        // Without this check two empty optionals would compare equal below, and an export that
        // never failed would pass.
        ASSERT_TRUE(first_error);
        EXPECT_EQ(jobs.export_failed, first_error);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "t-out.csv"));
    }
}

TEST(Robustness, JobsOnAFileReplacedUnderThemKeepReadingTheOpenFile) {
    TempDir dir;
    auto file = indexed_file(dir, "r.csv", numbered_rows(20'000));
    // The baseline, taken while the path still leads to the indexed file.
    const AllJobs before = run_all_jobs(file, dir.path() / "before.csv");
    // Another file moved onto the path, then the path removed: the open file stays readable.
    const auto other = dir.write("other.csv", std::string(100, '"') + "\xFF\n");
    // The rename only changes what the name leads to. Unlike the truncation in the test above, it
    // leaves the bytes behind the open source untouched.
    std::filesystem::rename(other, file.source->path());
    const AllJobs replaced = run_all_jobs(file, dir.path() / "replaced.csv");
    // This deletes the replacement; the indexed file lost its name at the rename and now lives
    // only through the open source.
    std::filesystem::remove(file.source->path());
    const AllJobs removed = run_all_jobs(file, dir.path() / "removed.csv");
    for (const AllJobs* after : {&replaced, &removed}) {
        EXPECT_EQ(after->search, before.search);
        EXPECT_EQ(after->file_search, before.file_search);
        EXPECT_EQ(after->log_filter, before.log_filter);
        EXPECT_EQ(after->sort, before.sort);
        EXPECT_EQ(after->exported, before.exported);
        ASSERT_TRUE(after->stats && before.stats);
        EXPECT_EQ(after->stats->count, before.stats->count);
        EXPECT_EQ(after->stats->top_values, before.stats->top_values);
    }
    // Equal but empty results would satisfy the loop above, so the baseline must have found
    // something.
    EXPECT_FALSE(before.search.empty());
    EXPECT_FALSE(before.log_filter.empty());
}

// A cancel at any moment, all jobs running at once: each job still ends with exactly one final
// message, last; an export that ends as cancelled leaves no file behind.
TEST(Robustness, JobsCancelledAtAnyMomentSendOneFinalMessage) {
    TempDir dir;
    auto file = indexed_file(dir, "c.csv", numbered_rows(100'000));
    Rows all(file.index->row_count());
    std::iota(all.begin(), all.end(), 0);
    // A delay of 0 cancels right after the start, while the longer ones let the jobs get further.
    // How far is up to the machine, so the checks below accept both a finished and a cancelled
    // job.
    for (const int delay_ms : {0, 2, 10, 30}) {
        SCOPED_TRACE(delay_ms);
        // One flag stops all six jobs of a round. The next round needs a new one, as this one
        // stays behind already cancelled.
        const CancelFlag cancel;
        const auto out = dir.path() / ("cancelled" + std::to_string(delay_ms) + ".csv");
        std::vector<Receiver<RowListEvent>> row_jobs;
        row_jobs.push_back(
            spawn_row_search(file.source, file.index, ',', 1, "b", false, 0, false, cancel));
        row_jobs.push_back(spawn_file_search(file.source, file.index, "9,", false, cancel));
        row_jobs.push_back(spawn_log_filter(file.source, file.index, LogFormat::Json, {4},
                                            std::nullopt, std::nullopt, 0, false, cancel));
        row_jobs.push_back(spawn_sort(file.source, file.index, ',', 0, all, false, false, cancel));
        auto stats = spawn_column_stats(file.source, file.index, ',', 0, 0, false, cancel);
        // The row list is copied into a shared vector that the job can hold on to, which leaves
        // `all` intact for the next delay.
        auto exported = spawn_export(
            file.source, file.index, ',', Fields{"n", "t"},
            ExportRows{ExportRows::List{std::make_shared<const std::vector<uint64_t>>(all)}}, out,
            false, cancel);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        cancel.cancel();

        for (auto& receiver : row_jobs) {
            const auto outcome = test::row_list_outcome(receiver);
            EXPECT_EQ(outcome.finals, 1u);
            EXPECT_TRUE(outcome.final_came_last);
        }
        const auto stats_job = test::drain_job(stats);
        EXPECT_EQ(stats_job.finals, 1u);
        EXPECT_TRUE(stats_job.final_came_last);
        const auto failed = export_outcome(std::move(exported));
        // Cancellation is the only failure accepted here. An export that got through before the
        // flag was set has no failure and must have left its file.
        if (failed) {
            EXPECT_EQ(*failed, EXPORT_CANCELLED);
            EXPECT_FALSE(std::filesystem::exists(out));
        } else {
            EXPECT_TRUE(std::filesystem::exists(out));
        }
    }
}

// Jobs, the indexer and the file watch running while the file is cut, refilled and replaced in a
// loop: whatever they read, each sends its one final message last, and every index keeps its
// invariants.
TEST(Robustness, JobsOnAFileChangedWhileTheyRun) {
    TempDir dir;
    const std::string bytes = numbered_rows(150'000);
    auto file = indexed_file(dir, "live.csv", bytes);
    const auto path = file.source->path();
    // An index is either empty with data_end 0, or its starts begin at 0, rise strictly and stay
    // below data_end. Starts 0, 2 with data_end 4 pass; 0, 2, 2 do not.
    const auto expect_invariants = [](const RowIndex& index) {
        if (index.row_count() == 0) {
            EXPECT_EQ(index.data_end(), 0u);
            return;
        }
        const auto starts = test::starts_of(index);
        EXPECT_EQ(starts[0], 0u);
        for (size_t i = 1; i < starts.size(); ++i)
            ASSERT_LT(starts[i - 1], starts[i]);
        EXPECT_LT(starts.back(), index.data_end());
    };

    std::atomic<bool> stop{false};
    std::thread mutator([&] {
        Fuzz fuzz(20);
        for (int i = 0; !stop; ++i) {
            // Passes 15, 31 and so on replace the file, the other odd passes append, and the even
            // ones cut. After a rename the later cuts and appends hit the new file, while sources
            // opened earlier keep the old one.
            if (i % 16 == 15) {  // now and then another file at the path
                const auto next = dir.write("next.csv", bytes.substr(fuzz.below(bytes.size())));
                std::filesystem::rename(next, path);
            } else if (i % 2 == 0) {
                // The new length is drawn from the original size, so when the file is already
                // shorter this lengthens it with zero bytes instead of cutting it.
                truncate(path.c_str(), static_cast<off_t>(fuzz.below(bytes.size())));
            } else {
                std::ofstream out(path, std::ios::binary | std::ios::app);
                const std::string junk =
                    fuzz.chance(50) ? fuzz.bytes(2000) : bytes.substr(0, 50'000);
                out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    CancelFlag watch_cancel;
    auto [watch_sender, watch_receiver] = make_channel<WatchEvent>();
    // The sender is moved into the lambda and from there into the job, which is why the lambda is
    // mutable. Everything else is captured by reference and must outlive the join below.
    std::thread watcher([&, sender = std::move(watch_sender)]() mutable {
        file_watch_job(file.source, ',', file.source->current_len(), watch_cancel,
                       std::move(sender), std::chrono::milliseconds(2));
    });

    for (int round = 0; round < 3; ++round) {
        auto opened = FileSource::open(path);
        if (!opened)
            continue;
        const std::shared_ptr<const FileSource> source = *opened;
        auto indexer = spawn_default_indexer(source, ',');
        // This index is built while the spawned indexer reads the same changing file, so the two
        // may differ. Each is checked for its invariants, not against the other.
        const IndexedFile live{source,
                               std::make_shared<const RowIndex>(build_index_quiet(*source, ','))};
        expect_invariants(*live.index);
        expect_invariants(read_preview(*source, ',', PREVIEW_ROWS));
        // The content changes between any two reads, so there is nothing to compare these results
        // with; the calls only have to return.
        read_row_range(*source, *live.index, 0, 2000, ',', false);
        infer_column_kind(*source, *live.index, ',', 0, 1, false);
        std::vector<uint8_t> sample(SNIFF_SAMPLE_BYTES);
        // The file may be shorter than the sample at this moment; the two detectors then have
        // nothing to work on and are skipped.
        if (source->read_exact_at(0, sample)) {
            sniff_dialect(sample);
            detect_log_format(sample);
        }
        run_all_jobs(live, dir.path() / "live-out.csv");
        auto events = test::drain(indexer);
        ASSERT_FALSE(events.empty());
        // The pointer leads into `events`, which has to stay alive while it is used.
        auto* done = std::get_if<IndexEvent::Done>(&events.back().value);
        ASSERT_NE(done, nullptr);
        expect_invariants(*done->index);
    }
    stop = true;
    mutator.join();
    watch_cancel.cancel();
    watcher.join();
    // The watcher has been joined, so no event can arrive any more and try_recv empties the
    // channel without waiting.
    while (auto event = watch_receiver.try_recv()) {
        std::visit(
            [&]<class E>(const E& e) {
                if constexpr (std::is_same_v<E, WatchEvent::Failed>)
                    ADD_FAILURE() << e.message;
                else
                    expect_invariants(*e.index);
            },
            event->value);
    }
}

}  // namespace
}  // namespace ostrany
