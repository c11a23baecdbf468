/*
 * Builds the line of text at the bottom of the window from the document's state, without changing
 * that state. Errors are drawn first, then the indexing part, then the file's properties, with
 * vertical separators placed only where something follows. The text functions are pure formatting
 * and need no ImGui context, unlike the drawing functions, which must run inside a window.
 */
#include "app/chrome/status_bar.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app/state/columns.h"
#include "app/toolkit/glyph_fallback.h"
#include "app/toolkit/widgets.h"
#include "engine/text.h"

namespace ostrany {

namespace {

constexpr float PROGRESS_WIDTH = 160.0f;

// The separator byte as the character of that code point.
std::string separator_text(uint8_t separator) {
    return decode_latin1(std::span(&separator, 1));
}

// The glyphs are asked for with the font in use at the call, so the font must be pushed before
// coming here.
void error_label(const ViewerApp& app, const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, ERROR_COLOUR);
    want_glyphs(*app.gui, ImGui::GetFont(), text);
    label(text);
    ImGui::PopStyleColor();
}

// The progress, the result, or why there is none.
void indexing_part(const ViewerApp& app, const Document& document) {
    if (const auto* ready = std::get_if<IndexState::Ready>(&document.index.value)) {
        label(index_ready_text(ready->index->row_count(), ready->elapsed_ms));
        return;
    }
    if (const auto* failed = std::get_if<IndexState::Failed>(&document.index.value)) {
        error_label(app, failed->message);
        return;
    }
    // Neither ready nor failed, so indexing is still running and the last progress received is
    // shown.
    const auto [processed, total] = document.index_progress;
    const float fraction = indexing_fraction(processed, total);
    const std::string text = indexing_text(fraction);
    // Only the bar is clamped: a fraction of 1.02 fills it while the text reads 102%. A height of
    // 0 gives ImGui's normal frame height.
    ImGui::ProgressBar(std::min(fraction, 1.0f), ImVec2(PROGRESS_WIDTH, 0), text.c_str());
    describe_item(ImGui::GetID("indexing_progress"), text);
}

void vertical_separator() {
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
}

}  // namespace

float indexing_fraction(uint64_t processed, uint64_t total) {
    // An empty file counts as fully indexed; dividing would give NaN.
    if (total == 0)
        return 1.0f;
    return static_cast<float>(processed) / static_cast<float>(total);
}

std::string indexing_text(float fraction) {
    return fmt::format("indexation {:.0f}%", fraction * 100.0f);
}

std::string index_ready_text(uint64_t rows, double elapsed_ms) {
    return fmt::format("{} lignes · indexé en {:.2f} s", format_thousands(rows),
                       elapsed_ms / 1000.0);
}

std::string file_properties_text(const Document& document) {
    // Megabytes are decimal: 12,345,678 bytes read as 12.35 Mo.
    return fmt::format("{:.2f} Mo · ouvert (mmap) en {:.2f} ms · {} · sép. \"{}\" · en-tête {}",
                       static_cast<double>(document.file_len) / 1'000'000.0, document.open_ms,
                       document.latin1 ? "Latin-1" : "UTF-8", separator_text(document.separator),
                       document.has_header ? "oui" : "non");
}

void status_bar_contents(const ViewerApp& app) {
    ImGui::PushFont(app.gui->fonts.small);
    ImGui::AlignTextToFramePadding();
    // Errors first, so that they show at any width, with a document open or not.
    if (app.document && app.document->job_error) {
        error_label(app, *app.document->job_error);
        vertical_separator();
    }
    // "Prêt" needs both no error and no document. The separator after an error depends on the
    // document, since without one nothing is drawn behind it.
    if (app.error_message) {
        error_label(app, *app.error_message);
        if (app.document)
            vertical_separator();
    } else if (!app.document) {
        label("Prêt");
    }
    if (app.document) {
        indexing_part(app, *app.document);
        vertical_separator();
        label(file_properties_text(*app.document));
    }
    ImGui::PopFont();
}

}  // namespace ostrany
