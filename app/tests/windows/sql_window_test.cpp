/*
 * Drives the SQL window from query text to the result on screen. SqlViewer opens and indexes a
 * file and shows the window; run() then executes a real query, while fake_job() installs a job
 * whose outcome the test sends itself, which makes moments such as running, closed or parked
 * repeatable. An outcome moves from sql().job to sql().result during a frame in which its document
 * is the active tab, so tests run frames between sending and checking. Layout tests read the
 * rectangles of the items drawn in those frames.
 */
#include "app/windows/sql_window.h"

#include <gtest/gtest.h>

#include <string>

#include "app/tests/draw_probe.h"
#include "app/tests/viewer_harness.h"

namespace ostrany {
namespace {

// The button is found by its full label, so the label must match the window's text exactly; the
// limit it names is the one the truncation test checks.
constexpr const char* RUN = "Exécuter (résultats limités à 5000 lignes)";

// A document whose index is ready, with the SQL window open.
struct SqlViewer {
    // The window is opened only once the index is ready, so that a test can run a query at once.
    explicit SqlViewer(std::string_view bytes = "pays,n\nFR,1\nDE,2\nFR,3\n") {
        open_file(viewer.app, viewer.write("data.csv", bytes));
        viewer.frames_until_indexed();
        viewer.app.document->sql.open = true;
        viewer.ui.frames(3);
    }
    // Looks up the active document on each call, so after a tab switch or a newly opened file it
    // gives another document's state. Do not hold the reference across such a step.
    SqlWindowState& sql() { return viewer.app.document->sql; }
    // Sets the text directly instead of typing it, then waits for the job to end. A failed query
    // ends its job as well, so callers must check which outcome they got. The last two frames draw
    // it.
    void run(const std::string& text) {
        sql().text = text;
        viewer.ui.click(RUN);
        viewer.frames_until([&] { return !sql().job; }, "the query's outcome");
        viewer.ui.frames(2);
    }
    // A job of the test's own: the query runs until the test sends its outcome.
    Sender<SqlOutcome> fake_job(CancelFlag cancel = {}) {
        // The caller has to keep the returned sender alive: if it is destroyed before sending, the
        // job ends without a result. Any earlier result is cleared here, so what shows up later
        // comes from this job.
        auto [sender, receiver] = make_channel<SqlOutcome>();
        sql().job = JobHandle<SqlOutcome>{std::move(receiver), std::move(cancel)};
        sql().result.reset();
        // A structured binding is not moved implicitly on return, so std::move is needed to hand
        // the sender over instead of copying it.
        return std::move(sender);
    }
    bool shows(std::string_view text) const { return viewer.ui.find(text) != nullptr; }

    test::ViewerHarness viewer;
};

// The values run from 0 to rows - 1, so a file of 5000 rows ends with 4999.
std::string numbers_file(int rows) {
    std::string bytes = "v\n";
    for (int i = 0; i < rows; ++i)
        bytes += std::to_string(i) + "\n";
    return bytes;
}

TEST(SqlWindow, ShowsTheResultOfAQueryOverTheFile) {
    SqlViewer s;
    EXPECT_TRUE(
        s.shows("La table s'appelle \"data\". Exemple : select pays, count(*) as n from "
                "data group by pays order by n desc"));
    // FR occurs twice in the file and DE once, so the rows are FR 2 and DE 1, in that order.
    s.run("select pays, count(*) as n from data group by pays order by n desc");
    // The result has two layers: the optional is empty until an outcome arrives, and the value
    // inside it is either a result or an error. Both are tested before the rows are read.
    ASSERT_TRUE(s.sql().result && s.sql().result->has_value());
    EXPECT_TRUE(s.shows("2 lignes."));
    for (const char* text : {"pays", "n", "FR", "DE", "2", "1"})
        EXPECT_TRUE(s.shows(text)) << text;
    EXPECT_FALSE(s.shows("Exécution…"));
}

TEST(SqlWindow, RowCountAndTruncation) {
    struct Case {
        int file_rows;
        const char* query;
        const char* summary;
        size_t rows;
    };
    // The limit is tested on both sides: exactly 5000 rows is a complete result, and 5001 is cut
    // to 5000 and says so. The last query matches nothing, since its file holds only 0, 1 and 2.
    const Case cases[] = {
        {5000, "select * from data", "5000 lignes.", 5000},
        {5001, "select * from data", "Résultat tronqué à 5000 lignes.", 5000},
        {3, "select v, v * 2 as double from data where v > 100", "0 lignes.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary);
        SqlViewer s(numbers_file(c.file_rows));
        s.run(c.query);
        ASSERT_TRUE(s.sql().result && s.sql().result->has_value());
        EXPECT_EQ((*s.sql().result)->rows.size(), c.rows);
        EXPECT_TRUE(s.shows(c.summary));
        EXPECT_TRUE(s.shows("v"));  // the header row, with or without rows
    }
}

TEST(SqlWindow, OnlyTheVisibleRowsOfAResultAreLaidOut) {
    SqlViewer s(numbers_file(5000));
    s.run("select * from data");
    EXPECT_TRUE(s.shows("0"));
    // The result does hold this row; it is absent from the items on screen because rows out of
    // view are skipped.
    EXPECT_FALSE(s.shows("4999"));
    // At most 280 points high: the header and some 16 rows of 16 points (the view behind the
    // window shows the file's first rows).
    EXPECT_TRUE(s.shows("10"));
    EXPECT_FALSE(s.shows("200"));
}

TEST(SqlWindow, AnErrorIsShownInPureRed) {
    SqlViewer s;
    // An empty text is not one query, so it ends in an error without any row being read.
    s.run("");
    ASSERT_TRUE(s.sql().result && !s.sql().result->has_value());
    const LoggedItem& error = s.viewer.ui.get("une seule requête SQL est autorisée");
    // Searches the message's own rectangle for this exact colour, so a message shown in another
    // colour, or red elsewhere in the window, does not pass.
    EXPECT_TRUE(test::painted_box(error.rect, IM_COL32(255, 0, 0, 255)).has_value());
    EXPECT_EQ(s.sql().text, "");
}

TEST(SqlWindow, RunningTwiceShowsOnlyTheSecondOutcome) {
    SqlViewer s;
    s.sql().text = "select 1 as first";
    s.viewer.ui.click(RUN);
    s.sql().text = "select 2 as second";
    // There is no wait after the first click. Whether the first query is still running or already
    // done, the second start must leave one job and no result.
    s.viewer.ui.click(RUN);
    EXPECT_TRUE(s.sql().job.has_value());
    EXPECT_FALSE(s.sql().result.has_value());
    s.viewer.frames_until([&] { return !s.sql().job; }, "the second outcome");
    ASSERT_TRUE(s.sql().result && s.sql().result->has_value());
    // The column name tells the two queries apart; a late outcome of the first would show "first".
    EXPECT_EQ((*s.sql().result)->columns, std::vector<std::string>{"second"});
}

TEST(SqlWindow, WhileRunningTheSpinnerAndCancelReplaceTheResult) {
    SqlViewer s;
    s.run("select 1 as earlier");
    // fake_job takes the flag by value, yet the click is seen through this variable, because
    // copies of a CancelFlag share one state.
    CancelFlag cancel;
    Sender<SqlOutcome> sender = s.fake_job(cancel);
    s.viewer.ui.frames(2);
    EXPECT_TRUE(s.shows("Exécution…"));
    EXPECT_FALSE(s.shows("earlier"));
    s.viewer.ui.click("✕ Annuler");
    EXPECT_TRUE(cancel.is_cancelled());
    EXPECT_TRUE(s.sql().job.has_value());  // the job's own outcome ends the run
    // Cancelling only raises the flag. The test plays the job's part and answers with the
    // cancelled error, which then shows like any other error.
    sender.send(std::unexpected(sql_cancelled_error()));
    s.viewer.ui.frames(2);
    EXPECT_FALSE(s.sql().job.has_value());
    EXPECT_TRUE(s.shows("Requête SQL annulée."));
}

TEST(SqlWindow, AnOutcomeThatArrivesWhileClosedIsShownOnReopening) {
    SqlViewer s;
    Sender<SqlOutcome> sender = s.fake_job();
    // The window is closed before the outcome is sent, so the frames that follow must collect it
    // without drawing the window.
    s.sql().open = false;
    sender.send(SqlResult{{"x"}, {{"42"}}, false, ""});
    s.viewer.ui.frames(2);
    EXPECT_FALSE(s.sql().job.has_value());
    EXPECT_FALSE(s.shows("1 lignes."));
    s.sql().open = true;
    s.viewer.ui.frames(2);
    EXPECT_TRUE(s.shows("1 lignes."));
    EXPECT_TRUE(s.shows("42"));
}

// The sender dies at the end of the inner block without having sent anything. The window must
// notice the closed channel, or it would show the spinner for ever.
TEST(SqlWindow, AJobGoneWithoutOutcomeLeavesNoResult) {
    SqlViewer s;
    { Sender<SqlOutcome> sender = s.fake_job(); }
    s.viewer.ui.frames(2);
    EXPECT_FALSE(s.sql().job.has_value());
    EXPECT_FALSE(s.sql().result.has_value());
}

TEST(SqlWindow, RaggedRowsShowTheirFieldsUnderTheColumnsThereAre) {
    SqlViewer s;
    Sender<SqlOutcome> sender = s.fake_job();
    // With two columns, the first row is one field short and the second has one too many. The
    // missing field must not be read past the row's end, and the extra one has no column to go in.
    sender.send(SqlResult{{"a", "b"}, {{"1"}, {"2", "3", "extra"}}, false, ""});
    s.viewer.ui.frames(3);
    for (const char* text : {"a", "b", "1", "2", "3"})
        EXPECT_TRUE(s.shows(text)) << text;
    EXPECT_FALSE(s.shows("extra"));
}

TEST(SqlWindow, AResultsNoteShowsUnderIt) {
    SqlViewer s;
    Sender<SqlOutcome> sender = s.fake_job();
    const std::string note = "Le fichier a changé pendant la requête.";
    sender.send(SqlResult{{"n"}, {{"7"}}, false, note});
    s.viewer.ui.frames(3);
    const auto* shown = s.viewer.ui.find(note);
    const auto* value = s.viewer.ui.find("7");
    ASSERT_TRUE(shown && value);
    // The note's top lies below the bottom of the only row, as y grows downwards.
    EXPECT_GT(shown->rect.Min.y, value->rect.Max.y);
}

TEST(SqlWindow, ALongValueIsDrawnWithinItsColumn) {
    SqlViewer s;
    Sender<SqlOutcome> sender = s.fake_job();
    // 3000 characters are far wider than the window, so the text must be cut at the column's edge.
    const std::string long_value(3000, 'x');
    sender.send(SqlResult{{"a", "b"}, {{long_value, "y"}}, false, ""});
    s.viewer.ui.frames(3);
    const ImRect value = s.viewer.ui.get(long_value).rect;
    const ImRect next = s.viewer.ui.get("y").rect;
    // Column b starts one cell padding before its text; column a's drawing stops there.
    const float edge = next.Min.x - ImGui::GetStyle().CellPadding.x;
    // Two checks are needed: this one covers the rectangle recorded for the item, the next the
    // pixels painted. The probed area reaches past the edge to just before the "y", so text
    // spilling out of its column would be found.
    EXPECT_LE(value.Max.x, edge);
    const auto painted =
        test::painted_box(ImRect(value.Min.x, value.Min.y, next.Min.x - 0.5f, value.Max.y),
                          ImGui::GetColorU32(ImGuiCol_Text));
    ASSERT_TRUE(painted.has_value());
    EXPECT_LE(painted->Max.x, edge);
}

// Each column takes the width of its widest value, so that short values show whole; a value
// wider than the pane is cut within it, the next column's start still in view; the next
// result's columns are sized anew.
TEST(SqlWindow, ColumnsFitTheirValuesWithinThePane) {
    SqlViewer s;
    Sender<SqlOutcome> first = s.fake_job();
    const std::string long_value(3000, 'x');
    first.send(SqlResult{{"ville", "pays", "n", "long"},
                         {{"Saint-Étienne-du-Rouvray", "France", "1", long_value},
                          {"Montréal, Québec", "Canada", "2", "y"}},
                         false,
                         ""});
    s.viewer.ui.frames(3);
    // The expected widths must come from the font the cells are drawn in: the monospaced one if it
    // is loaded, otherwise the first font.
    const ImFont* font =
        s.viewer.ui.gui.fonts.mono ? s.viewer.ui.gui.fonts.mono : ImGui::GetIO().Fonts->Fonts[0];
    for (const char* value : {"Saint-Étienne-du-Rouvray", "Montréal, Québec", "France"}) {
        const float width = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, value).x;
        // Equal widths mean the value is neither cut nor wrapped, since the measurement has no
        // width limit.
        EXPECT_FLOAT_EQ(s.viewer.ui.get(value).rect.GetWidth(), width) << value;
    }
    const ImGuiWindow* window = ImGui::FindWindowByName("Requête SQL");
    ASSERT_NE(window, nullptr);
    const float cut = s.viewer.ui.get(long_value).rect.GetWidth();
    // At least 80 points of the pane stay free beside the cut value. The lower bound that follows
    // makes sure the column is not cut down to a narrow strip instead.
    EXPECT_LE(cut, window->InnerRect.GetWidth() - 80);
    EXPECT_GT(cut, 300);

    Sender<SqlOutcome> second = s.fake_job();
    // The first result made the "ville" column wide. "Lyon" needs far less, so if the old width
    // were kept, "n" would start much further right than 80 points.
    second.send(SqlResult{{"ville", "n"}, {{"Lyon", "1"}}, false, ""});
    s.viewer.ui.frames(3);
    const float ville = s.viewer.ui.get("ville").rect.Min.x;
    EXPECT_FLOAT_EQ(s.viewer.ui.get("n").rect.Min.x - ville, 80);  // the least width
}

TEST(SqlWindow, AResultWithoutColumnsShowsZeroRows) {
    SqlViewer s;
    Sender<SqlOutcome> sender = s.fake_job();
    // An empty SqlResult has no columns, and ImGui does not accept a table with zero columns, so
    // the window has to show the summary without one.
    sender.send(SqlResult{});
    s.viewer.ui.frames(3);
    EXPECT_TRUE(s.shows("0 lignes."));
}

TEST(SqlWindow, EachTabKeepsItsTextAndResultAndANewFileStartsEmpty) {
    SqlViewer s;
    s.run("select 7 as seven");
    // The answer to the file dialog is queued first, because the click on the new tab button asks
    // for it at once.
    s.viewer.ui.platform.open_answers.push_back(s.viewer.write("other.csv", "z\n1\n"));
    s.viewer.ui.click("+ (⌘T)");
    // sql() now refers to the new tab's document; the query text of the first tab is checked again
    // after going back to it.
    EXPECT_TRUE(s.sql().text.empty());
    EXPECT_FALSE(s.sql().open);
    s.viewer.ui.frames(2);  // the tab bar settles
    s.viewer.ui.click("data.csv");
    EXPECT_EQ(s.sql().text, "select 7 as seven");
    s.viewer.ui.frames(2);
    EXPECT_TRUE(s.shows("seven"));

    // Opening a file directly, without the new tab button, must also start with a closed window
    // and no text or result.
    open_file(s.viewer.app, s.viewer.write("third.csv", "q\n1\n"));
    EXPECT_TRUE(s.sql().text.empty());
    EXPECT_FALSE(s.sql().open);
    EXPECT_FALSE(s.sql().result.has_value());
}

TEST(SqlWindow, AParkedTabsOutcomeWaitsForItsTab) {
    SqlViewer s;
    Sender<SqlOutcome> sender = s.fake_job();
    // Parking moves the document into app.tabs, so its state is read from tabs[0] until the tab is
    // clicked; sql() works only on an active document.
    park_active_document(s.viewer.app);
    sender.send(SqlResult{{"x"}, {}, false, ""});
    s.viewer.ui.frames(2);
    ASSERT_EQ(s.viewer.app.tabs.size(), 1u);
    // Two frames have passed with the outcome already sent, and the job is still there: parked
    // tabs are not polled.
    EXPECT_TRUE(s.viewer.app.tabs[0].sql.job.has_value());
    s.viewer.ui.click("data.csv");
    s.viewer.ui.frame();  // the first frame of the active tab takes the outcome
    EXPECT_FALSE(s.sql().job.has_value());
    EXPECT_TRUE(s.sql().result.has_value());
}

TEST(SqlWindow, ALatin1FileIsQueriedWithItsAccents) {
    // In Latin-1, \xe9 is é and \xe8 is è. As single bytes before ASCII characters they are not
    // valid UTF-8, and the file is taken as Latin-1.
    SqlViewer s("nom,ville,n\nCaf\xe9,Li\xe8ge,1\nTh\xe9,Paris,2\n");
    ASSERT_TRUE(s.viewer.app.document->latin1);
    // The query is written in UTF-8, where è takes two bytes, so it matches only if the file's
    // text is converted before the comparison. The result comes back in UTF-8 too.
    s.run("select nom, ville from data where ville = 'Liège'");
    ASSERT_TRUE(s.sql().result && s.sql().result->has_value()) << s.sql().result->error();
    EXPECT_EQ((*s.sql().result)->rows, (std::vector<std::vector<std::string>>{{"Café", "Liège"}}));
    EXPECT_TRUE(s.shows("Café"));
}

}  // namespace
}  // namespace ostrany
