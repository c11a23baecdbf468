/*
 * Runs CSV exports to their end and checks the bytes written, the progress events and the failure
 * text. An input is opened and indexed first; the export then works in the background and sends
 * its events through a receiver, which a helper empties before the test looks at the destination.
 * The tests cover cell escaping, row choice, batches, cancelling, replacing an older file, and
 * errors from the system, some of them forced with special devices, pipes or a file size limit. A
 * few change settings of the whole process, such as the umask or a signal handler, and put them
 * back, so they must not run beside other tests in the same process.
 */
#include "engine/export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "engine/number.h"
#include "engine/rows.h"
#include "engine/tests/test_util.h"

namespace ostrany {
namespace {

using test::drain;
using test::open_source;
using test::TempDir;
using Fields = std::vector<std::string>;
using Progress = ExportEvent::Progress;

// A file that cannot be opened reads as an empty string, so a test that cares whether the file
// exists has to check that separately.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An open file with its finished index.
struct Input {
    std::shared_ptr<const FileSource> source;
    std::shared_ptr<const RowIndex> index;
};

// The index is built through the source before the source is moved into the result; the order
// matters.
Input input_of(const std::filesystem::path& path) {
    auto source = open_source(path);
    auto index = std::make_shared<const RowIndex>(build_index_quiet(*source, ','));
    return {std::move(source), std::move(index)};
}

// The names in a directory, sorted: temporary files show here.
Fields names_in(const std::filesystem::path& dir) {
    // Directory iteration has no set order, so the names are sorted to compare with a fixed list.
    Fields names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct ExportRun {
    std::vector<Progress> progress;
    std::optional<std::string> failed;  // the Failed text, none for Done
};

// Runs an export to its end; checks that exactly one final event comes, and comes last.
ExportRun run_export(const Input& in, ExportRows rows, const std::filesystem::path& out,
                     std::optional<Fields> header = std::nullopt, uint8_t separator = ',',
                     bool latin1 = false, CancelFlag cancel = {}) {
    auto receiver = spawn_export(in.source, in.index, separator, std::move(header), std::move(rows),
                                 out, latin1, std::move(cancel));
    auto job = test::drain_job(receiver);
    EXPECT_EQ(job.finals, 1u);
    EXPECT_TRUE(job.final_came_last) << "final event before the end";
    ExportRun run{std::move(job.progress), std::nullopt};
    // A run with no final event at all would also leave this empty and look like Done; the check
    // on the number of finals above is what reports it.
    if (job.final) {
        if (auto* failed = std::get_if<ExportEvent::Failed>(&job.final->value))
            run.failed = failed->message;
    }
    return run;
}

std::vector<std::pair<uint64_t, uint64_t>> pairs(const std::vector<Progress>& progress) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& p : progress)
        out.emplace_back(p.written, p.total);
    return out;
}

ExportRows range(uint64_t start, uint64_t end) {
    return {ExportRows::Range{start, end}};
}
ExportRows list(std::vector<uint64_t> rows) {
    return {ExportRows::List{std::make_shared<const std::vector<uint64_t>>(std::move(rows))}};
}

TEST(EscapeCsvField, FormulaGuardAndQuoting) {
    // A cell starting with =, + or @ gets an apostrophe, even the number +5, because spreadsheets
    // may run such text as a formula. A leading minus gets one only when the text is not a number.
    // The guard comes before the quoting: -1,000 becomes '-1,000 and is then quoted for its comma.
    // Only the very first character counts, so a space or tab before = leaves the cell alone.
    // Semicolons and tabs need no quotes, since the output is split on commas.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // The formula guard.
        {"-12.5", "-12.5"},
        {"-12.5 ", "-12.5 "},
        {"-12.5\u00A0", "-12.5\u00A0"},  // Unicode white space is trimmed for the test only
        {"-inf", "-inf"},
        {"-Infinity", "-Infinity"},
        {"-NaN", "-NaN"},
        {"-1e5", "-1e5"},
        {"-1e999", "-1e999"},
        {"-.5", "-.5"},
        {"-5.", "-5."},
        {"-", "'-"},
        {"-.", "'-."},
        {"-abc", "'-abc"},
        {"- 5", "'- 5"},
        {"--5", "'--5"},
        {"-0x10", "'-0x10"},
        {"-1,000", "\"'-1,000\""},
        {"=SUM(A1)", "'=SUM(A1)"},
        {"+33 6", "'+33 6"},
        {"+5", "'+5"},
        {"@user", "'@user"},
        {"", ""},
        {" =x", " =x"},
        {"\t=x", "\t=x"},
        {"a=b", "a=b"},
        // Quoting.
        {"a,b", "\"a,b\""},
        {"=a,b", "\"'=a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"l1\nl2", "\"l1\nl2\""},
        {"l1\rl2", "\"l1\rl2\""},
        {"\r-abc", "\"\r-abc\""},
        {"a;b\tc", "a;b\tc"},
        {"été", "été"},
    };
    for (const auto& [text, cell] : cases)
        EXPECT_EQ(escape_csv_field(text), cell) << text;
}

TEST(JoinCsvFields, HeaderNames) {
    EXPECT_EQ(join_csv_fields(Fields{"a", "b,c", "=x"}), "a,\"b,c\",'=x");
    EXPECT_EQ(escape_fields(Fields{"a", "b,c", "=x"}), (Fields{"a", "\"b,c\"", "'=x"}));
    // No fields and one empty field both join to an empty string, so the joined text alone cannot
    // tell them apart.
    EXPECT_EQ(join_csv_fields(Fields{}), "");
    EXPECT_EQ(join_csv_fields(Fields{""}), "");
    EXPECT_EQ(join_csv_fields(Fields{"", ""}), ",");
}

TEST(RenderExportRow, RowRule) {
    TempDir dir;
    const auto in = input_of(
        dir.write("in.csv", "\xEF\xBB\xBFid;name\r\n1;\"a,b\"\n\n2;\xE9t\xE9;-x\n3;\"open"));
    auto render = [&](uint64_t row, bool latin1) {
        return render_export_row(*in.source, *in.index, row, ';', latin1);
    };
    EXPECT_EQ(render(0, false), "id,name\n");  // no byte-order mark, no CR
    EXPECT_EQ(render(1, false), "1,\"a,b\"\n");
    EXPECT_EQ(render(2, false), "\n");
    EXPECT_EQ(render(3, true), "2,\xC3\xA9t\xC3\xA9,'-x\n");
    // Read as UTF-8, each lone E9 becomes the replacement character EF BF BD; read as Latin-1, as
    // above, it becomes é.
    EXPECT_EQ(render(3, false), "2,\xEF\xBF\xBDt\xEF\xBF\xBD,'-x\n");
    // The quote left open runs to the end of the file, and the row still gets its line feed.
    EXPECT_EQ(render(4, false), "3,open\n");
    EXPECT_EQ(render(5, false), "");  // past the row count: nothing at all
}

TEST(Export, BatchesSendProgressInOrder) {
    struct Case {
        uint64_t rows;
        std::vector<std::pair<uint64_t, uint64_t>> progress;
    };
    // A batch is 20 000 rows and sends one event with the running count, so one row more makes a
    // second event: 20 001 rows give 20 000, then 20 001.
    const std::vector<Case> cases = {
        {1, {{1, 1}}},
        {20'000, {{20'000, 20'000}}},
        {20'001, {{20'000, 20'001}, {20'001, 20'001}}},
        {45'000, {{20'000, 45'000}, {40'000, 45'000}, {45'000, 45'000}}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        std::string file, expected;
        for (uint64_t r = 0; r < c.rows; ++r) {
            file += fmt::format("{};\"v,{}\";={}\n", r, r, r);
            expected += fmt::format("{},\"v,{}\",'={}\n", r, r, r);
        }
        const auto in = input_of(dir.write("in.csv", file));
        const auto out = dir.path() / "out.csv";
        const auto run = run_export(in, range(0, c.rows), out, std::nullopt, ';');
        EXPECT_EQ(run.failed, std::nullopt);
        EXPECT_EQ(pairs(run.progress), c.progress);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole files.
        EXPECT_TRUE(read_file(out) == expected);
    }
}

TEST(Export, ListsKeepTheirOrderAndCountRowsPastTheEnd) {
    TempDir dir;
    const auto in = input_of(dir.write("in.csv", "r0\nr1\nr2\nr3\n"));
    const auto out = dir.path() / "out.csv";
    const auto run = run_export(in, list({3, 1, 99, 1, 0, ~uint64_t{0}, 2, 3}), out);
    // Rows 99 and the largest 64-bit number, where adding one would wrap to 0, do not exist. They
    // write nothing but still count as done: eight picks give 8 of 8 and six lines.
    EXPECT_EQ(run.failed, std::nullopt);
    EXPECT_EQ(pairs(run.progress), (std::vector<std::pair<uint64_t, uint64_t>>{{8, 8}}));
    EXPECT_EQ(read_file(out), "r3\nr1\nr1\nr0\nr2\nr3\n");
}

TEST(Export, RangesClipToTheRowCount) {
    TempDir dir;
    const auto in = input_of(dir.write("in.csv", "h\nr1\nr2\nr3\n"));
    const auto out = dir.path() / "out.csv";
    // Only the output is clipped, not the count: the range asks for 10 - 2 = 8 rows, so progress
    // says 8 of 8 though two rows are written. The header is not counted.
    const auto run = run_export(in, range(2, 10), out, Fields{"h"});
    EXPECT_EQ(run.failed, std::nullopt);
    EXPECT_EQ(pairs(run.progress), (std::vector<std::pair<uint64_t, uint64_t>>{{8, 8}}));
    EXPECT_EQ(read_file(out), "h\nr2\nr3\n");
}

TEST(Export, NothingToExport) {
    struct Case {
        const char* name;
        ExportRows rows;
        std::optional<Fields> header;
        bool cancelled;
        std::string content;
    };
    // A reversed range is empty rather than a huge count from 2 - 5 in unsigned arithmetic. A
    // header with no names still writes its line feed, while no header writes nothing.
    const std::vector<Case> cases = {
        {"empty range, no header", range(5, 5), std::nullopt, false, ""},
        {"reversed range, header", range(5, 2), Fields{"a", "b,c", "=x"}, false, "a,\"b,c\",'=x\n"},
        {"empty list, empty header", list({}), Fields{}, false, "\n"},
        // With no batch the flag is never read.
        {"cancelled, no rows", list({}), Fields{"h"}, true, "h\n"},
    };
    TempDir dir;
    const auto in = input_of(dir.write("in.csv", "a\nb\n"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An existing file is truncated and replaced.
        const auto out = dir.write("out.csv", "old content that is longer\n");
        CancelFlag cancel;
        if (c.cancelled)
            cancel.cancel();
        const auto run = run_export(in, c.rows, out, c.header, ',', false, cancel);
        EXPECT_EQ(run.failed, std::nullopt);
        EXPECT_TRUE(run.progress.empty());
        EXPECT_EQ(read_file(out), c.content);
    }
}

TEST(Export, InputDialectBecomesCommaSeparatedUtf8) {
    TempDir dir;
    const auto in = input_of(dir.write("in.csv", "\xEF\xBB\xBFname;note\r\n\xE9t\xE9;\"a,b\"\r\n"));
    const auto out = dir.path() / "out.csv";
    // The byte-order mark has to go before decoding: taken as Latin-1, its three bytes would
    // become three characters in front of name.
    const auto run = run_export(in, range(0, 2), out, std::nullopt, ';', true);
    EXPECT_EQ(run.failed, std::nullopt);
    EXPECT_EQ(read_file(out), "name,note\n\xC3\xA9t\xC3\xA9,\"a,b\"\n");
}

// The file cut under its index, half-way: a row that cannot be read fails the export with the
// read error, whether its batch is read in one go or row by row. The rows before it are never
// published: an older file at the destination stays as it was, and no temporary file is left.
TEST(Export, UnreadableRowsFailTheExport) {
    TempDir dir;
    std::string file;
    for (int r = 0; r < 50'000; ++r)
        file += fmt::format("row {},{}\n", r, r);
    const auto path = dir.write("in.csv", file);
    const auto in = input_of(path);
    // The cut comes after the index is built, so the index still lists rows that the file no
    // longer holds.
    std::filesystem::resize_file(path, file.size() / 2);
    const auto out = dir.write("out.csv", "older\n");
    // The file is 777 780 bytes long and is cut at 388 890. The first 20 000 rows take 297 780, so
    // the range writes a whole batch before the second one fails. The list has a single batch,
    // with an unreadable row between two readable ones.
    for (const auto& rows : {range(0, 50'000), list({0, 49'999, 1})}) {
        const auto run = run_export(in, rows, out);
        ASSERT_TRUE(run.failed);
        EXPECT_TRUE(run.failed->starts_with("requested slice ") &&
                    run.failed->ends_with(
                        fmt::format(" is out of bounds (file is {} bytes)", file.size() / 2)))
            << *run.failed;
        EXPECT_EQ(read_file(out), "older\n");
        EXPECT_EQ(names_in(dir.path()), (Fields{"in.csv", "out.csv"}));
    }
}

// Random rows with quotes, separators, line breaks, formula starts and invalid bytes: the
// export equals the rows rendered one by one, and reading the export back gives the fields,
// guarded. Rows without quotes take the copying path, the others the splitting one.
TEST(Export, ReadingTheExportBackGivesTheFields) {
    TempDir dir;
    std::mt19937_64 rng(5);
    // Repeated entries weight the draw: about one byte in ten is a line feed, which keeps rows
    // short. C3 followed by A9 is a valid é; apart, they are invalid UTF-8.
    const char alphabet[] = {'a', 'a', 'a', 'a', ',', ';',    '"',    '\n',   '\n', '\r',
                             '=', '-', '5', '.', ' ', '\xE9', '\xC3', '\xA9', '@'};
    std::string bytes;
    for (int i = 0; i < 40'000; ++i)
        bytes.push_back(alphabet[rng() % sizeof alphabet]);
    const auto in = input_of(dir.write("in.csv", bytes));
    const uint64_t rows = in.index->row_count();
    for (uint8_t separator : {uint8_t{','}, uint8_t{';'}}) {
        for (bool latin1 : {false, true}) {
            SCOPED_TRACE(testing::Message() << separator << " latin1 " << latin1);
            std::vector<uint64_t> picks;
            for (int i = 0; i < 3000; ++i)
                picks.push_back(rng() % (rows + 5));
            const auto out = dir.path() / "out.csv";
            const auto run = run_export(in, list(picks), out, std::nullopt, separator, latin1);
            ASSERT_EQ(run.failed, std::nullopt);

            std::string expected;
            for (uint64_t r : picks)
                expected += render_export_row(*in.source, *in.index, r, separator, latin1);
            ASSERT_TRUE(read_file(out) == expected);

            const auto back = input_of(out);
            std::vector<uint8_t> buffer;
            uint64_t back_row = 0;
            for (uint64_t r : picks) {
                // Such a pick wrote no line, so back_row must not move.
                if (r >= rows)
                    continue;
                Fields fields = split_fields(read_prepared_row(*in.source, *in.index, r, buffer),
                                             separator, latin1);
                for (auto& f : fields) {
                    // The guard is spelled out again here, apart from the escaping code, so that
                    // an error there shows: -5 stays as it is, -a becomes '-a.
                    if (!f.empty() && (f[0] == '=' || f[0] == '+' || f[0] == '@' ||
                                       (f[0] == '-' && !is_number(f)))) {
                        f.insert(0, "'");
                    }
                }
                ASSERT_LT(back_row, back.index->row_count());
                // The export is read back with a comma and as UTF-8, whatever the input's dialect.
                // The buffer can be used again because fields already holds its own strings.
                EXPECT_EQ(
                    split_fields(read_prepared_row(*back.source, *back.index, back_row++, buffer),
                                 ',', false),
                    fields)
                    << "row " << r;
            }
            // No line is left over: no field's line break was taken for the end of a row.
            EXPECT_EQ(back_row, back.index->row_count());
        }
    }
}

// The export is written beside the destination and put under its name only when complete: a
// cancel leaves the destination as it was (absent, or an older file), and no temporary file.
TEST(Export, TheDestinationChangesOnlyWhenTheExportIsComplete) {
    struct Case {
        const char* name;
        std::optional<std::string> older;
        bool cancelled;
        std::optional<std::string> after;  // the destination's bytes at the end
    };
    const std::vector<Case> cases = {
        {"cancelled, no older file", std::nullopt, true, std::nullopt},
        {"cancelled, older file", "older\n", true, "older\n"},
        {"complete, no older file", std::nullopt, false, "h\na\nb\n"},
        {"complete, older file", "older, and longer than the export\n", false, "h\na\nb\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto in = input_of(dir.write("in.csv", "a\nb\n"));
        const auto out = dir.path() / "out.csv";
        if (c.older)
            dir.write("out.csv", *c.older);
        CancelFlag cancel;
        // The flag is set before the export starts, so it is seen before the first batch is done
        // and no progress comes.
        if (c.cancelled)
            cancel.cancel();
        const auto run = run_export(in, range(0, 2), out, Fields{"h"}, ',', false, cancel);
        EXPECT_EQ(run.failed,
                  c.cancelled ? std::optional<std::string>("Export annulé.") : std::nullopt);
        EXPECT_EQ(run.progress.empty(), c.cancelled);
        EXPECT_EQ(std::filesystem::exists(out), c.after.has_value());
        if (c.after) {
            EXPECT_EQ(read_file(out), *c.after);
        }
        const Fields names = c.after ? Fields{"in.csv", "out.csv"} : Fields{"in.csv"};
        EXPECT_EQ(names_in(dir.path()), names);
    }
}

// The replaced file's permission bits stay, a private file stays private; a new file gets the
// default mode.
TEST(Export, AReplacedFileKeepsItsPermissions) {
    // The umask can only be read by setting it, so it is set to 0 and put back at once. A file
    // created by another thread in between would get too wide a mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022, a new file gets 0666 & ~022 = 0644. The 0444 case works because putting
    // a new file under an existing name needs write access to the directory, not to the old file.
    const struct {
        std::optional<mode_t> older;  // none: no file before
        mode_t after;
    } cases[] = {
        {0600, 0600},
        {0640, 0640},
        {0444, 0444},
        {std::nullopt, 0666 & ~mask},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.older ? fmt::format("{:o}", *c.older) : "no older file");
        TempDir dir;
        const auto in = input_of(dir.write("in.csv", "a\nb\n"));
        const auto out = dir.path() / "out.csv";
        if (c.older) {
            dir.write("out.csv", "older\n");
            // The mode is set after the write, since a 0444 file could not be written normally.
            ASSERT_EQ(::chmod(out.c_str(), *c.older), 0);
        }
        EXPECT_EQ(run_export(in, range(0, 2), out).failed, std::nullopt);
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permission bits.
        EXPECT_EQ(st.st_mode & 07777, c.after);
        EXPECT_EQ(read_file(out), "a\nb\n");
    }
}

// A destination named through a symbolic link: the file it points to gets the export, and the
// link stays a link.
TEST(Export, ALinkedDestinationReplacesTheFileItNames) {
    TempDir dir;
    const auto in = input_of(dir.write("in.csv", "a\nb\n"));
    const auto target = dir.write("target.csv", "older\n");
    const auto link = dir.path() / "link.csv";
    // Putting the finished file under the link's own name would replace the link and leave the
    // target old, so the link has to be followed first.
    std::filesystem::create_symlink(target, link);
    EXPECT_EQ(run_export(in, range(0, 2), link).failed, std::nullopt);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(target), "a\nb\n");
}

TEST(Export, OutputErrorsAreReportedWithTheSystemMessage) {
    struct Case {
        const char* name;
        std::string path;
        ExportRows rows;
        std::optional<Fields> header;
        std::string message;
        size_t progress;
    };
    TempDir dir;
    std::string file;
    for (int r = 0; r < 30'000; ++r)
        file += fmt::format("row {},{}\n", r, r);
    const auto in = input_of(dir.write("in.csv", file));
    const std::string missing = (dir.path() / "no such dir" / "out.csv").string();
    // On Linux, writes to /dev/full fail with a full-disk error, but only when the bytes leave the
    // write buffer. The large first batch overflows that buffer and fails before any progress. Two
    // rows stay in it, so their one event is sent and the error comes with the last flush.
    const std::vector<Case> cases = {
        {"missing directory", missing, range(0, 10), Fields{"h"},
         "No such file or directory (os error 2)", 0},
        {"disk full at the first batch", "/dev/full", range(0, 30'000), Fields{"h"},
         "No space left on device (os error 28)", 0},
        // Small enough to stay in the write buffer until the end.
        {"disk full at the final flush", "/dev/full", range(0, 2), Fields{"h"},
         "No space left on device (os error 28)", 1},
        {"disk full, header only", "/dev/full", range(0, 0), Fields{"h"},
         "No space left on device (os error 28)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = run_export(in, c.rows, c.path, c.header);
        EXPECT_EQ(run.failed, c.message);
        EXPECT_EQ(run.progress.size(), c.progress);
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
    // The device itself must survive: a replace or a clean-up by name would have removed it.
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}

TEST(Export, NamedPipesFailInsteadOfHangingOrKilling) {
    TempDir dir;
    std::string file;
    for (int r = 0; r < 30'000; ++r)
        file += fmt::format("row {},{}\n", r, r);
    const auto in = input_of(dir.write("in.csv", file));
    const auto fifo = dir.path() / "pipe";
    // Opening a pipe for writing normally waits for a reader. A non-blocking open fails with ENXIO
    // instead, and that is the error expected below.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // No reader: the open fails at once.
    EXPECT_EQ(run_export(in, range(0, 30'000), fifo).failed,
              "No such device or address (os error 6)");

    // A reader that leaves without reading: the write fails with EPIPE, and the process lives
    // (SIGPIPE would end it). Either the reader is gone before the open (ENXIO) or after it.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // The export is 457 780 bytes, more than a pipe holds by default, and nobody reads. The writer
    // therefore cannot finish before the reader closes.
    std::thread leaver([reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        close(reader);
    });
    const auto run = run_export(in, range(0, 30'000), fifo);
    // Joined before the ASSERT, which may return early; destroying a thread not yet joined ends
    // the process.
    leaver.join();
    ASSERT_TRUE(run.failed.has_value());
    EXPECT_TRUE(*run.failed == "Broken pipe (os error 32)" ||
                *run.failed == "No such device or address (os error 6)")
        << *run.failed;
}

TEST(Export, AFailedBatchStopsTheExportAtOnce) {
    TempDir dir;
    std::string file;
    for (int r = 0; r < 100'000; ++r)
        file += fmt::format("{:019}\n", r);
    // The input must be written before the limit is set: its 100 000 rows of 20 bytes make 2 000
    // 000 bytes, already above 1 MiB.
    const auto in = input_of(dir.write("in.csv", file));

    // A file size limit of 1 MiB: two batches of 400 000 bytes fit, the third does not.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG, error 27.
    const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit goes down; lowering the hard one could not be undone without privileges.
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto out = dir.path() / "out.csv";
    const auto run = run_export(in, range(0, 100'000), out);
    // The limit and the handler are put back before the checks, so that nothing after the export
    // runs under them.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_handler);

    EXPECT_EQ(run.failed, "File too large (os error 27)");
    EXPECT_EQ(pairs(run.progress),
              (std::vector<std::pair<uint64_t, uint64_t>>{{20'000, 100'000}, {40'000, 100'000}}));
    // Nothing of the two batches written is left under any name.
    EXPECT_EQ(names_in(dir.path()), Fields{"in.csv"});
}

TEST(Export, RowsTooLongToReadWholeFailTheExport) {
    TempDir dir;
    std::string file = "a\n";
    file.append(MAX_ROW_BYTES + 1, 'x');
    file += "\nb\n";
    const auto in = input_of(dir.write("in.csv", file));
    const auto out = dir.path() / "out.csv";
    // Row index 1 is one byte over the bound. The message counts rows from 1, hence ligne 2.
    const auto run = run_export(in, range(0, 3), out);
    EXPECT_EQ(run.failed, "la ligne 2 dépasse 67.11 Mo et ne peut pas être exportée entière.");
    EXPECT_TRUE(run.progress.empty());

    // The same file exports well when the long row is not among the rows asked for.
    const auto others = run_export(in, list({0, 2}), out);
    EXPECT_EQ(others.failed, std::nullopt);
    EXPECT_EQ(read_file(out), "a\nb\n");

    // Header names read from such a row are refused too, before the destination is touched.
    std::string header(MAX_ROW_BYTES + 1, 'h');
    const auto long_header = input_of(dir.write("header.csv", header + "\n1\n"));
    // The name is cut to exactly the bound, what a bounded read of that row would give, and must
    // still be refused. The range starts at row 1, so the long row itself is not exported and the
    // refusal comes from the header.
    header.resize(MAX_ROW_BYTES);
    const auto named = run_export(long_header, range(1, 2), out, Fields{header});
    EXPECT_EQ(named.failed, "la ligne 1 dépasse 67.11 Mo et ne peut pas être exportée entière.");
    EXPECT_EQ(read_file(out), "a\nb\n");
}

TEST(Export, NeverOverwritesTheOpenFile) {
    TempDir dir;
    const auto path = dir.write("in.csv", "a\nb\n");
    const auto in = input_of(path);
    // The destination is the input's own path. The unchanged content below shows that the refusal
    // comes before the file is replaced.
    const auto run = run_export(in, range(0, 2), path);
    EXPECT_EQ(run.failed, "le fichier de destination est le fichier ouvert lui-même.");
    EXPECT_EQ(read_file(path), "a\nb\n");
}

TEST(Export, ADroppedReceiverLetsTheExportFinish) {
    TempDir dir;
    auto in = input_of(dir.write("in.csv", "a\nb\n"));
    // Watches the source without keeping it alive. Once the test has given its own reference away,
    // this expires only when the export lets go, which serves as the signal that it has ended.
    std::weak_ptr<const FileSource> held = in.source;
    const auto out = dir.path() / "out.csv";
    // The returned receiver is dropped at the end of this statement, so the events have nowhere to
    // go. The moves matter: a reference kept here would stop held from expiring.
    spawn_export(std::move(in.source), std::move(in.index), ',', std::nullopt, range(0, 2), out,
                 false, CancelFlag{});
    // The deadline turns an export that never ends into a failed check instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!held.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(held.expired());
    // Reading now relies on the export putting the file in place before it releases the source.
    EXPECT_EQ(read_file(out), "a\nb\n");
}

}  // namespace
}  // namespace ostrany
