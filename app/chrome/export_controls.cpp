/*
 * Runs CSV exports as background jobs, at most one handle per document. Starting one fixes its
 * rows, header and separator and stores the job's handle on the document; polling turns the job's
 * events into status text and a failure flag, and drops the handle at the end. Cancelling only
 * raises a flag, so the job's end still arrives through polling. The closing check polls the
 * documents in the same way and decides from what remains.
 */
#include "app/chrome/export_controls.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "app/state/columns.h"
#include "app/state/job_poll.h"
#include "app/toolkit/overloaded.h"
#include "engine/export.h"

namespace ostrany {

std::string export_start_text(bool long_start) {
    return long_start ? "Export démarré… Vue triée très grande : l'export peut être long."
                      : "Export démarré…";
}

std::string export_progress_text(uint64_t written, uint64_t total) {
    return fmt::format("Export en cours… {}/{}", written, total);
}

void start_export(ViewerApp& app) {
    if (!app.document)
        return;
    // Checked before the dialog opens, so no file is asked for while the index is not ready.
    const auto* ready = std::get_if<IndexState::Ready>(&app.document->index.value);
    if (ready == nullptr)
        return;
    auto path = show_save_dialog(app);
    if (!path)
        return;
    Document& document = *app.document;
    // The header row leaves the data rows and is passed separately as names. With 11 indexed rows
    // and no view list, the range is 1 to 11 in the table view with a header, and 0 to 11
    // otherwise.
    const bool header_row = document.has_header && document.view_mode == ViewMode::Table;

    // The view's list is shared with the job, not copied.
    ExportRows rows =
        document.view_rows
            ? ExportRows{ExportRows::List{document.view_rows}}
            : ExportRows{ExportRows::Range{header_row ? 1u : 0u, ready->index->row_count()}};
    // Exactly 1,000,000 sorted rows still get the short message; 1,000,001 get the long one.
    const bool long_start = document.view_rows && document.sort &&
                            document.view_rows->size() > LARGE_SORTED_EXPORT_ROWS;
    // The names of the header row, not those of the grid, which grows with the rows shown:
    // the same view exports the same bytes wherever it was scrolled.
    std::optional<std::vector<std::string>> header;
    if (header_row)
        header = header_row_names(document);

    // Read now because rows is moved into the job below.
    const uint64_t total = rows.total();
    CancelFlag cancel;
    Receiver<ExportEvent> receiver =
        spawn_export(document.file, ready->index, document.separator, std::move(header),
                     std::move(rows), std::move(*path), document.latin1, cancel);
    // An export still running goes on unobserved.
    document.export_job = JobHandle<ExportEvent>{std::move(receiver), std::move(cancel)};
    // The toolbar sizes the status slot from this total and the long-start flag, which keeps the
    // cancel button in place as the text changes.
    document.export_rows = total;
    document.export_long_start = long_start;
    document.status_message = export_start_text(long_start);
}

void cancel_export(ViewerApp& app) {
    if (app.document && app.document->export_job)
        app.document->export_job->cancel.cancel();
}

bool poll_export(Document& document) {
    if (!document.export_job)
        return false;
    // The callback returns true on the job's last word, Done or Failed, and false on Progress so
    // that draining goes on.
    const PollResult result =
        drain_messages(document.export_job->receiver, [&](ExportEvent& event) {
            return std::visit(Overloaded{
                                  [&](const ExportEvent::Progress& progress) {
                                      document.status_message =
                                          export_progress_text(progress.written, progress.total);
                                      return false;
                                  },
                                  [&](const ExportEvent::Done&) {
                                      document.status_message = "Export terminé.";
                                      document.export_failed = false;
                                      return true;
                                  },
                                  [&](const ExportEvent::Failed& failure) {
                                      document.status_message =
                                          fmt::format("Échec de l'export : {}", failure.message);
                                      // A cancel also arrives as Failed: its text is shown, but it
                                      // does not count as a failure that keeps the window open.
                                      document.export_failed = failure.message != EXPORT_CANCELLED;
                                      return true;
                                  },
                              },
                              event.value);
        });
    if (result == PollResult::Pending)
        return true;
    document.export_job.reset();  // ended, with or without a last word: the status stays
    return false;
}

CloseAnswer may_close(ViewerApp& app) {
    bool exporting = false;
    bool failed = false;
    // Between two asks the frame's own poller may have seen the failure: the flag keeps it.
    // A failure from before the request was already shown, and does not count.
    const auto poll = [&](Document& document) {
        // Cleared only on the first ask of a close request, and before polling, so a failure found
        // by this very poll still counts.
        if (!app.close_waiting)
            document.export_failed = false;
        // poll_export stands on the left of || so that it runs for each document; the other way
        // round, one running export would leave the later tabs unpolled.
        exporting = poll_export(document) || exporting;
        failed = failed || document.export_failed;
    };
    if (app.document)
        poll(*app.document);
    for (Document& tab : app.tabs)
        poll(tab);
    // Failure wins over a running export: with one tab failed and another still writing, the
    // answer is Stay.
    const CloseAnswer answer = failed      ? CloseAnswer::Stay
                               : exporting ? CloseAnswer::Wait
                                           : CloseAnswer::Close;
    // Stay and Close both end the request, so the next ask starts with the failure flags cleared.
    app.close_waiting = answer == CloseAnswer::Wait;
    return answer;
}

std::optional<std::filesystem::path> show_save_dialog(const ViewerApp& app) {
    return app.gui->platform->save_file_dialog(FileFilter{"CSV", {"csv"}}, "export.csv");
}

}  // namespace ostrany
