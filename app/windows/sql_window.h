// The window "Requête SQL": one read-only query over the active document's file, run in the
// background, its result shown as a table of at most SQL_ROW_LIMIT rows.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <optional>
#include <string>

#include "app/state/viewer_app.h"
#include "app/toolkit/gui.h"
#include "engine/sql.h"

namespace ostrany {

struct SqlWindowClicks {
    bool run = false;     // "Exécuter (résultats limités à 5000 lignes)"
    bool cancel = false;  // "✕ Annuler"
};

// The window's contents: the explanation, the editor, the run button, then the running query,
// the error or the result.
// `result_number` tells results apart.
SqlWindowClicks sql_window(const GuiContext& gui, std::string& text, bool running,
                           const std::optional<SqlOutcome>& result, uint64_t result_number);
// One result as a table; only its visible rows are laid out. Each column takes the width of
// its widest value in the rows first shown, within the pane; the grid of another
// `result_number` starts anew.
void sql_result_grid(const GuiContext& gui, const SqlResult& result, uint64_t result_number);

// Shows the active document's window when it is open, inside `area`, then runs or cancels as
// clicked.
void show_sql_window(ViewerApp& app, const ImRect& area);
// Starts the document's query, dropping (not cancelling) one that still runs.
void run_sql_query(Document& document);
// The SQL poller; true while the query is pending.
bool poll_sql(Document& document);

}  // namespace ostrany
