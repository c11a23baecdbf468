#include "engine/export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <expected>
#include <optional>
#include <random>

#include "engine/number.h"
#include "engine/rows.h"
#include "engine/text.h"

namespace ostrany {

namespace {

// ---- Cells ----

constexpr std::array<bool, 256> QUOTE_TRIGGERS = [] {
    std::array<bool, 256> table{};
    for (const char c : {'"', ',', '\n', '\r'})
        table[static_cast<unsigned char>(c)] = true;
    return table;
}();

bool needs_quotes(std::string_view text) {
    for (const char c : text) {
        if (QUOTE_TRIGGERS[static_cast<unsigned char>(c)])
            return true;
    }
    return false;
}

// A leading '=', '+' or '@' starts a formula in a spreadsheet; so does '-', unless the cell
// is a plain negative number.
bool needs_formula_guard(std::string_view text) {
    if (text.empty())
        return false;
    switch (text.front()) {
        case '=':
        case '+':
        case '@':
            return true;
        case '-':
            return !is_number(text);
        default:
            return false;
    }
}

void append_csv_field(std::string& out, std::string_view text) {
    const bool guard = needs_formula_guard(text);
    if (!needs_quotes(text)) {
        if (guard)
            out.push_back('\'');
        out.append(text);
        return;
    }
    out.push_back('"');
    if (guard)
        out.push_back('\'');
    for (size_t at = 0;;) {
        const size_t quote = text.find('"', at);
        if (quote == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, quote + 1 - at));
        out.push_back('"');
        at = quote + 1;
    }
    out.push_back('"');
}

bool is_ascii(std::span<const uint8_t> bytes) {
    uint8_t any = 0;
    for (uint8_t b : bytes)
        any |= b;
    return any < 0x80;
}

// Most rows need no work beyond turning their separators into commas: no quote to remove, no
// line break or comma to quote, nothing to decode, no cell to guard. Those are copied as they
// are, which is several times faster than splitting them; false leaves the rest to the splitter.
bool append_plain_line(std::string& out, std::span<const uint8_t> prepared, uint8_t separator,
                       bool latin1) {
    // A separator byte above ASCII may stand inside a UTF-8 character that splitting cuts in
    // two: only the splitter decodes such pieces right.
    if (separator >= 0x80)
        return false;
    const std::string_view row = as_chars(prepared);
    for (char c : {'"', '\n', '\r'}) {
        if (row.find(c) != std::string_view::npos)
            return false;
    }
    if (separator != ',' && row.find(',') != std::string_view::npos)
        return false;
    if (latin1 ? !is_ascii(prepared) : valid_utf8_prefix(prepared) != prepared.size())
        return false;
    const char sep = static_cast<char>(separator);
    for (size_t start = 0;;) {
        const size_t end = std::min(row.find(sep, start), row.size());
        if (needs_formula_guard(row.substr(start, end - start)))
            return false;
        if (end == row.size())
            break;
        start = end + 1;
    }
    const size_t at = out.size();
    out.append(row);
    if (sep != ',')
        std::replace(out.begin() + static_cast<ptrdiff_t>(at), out.end(), sep, ',');
    out.push_back('\n');
    return true;
}

// The line of one row's prepared bytes, "\n" included.
void append_export_line(std::string& out, std::span<const uint8_t> prepared, uint8_t separator,
                        bool latin1, std::vector<std::string>& fields) {
    if (append_plain_line(out, prepared, separator, latin1))
        return;
    split_fields_into(prepared, separator, latin1, fields);
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        append_csv_field(out, fields[i]);
    }
    out.push_back('\n');
}

// ---- The output file ----

constexpr size_t WRITE_CALL_BYTES = 128 * 1024;

// The output file behind a write buffer of EXPORT_BUFFER_BYTES. Texts that do not fit in the
// buffer go to the file directly, together with what the buffer held, in gathered writes.
//
// A regular file is written under a temporary name beside the destination and renamed over it
// only once complete, so that the destination never holds a cut export: a failed or cancelled
// export leaves the destination as it was. A pipe or a device is written directly.
class OutputFile {
  public:
    static std::expected<OutputFile, IoError> create(const std::filesystem::path& path) {
        const std::filesystem::path destination = resolve_links(path);
        struct stat existing {};
        const bool exists = ::stat(destination.c_str(), &existing) == 0;
        const bool direct = exists && !S_ISREG(existing.st_mode);
        std::optional<std::filesystem::path> temp;
        int fd = -1;
        if (direct) {
            fd = open_output(destination, O_TRUNC);
        } else {
            temp = temp_beside(destination);
            fd = open_output(*temp, O_EXCL);
            // Another name on the rare clash with a file already there.
            for (int attempt = 0; fd < 0 && errno == EEXIST && attempt < 16; ++attempt) {
                temp = temp_beside(destination);
                fd = open_output(*temp, O_EXCL);
            }
        }
        if (fd < 0)
            return std::unexpected(IoError::from_errno(errno));
        struct stat st {};
        if ((temp && exists && !take_over(fd, existing)) || fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            if (temp)
                ::unlink(temp->c_str());
            return std::unexpected(IoError::from_errno(err));
        }
        return OutputFile(fd, st, destination, std::move(temp));
    }

    OutputFile(OutputFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)),
          created_(other.created_),
          destination_(std::move(other.destination_)),
          temp_(std::exchange(other.temp_, std::nullopt)),
          buffer_(std::move(other.buffer_)) {}
    OutputFile& operator=(OutputFile&&) = delete;
    // Not published: the temporary file goes.
    ~OutputFile() {
        (void)close();
        if (temp_)
            remove(*temp_);
    }

    std::expected<void, IoError> write(std::span<const std::string_view> texts) {
        size_t total = 0;
        for (auto text : texts)
            total += text.size();
        if (buffer_.size() + total <= EXPORT_BUFFER_BYTES) {
            for (auto text : texts)
                buffer_.append(text);
            return {};
        }
        iov_.clear();
        add_iov(buffer_);
        for (auto text : texts)
            add_iov(text);
        auto written = write_iov();
        buffer_.clear();
        return written;
    }

    // Writes what the buffer holds, closes the file and puts it under the destination's name;
    // the first error is returned.
    std::expected<void, IoError> publish() {
        iov_.clear();
        add_iov(buffer_);
        auto flushed = write_iov();
        buffer_.clear();
        auto closed = close();
        if (!flushed)
            return flushed;
        if (!closed)
            return closed;
        if (temp_) {
            if (::rename(temp_->c_str(), destination_.c_str()) != 0)
                return std::unexpected(IoError::from_errno(errno));
            temp_.reset();
        }
        return {};
    }

  private:
    std::expected<void, IoError> close() {
        if (fd_ < 0)
            return {};
        // The descriptor is released even when close reports an error: never retry.
        const int r = ::close(std::exchange(fd_, -1));
        if (r != 0 && errno != EINTR)
            return std::unexpected(IoError::from_errno(errno));
        return {};
    }

    OutputFile(int fd, const struct stat& created, std::filesystem::path destination,
               std::optional<std::filesystem::path> temp)
        : fd_(fd), created_(created), destination_(std::move(destination)), temp_(std::move(temp)) {
        buffer_.reserve(EXPORT_BUFFER_BYTES);
    }

    // The replaced file's owner, where allowed, and permission bits: a private file stays
    // private. The owner first, since a change of owner clears the set-user-ID bits.
    static bool take_over(int fd, const struct stat& existing) {
        if (fchown(fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM)
            return false;
        return fchmod(fd, existing.st_mode & 07777) == 0;
    }

    // O_NONBLOCK: a named pipe without a reader fails at once instead of blocking the job
    // where no cancel can reach it. Writes then block as usual.
    static int open_output(const std::filesystem::path& path, int mode) {
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | mode, 0666);
        if (fd < 0)
            return fd;
        if (const int flags = fcntl(fd, F_GETFL);
            flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        return fd;
    }

    // The file a chain of symbolic links ends at: the export replaces that file, not the link.
    static std::filesystem::path resolve_links(const std::filesystem::path& path) {
        std::error_code error;
        if (!std::filesystem::is_symlink(path, error))
            return path;
        auto target = std::filesystem::weakly_canonical(path, error);
        return error ? path : target;
    }

    // A hidden name in the destination's directory, where a rename is atomic; the name is cut
    // so that the whole stays within the file system's limit on a name.
    static std::filesystem::path temp_beside(const std::filesystem::path& destination) {
        thread_local std::mt19937_64 random{std::random_device{}()};
        const std::string name = destination.filename().string().substr(0, 200);
        return destination.parent_path() / fmt::format(".{}.{:016x}.part", name, random());
    }

    // Deletes the file at `path`, only while the path still names the regular file we wrote.
    void remove(const std::filesystem::path& path) const {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == created_.st_dev &&
            st.st_ino == created_.st_ino) {
            ::unlink(path.c_str());
        }
    }

    void add_iov(std::string_view text) {
        if (!text.empty())
            iov_.push_back({const_cast<char*>(text.data()), text.size()});
    }

    // Gathered writes of at most WRITE_CALL_BYTES: on Linux, writes much larger than that
    // copy into the page cache several times slower.
    std::expected<void, IoError> write_iov() {
        size_t next = 0;
        std::array<iovec, 64> window;
        while (next < iov_.size()) {
            size_t count = 0, bytes = 0;
            for (size_t i = next;
                 i < iov_.size() && count < window.size() && bytes < WRITE_CALL_BYTES; ++i) {
                const size_t take = std::min(iov_[i].iov_len, WRITE_CALL_BYTES - bytes);
                window[count++] = {iov_[i].iov_base, take};
                bytes += take;
            }
            const ssize_t n = ::writev(fd_, window.data(), static_cast<int>(count));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(IoError::from_errno(errno));
            }
            if (n == 0)
                return std::unexpected(IoError{0, "failed to write whole buffer"});
            // Step past what was written; a partial write resumes inside an entry.
            size_t left = static_cast<size_t>(n);
            while (left > 0 && left >= iov_[next].iov_len)
                left -= iov_[next++].iov_len;
            if (left > 0) {
                iov_[next].iov_base = static_cast<char*>(iov_[next].iov_base) + left;
                iov_[next].iov_len -= left;
            }
        }
        return {};
    }

    int fd_ = -1;
    struct stat created_ {};
    std::filesystem::path destination_;
    std::optional<std::filesystem::path> temp_;  // none once renamed, or when writing directly
    std::string buffer_;
    std::vector<iovec> iov_;
};

// ---- Batches ----

// The row numbers of one batch: a slice of the list, or a run of the range.
struct BatchRows {
    const uint64_t* list = nullptr;
    uint64_t first = 0;
    size_t count = 0;
    uint64_t at(size_t i) const { return list ? list[i] : first + i; }
};

// Rows rendered by one task of the pool, kept in the batch's order.
constexpr size_t PIECE_ROWS = 250;

struct Piece {
    std::string text;
    std::optional<std::string> failure;  // why a row of the piece cannot be exported
};

struct RowReader {
    RowBatchReader reader;
    std::vector<std::string> fields;
    PendingRelease release;  // what is left at the end goes with the whole file
};

// Buffers reused from batch to batch: the rendered pieces and one reader per worker.
struct BatchState {
    std::vector<Piece> pieces;
    std::vector<std::string_view> texts;
    tbb::enumerable_thread_specific<RowReader> readers;
};

enum class BatchOutcome { Continue, Stop };

std::string too_long_error(uint64_t row) {
    return fmt::format("la ligne {} dépasse {:.2f} Mo et ne peut pas être exportée entière.",
                       row + 1, static_cast<double>(MAX_ROW_BYTES) / 1e6);
}

void render_piece(const ExportArgs& args, BatchRows batch, size_t begin, size_t end,
                  RowReader& reader, Piece& piece) {
    piece.text.clear();
    piece.failure.reset();
    const RowIndex& index = *args.index;
    const uint64_t row_count = index.row_count();
    for (size_t i = begin; i < end;) {
        // A run of consecutive rows is read in one go; rows past the row count give nothing.
        const uint64_t first = batch.at(i);
        size_t j = i + 1;
        if (first >= row_count) {
            i = j;
            continue;
        }
        while (j < end && batch.at(j) == batch.at(j - 1) + 1 && batch.at(j) < row_count)
            ++j;
        // A row that cannot be read (the file cut under us) is never written as if it were empty.
        auto read = reader.reader.try_for_each(
            *args.source, index, first, batch.at(j - 1) + 1,
            [&](uint64_t row, std::span<const uint8_t> bytes) {
                if (piece.failure)
                    return;
                if (row_exceeds_cap(index, row)) {
                    piece.failure = too_long_error(row);
                    return;
                }
                append_export_line(piece.text, bytes, args.separator, args.latin1, reader.fields);
            });
        reader.release.add(*args.source, index.row_start(first),
                           index.row_span(batch.at(j - 1)).second);
        if (!read && !piece.failure)
            piece.failure = read.error().message();
        if (piece.failure)
            return;
        i = j;
    }
}

// Renders the batch's rows into its pieces on the worker pool.
void render_batch(const ExportArgs& args, BatchRows batch, BatchState& state) {
    const size_t piece_count = (batch.count + PIECE_ROWS - 1) / PIECE_ROWS;
    if (state.pieces.size() < piece_count)
        state.pieces.resize(piece_count);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, piece_count, 1),
                      [&](const tbb::blocked_range<size_t>& range) {
                          RowReader& reader = state.readers.local();
                          for (size_t k = range.begin(); k < range.end(); ++k) {
                              render_piece(args, batch, k * PIECE_ROWS,
                                           std::min(batch.count, (k + 1) * PIECE_ROWS), reader,
                                           state.pieces[k]);
                          }
                      });
}

// Writes a rendered batch, unless the export was cancelled, and reports its progress.
std::expected<BatchOutcome, std::string> write_rendered_batch(const ExportArgs& args,
                                                              BatchRows batch, OutputFile& file,
                                                              BatchState& state, uint64_t& written,
                                                              uint64_t total,
                                                              const Sender<ExportEvent>& events) {
    if (args.cancel.is_cancelled())
        return BatchOutcome::Stop;
    const size_t piece_count = (batch.count + PIECE_ROWS - 1) / PIECE_ROWS;
    state.texts.clear();
    for (size_t k = 0; k < piece_count; ++k) {
        const Piece& piece = state.pieces[k];
        if (piece.failure)
            return std::unexpected(*piece.failure);
        state.texts.push_back(piece.text);
    }
    if (auto r = file.write(state.texts); !r)
        return std::unexpected(r.error().message);

    written += batch.count;
    events.send(ExportEvent{ExportEvent::Progress{written, total}});
    return BatchOutcome::Continue;
}

// The k-th batch of EXPORT_BATCH_ROWS row numbers.
BatchRows batch_rows(const ExportRows& rows, uint64_t k) {
    const uint64_t first = k * EXPORT_BATCH_ROWS;
    const size_t count = static_cast<size_t>(std::min(rows.total() - first, EXPORT_BATCH_ROWS));
    if (auto* range = std::get_if<ExportRows::Range>(&rows.value))
        return BatchRows{nullptr, range->start + first, count};
    // A list's batches exist only when it does: total() counts a missing list as empty.
    return BatchRows{std::get<ExportRows::List>(rows.value).rows->data() + first, 0, count};
}

// Writes every batch in order. The next batch is rendered on the worker pool while this thread
// writes the current one: writing, mostly copying into the page cache, takes about as long as
// rendering, and done one after the other they made the export nearly twice as slow as a copy.
std::expected<BatchOutcome, std::string> write_batches(const ExportArgs& args, OutputFile& file,
                                                       const Sender<ExportEvent>& events) {
    const uint64_t total = args.rows.total();
    const uint64_t batches = (total + EXPORT_BATCH_ROWS - 1) / EXPORT_BATCH_ROWS;
    std::array<BatchState, 2> states;
    if (batches > 0)
        render_batch(args, batch_rows(args.rows, 0), states[0]);
    uint64_t written = 0;
    tbb::task_group rendering;
    for (uint64_t k = 0; k < batches; ++k) {
        if (k + 1 < batches) {
            rendering.run(
                [&, k] { render_batch(args, batch_rows(args.rows, k + 1), states[(k + 1) % 2]); });
        }
        auto outcome = write_rendered_batch(args, batch_rows(args.rows, k), file, states[k % 2],
                                            written, total, events);
        rendering.wait();
        if (!outcome || *outcome == BatchOutcome::Stop)
            return outcome;
    }
    // A list in any order read its rows here and there, too few at a time to let go of.
    release_file_pages(*args.source);
    return BatchOutcome::Continue;
}

// Writing over the open file itself would destroy the rows being exported.
bool names_the_source(const std::filesystem::path& path, const FileSource& source) {
    auto existing = FileSource::open(path);
    return existing && (*existing)->signature() == source.signature();
}

}  // namespace

uint64_t ExportRows::total() const {
    if (auto* range = std::get_if<Range>(&value))
        return range->end > range->start ? range->end - range->start : 0;
    const SharedRows& rows = std::get<List>(value).rows;
    return rows ? rows->size() : 0;
}

std::string escape_csv_field(std::string_view text) {
    std::string out;
    append_csv_field(out, text);
    return out;
}

std::vector<std::string> escape_fields(std::span<const std::string> fields) {
    std::vector<std::string> cells;
    cells.reserve(fields.size());
    for (const auto& field : fields)
        cells.push_back(escape_csv_field(field));
    return cells;
}

std::string join_csv_fields(std::span<const std::string> fields) {
    const auto cells = escape_fields(fields);
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i > 0)
            line.push_back(',');
        line.append(cells[i]);
    }
    return line;
}

std::string render_export_row(const FileSource& source, const RowIndex& index, uint64_t row,
                              uint8_t separator, bool latin1) {
    std::string line;
    if (row >= index.row_count())
        return line;
    std::vector<uint8_t> buffer;
    std::vector<std::string> fields;
    append_export_line(line, read_prepared_row(source, index, row, buffer), separator, latin1,
                       fields);
    return line;
}

// A write to a pipe whose reader has left raises SIGPIPE, which would end the program. While
// it lives, SIGPIPE is blocked on this thread, so the write fails with EPIPE instead; a pending
// one is dropped before the old mask comes back.
class SigpipeBlocked {
  public:
    SigpipeBlocked() { pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_); }
    ~SigpipeBlocked() {
        const timespec no_wait{};
        while (sigtimedwait(&sigpipe_, nullptr, &no_wait) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

  private:
    static sigset_t only_sigpipe() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        return set;
    }
    sigset_t sigpipe_ = only_sigpipe();
    sigset_t previous_{};
};

namespace {

// Writes every row under a temporary name and puts the file under its destination's name when
// complete. Whatever the outcome, no temporary file is left once it returns.
std::expected<BatchOutcome, std::string> write_export(const ExportArgs& args,
                                                      const Sender<ExportEvent>& events) {
    auto file = OutputFile::create(args.path);
    if (!file)
        return std::unexpected(file.error().message);
    if (args.header) {
        const std::string line = join_csv_fields(*args.header) + "\n";
        const std::string_view text = line;
        if (auto r = file->write({&text, 1}); !r)
            return std::unexpected(r.error().message);
    }
    const auto outcome = write_batches(args, *file, events);
    if (!outcome || *outcome == BatchOutcome::Stop)
        return outcome;
    if (auto published = file->publish(); !published)
        return std::unexpected(published.error().message);
    return BatchOutcome::Continue;
}

}  // namespace

void export_job(const ExportArgs& args, const Sender<ExportEvent>& events) {
    run_job_within_memory("l'export", events, [&] {
        const SigpipeBlocked sigpipe_blocked;
        auto fail = [&](std::string message) {
            events.send(ExportEvent{ExportEvent::Failed{std::move(message)}});
        };

        if (names_the_source(args.path, *args.source))
            return fail("le fichier de destination est le fichier ouvert lui-même.");
        // The names were read from the header row, cut when it is that long: refused as such a row
        // is, before the destination is touched.
        if (args.header && row_exceeds_cap(*args.index, 0))
            return fail(too_long_error(0));

        const auto outcome = write_export(args, events);
        if (!outcome)
            return fail(outcome.error());
        if (*outcome == BatchOutcome::Stop)
            return fail(std::string(EXPORT_CANCELLED));
        events.send(ExportEvent{ExportEvent::Done{}});
    });
}

Receiver<ExportEvent> spawn_export(std::shared_ptr<const FileSource> source,
                                   std::shared_ptr<const RowIndex> index, uint8_t separator,
                                   std::optional<std::vector<std::string>> header, ExportRows rows,
                                   std::filesystem::path path, bool latin1, CancelFlag cancel) {
    auto [sender, receiver] = make_channel<ExportEvent>();
    spawn_joinable(
        [args = ExportArgs{std::move(source), std::move(index), separator, std::move(header),
                           std::move(rows), std::move(path), latin1, std::move(cancel)},
         sender = std::move(sender)] { export_job(args, sender); });
    return std::move(receiver);
}

}  // namespace ostrany
