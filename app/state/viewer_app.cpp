/*
 * Opens files into the active document slot and parks documents among the tabs. Opening maps the
 * file, guesses its dialect and log format from a first sample, reads a preview with that
 * separator and then starts the indexer, so the document has preview rows while its index state is
 * still Indexing. A new separator repeats the preview and the indexing on the same file. Live tail
 * is stopped before a document is parked or replaced.
 */
#include "app/state/viewer_app.h"

#include <algorithm>

#include "engine/text.h"

namespace ostrany {

namespace {

const FileFilter OPEN_FILTER{"CSV / TSV / logs", {"csv", "tsv", "log", "txt"}};

// The last component of a path as its platform's path rules see it: trailing separators and
// "." components do not count; ".." or a root or an empty path has none.
std::optional<std::string_view> final_component(const std::filesystem::path& path) {
    // A view into the path's own characters: the result is valid only while that path lives
    // unchanged.
    std::string_view rest = path.native();
    while (!rest.empty()) {
        while (!rest.empty() && rest.back() == '/')
            rest.remove_suffix(1);
        const size_t slash = rest.rfind('/');
        const std::string_view last =
            slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        // Drops the component and tries again: "/a/b.csv/./" loses its last slash, then "/.", and
        // gives "b.csv". A lone "." has no slash before it and ends below with none.
        if (last == "." && slash != std::string_view::npos) {
            rest = rest.substr(0, slash);
            continue;
        }
        if (last.empty() || last == "." || last == "..")
            return std::nullopt;
        return last;
    }
    return std::nullopt;
}

std::string lossy(std::string_view bytes) {
    return decode_utf8_lossy(as_bytes(bytes));
}

// The first n mapped bytes, when the file is still at least that long.
std::optional<std::vector<uint8_t>> read_sample(const FileSource& file, uint64_t n) {
    if (file.current_len() < n)
        return std::nullopt;
    auto bytes = file.read_range(0, n);
    if (!bytes)
        return std::nullopt;
    return std::move(*bytes);
}

Document new_document(std::filesystem::path path, std::shared_ptr<const FileSource> file,
                      const Sniffed& sniffed, double open_ms, RowIndex preview,
                      Receiver<IndexEvent> events, std::chrono::steady_clock::time_point started) {
    Document document;
    document.path = std::move(path);
    document.file_len = file->mapped_len();
    document.open_ms = open_ms;
    document.has_header = sniffed.dialect.has_header;
    document.latin1 = sniffed.dialect.latin1;
    document.separator = sniffed.dialect.separator;
    document.log_format = sniffed.log_format;
    document.view_mode = view_mode_for(document.path);
    document.preview = std::move(preview);
    document.index.value = IndexState::Indexing{std::move(events), started};
    document.index_progress = {0, file->mapped_len()};
    document.file = std::move(file);
    return document;
}

}  // namespace

// A file found shorter than the sample (it shrank since it was mapped) gets the default
// dialect and the Plain format.
Sniffed sniff(const FileSource& file) {
    Sniffed sniffed;
    const uint64_t n = std::min<uint64_t>(file.mapped_len(), SNIFF_SAMPLE_BYTES);
    auto sample = read_sample(file, n);
    if (sample)
        sniffed.dialect = sniff_dialect(*sample);
    // A sample already read serves both guesses; a second read is tried only when the first gave
    // nothing and the file is long enough now.
    if (std::min(file.current_len(), file.mapped_len()) >= n) {
        if (!sample)
            sample = read_sample(file, n);
        if (sample)
            sniffed.log_format = detect_log_format(*sample);
    }
    return sniffed;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed.count() < 0)
        return 0.0;
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

ViewMode view_mode_for(const std::filesystem::path& path) {
    const auto name = final_component(path);
    if (!name)
        return ViewMode::Table;
    // A name whose only dot comes first has no extension: ".log" gives Table, "app.LOG" gives Logs
    // and "app.log.txt" gives Table.
    const size_t dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return ViewMode::Table;
    return ascii_iequals(name->substr(dot + 1), "log") ? ViewMode::Logs : ViewMode::Table;
}

std::string file_label(const std::filesystem::path& path) {
    const auto name = final_component(path);
    return lossy(name ? *name : std::string_view(path.native()));
}

std::vector<DroppedFile> take_dropped_files(const GuiContext& gui) {
    return gui.platform->dropped_files();
}

std::optional<std::filesystem::path> show_open_dialog(const ViewerApp& app) {
    return app.gui->platform->open_file_dialog(OPEN_FILTER);
}

void open_file(ViewerApp& app, std::filesystem::path path) {
    const auto t0 = std::chrono::steady_clock::now();
    // Done before anything in the app changes, so a failure leaves the current document, its live
    // tail and the scroll request as they were.
    auto opened = FileSource::open(path);
    if (!opened) {
        // Named, since the message also shows while another file is open.
        app.error_message = "Impossible d'ouvrir le fichier : " + file_label(path) + " : " +
                            opened.error().message();
        return;
    }
    std::shared_ptr<const FileSource> file = std::move(*opened);

    const Sniffed sniffed = sniff(*file);
    RowIndex preview = read_preview(*file, sniffed.dialect.separator, PREVIEW_ROWS);
    // Taken here so that the settings write and the start of the indexer are not counted.
    const double open_ms = elapsed_ms(t0);

    // Gets a copy, since path is moved into the document further down.
    app.config.push_recent(path);

    Receiver<IndexEvent> events = spawn_indexer(file, sniffed.dialect.separator, INDEX_CHUNK_BYTES);
    const auto started = std::chrono::steady_clock::now();

    // The flag is raised while the document still holds the job; after the reset this handle is
    // gone.
    if (app.document)
        stop_live_tail(*app.document);
    app.document.reset();
    app.document = new_document(std::move(path), std::move(file), sniffed, open_ms,
                                std::move(preview), std::move(events), started);
    app.error_message.reset();
    app.scroll_request.reset();
}

void reindex_document(Document& document, uint8_t separator) {
    document.separator = separator;
    document.preview = read_preview(*document.file, separator, PREVIEW_ROWS);
    // Replacing the state drops the old receiver or index, so events of an earlier indexing run
    // cannot be taken for the new one's.
    document.index.value =
        IndexState::Indexing{spawn_indexer(document.file, separator, INDEX_CHUNK_BYTES),
                             std::chrono::steady_clock::now()};
    document.index_progress = {0, document.file->mapped_len()};
    // The watch indexes appends with the old separator: it starts again with the new one.
    if (document.tail_job) {
        stop_live_tail(document);
        document.tail_job = spawn_file_watch(document.file, separator);
    }
}

void stop_live_tail(Document& document) {
    if (document.tail_job)
        document.tail_job->cancel.cancel();
    document.tail_job.reset();
}

void park_active_document(ViewerApp& app) {
    if (!app.document)
        return;
    stop_live_tail(*app.document);
    app.tabs.push_back(std::move(*app.document));
    // A moved-from optional still holds a value, so it must be emptied by hand for the slot to
    // count as free.
    app.document.reset();
}

void open_in_new_tab(ViewerApp& app) {
    // Asked first, so a cancelled dialog parks nothing; parking comes before open_file, which
    // would otherwise replace the active document.
    auto chosen = show_open_dialog(app);
    if (!chosen)
        return;
    park_active_document(app);
    open_file(app, std::move(*chosen));
}

}  // namespace ostrany
