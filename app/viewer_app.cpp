/*
 * Opens a file as the active document and keeps earlier ones as tabs. open_file reads a preview,
 * hands the file to an indexer and stores a Document holding both the preview and the receiver of
 * the indexer's events, so rows can be shown before the index is ready. open_in_new_tab first
 * moves the active document to app.tabs, because open_file replaces app.document. The path helpers
 * derive the view mode and the label from the last path component.
 */
#include "app/viewer_app.h"

#include <algorithm>

#include "engine/text.h"

namespace ostrany {

namespace {

const FileFilter OPEN_FILTER{"CSV / TSV / logs", {"csv", "tsv", "log", "txt"}};

// The last component of a path as its platform's path rules see it: trailing separators and
// "." components do not count; ".." or a root or an empty path has none.
std::optional<std::string_view> final_component(const std::filesystem::path& path) {
    // The returned view points into `path`, which must outlive it.
    std::string_view rest = path.native();
    while (!rest.empty()) {
        while (!rest.empty() && rest.back() == '/')
            rest.remove_suffix(1);
        const size_t slash = rest.rfind('/');
        const std::string_view last =
            slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        // For "/var/log/app.log/." the last part is ".", so the search goes on in
        // "/var/log/app.log" and gives "app.log". A lone "." has no slash before it and gives
        // none.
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

Document new_document(std::filesystem::path path, std::shared_ptr<const FileSource> file,
                      double open_ms, RowIndex preview, Receiver<IndexEvent> events,
                      std::chrono::steady_clock::time_point started) {
    Document document;
    document.path = std::move(path);
    document.file_len = file->mapped_len();
    document.open_ms = open_ms;
    document.view_mode = view_mode_for(document.path);
    document.preview = std::move(preview);
    document.index.value = IndexState::Indexing{std::move(events), started};
    document.index_progress = {0, file->mapped_len()};
    // Moved last, because the lines above still read the length through `file`.
    document.file = std::move(file);
    return document;
}

}  // namespace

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
    // Only the last extension counts, in either case: "server.LOG" opens in Logs, "app.log.1" in
    // Table. A leading dot, as in ".log", does not start an extension.
    const size_t dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return ViewMode::Table;
    return ascii_iequals(name->substr(dot + 1), "log") ? ViewMode::Logs : ViewMode::Table;
}

std::string file_label(const std::filesystem::path& path) {
    const auto name = final_component(path);
    // A path without a last component, such as "/", is shown whole.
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
    auto opened = FileSource::open(path);
    // On failure the active document stays as it was and only the message is set.
    if (!opened) {
        app.error_message = "Impossible d'ouvrir le fichier : " + opened.error().message();
        return;
    }
    std::shared_ptr<const FileSource> file = std::move(*opened);

    RowIndex preview = read_preview(*file, PREVIEW_ROWS);
    // Covers opening and the preview, not the indexing started below.
    const double open_ms = elapsed_ms(t0);

    app.config.push_recent(path);

    Receiver<IndexEvent> events = spawn_indexer(file, INDEX_CHUNK_BYTES);
    const auto started = std::chrono::steady_clock::now();

    if (app.document)
        stop_live_tail(*app.document);
    app.document.reset();
    app.document = new_document(std::move(path), std::move(file), open_ms, std::move(preview),
                                std::move(events), started);
    app.error_message.reset();
    // A pending request was meant for the document just replaced.
    app.scroll_request.reset();
}

void stop_live_tail(Document& document) {
    (void)document;
}

void park_active_document(ViewerApp& app) {
    if (!app.document)
        return;
    stop_live_tail(*app.document);
    app.tabs.push_back(std::move(*app.document));
    // An optional that was moved from still holds a value, so it is emptied explicitly.
    app.document.reset();
}

void open_in_new_tab(ViewerApp& app) {
    auto chosen = show_open_dialog(app);
    if (!chosen)
        return;
    park_active_document(app);
    open_file(app, std::move(*chosen));
}

}  // namespace ostrany
