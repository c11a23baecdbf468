#include "app/windows/reinterpret_window.h"

#include <gtest/gtest.h>

#include "app/state/columns.h"
#include "app/tests/viewer_harness.h"

namespace ostrany {
namespace {

using Names = std::vector<std::string>;

// A file read with ',' whose fields hold ';', with a search, filter, sort and selection. With ';'
// a quote opens a field, and its four rows become three.
void open_with_view_state(test::ViewerHarness& viewer) {
    open_file(viewer.app, viewer.write("data.csv", "a;b,c\n1;\"x\ny\",3\n4;5,6\n"));
    reindex_document(*viewer.app.document, ',');
    viewer.frames_until_indexed();
    viewer.ui.frames(3);
    ASSERT_EQ(viewer.ready_index().row_count(), 4u);
    Document& document = *viewer.app.document;
    ASSERT_TRUE(document.has_header);
    document.view_rows = std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{2, 1});
    document.sort = SortOrder{1, true};
    document.filter = FilterState{{}, "5", 1};
    document.search.query = "4";
    document.search.matches = {2};
    document.selected_row = 1;
}

// With "Réinterpréter…"; the window is measured in its first frame and shown in the next.
void open_window(test::ViewerHarness& viewer) {
    viewer.ui.click("Réinterpréter…");
    viewer.ui.frame();
}

bool window_shown() {
    const ImGuiWindow* window = ImGui::FindWindowByName("Réinterpréter avec…");
    return window != nullptr && window->Active;
}

// Rows depend on the separator (a quote opens a field only after one): another separator reads
// them again, and a running filter, whose rows are the old ones, is dropped.
TEST(Reinterpret, ApplyingSemicolonResetsTheViewAndReadsTheRowsAgain) {
    test::ViewerHarness viewer;
    open_with_view_state(viewer);
    const auto index = std::get<IndexState::Ready>(viewer.app.document->index.value).index;
    auto [sender, receiver] = make_channel<RowListEvent>();
    viewer.app.document->view_job = ViewJob{{std::move(receiver), {}}, ViewJobKind::Filter};

    open_window(viewer);
    EXPECT_TRUE(window_shown());
    EXPECT_EQ(viewer.app.reinterpret.separator, ',');
    viewer.ui.click(";");
    EXPECT_EQ(viewer.app.reinterpret.separator, ';');
    viewer.ui.click("Appliquer");
    viewer.ui.frame();

    const Document& document = *viewer.app.document;
    EXPECT_FALSE(viewer.app.reinterpret.open);
    EXPECT_FALSE(window_shown());
    EXPECT_EQ(document.separator, ';');
    EXPECT_TRUE(document.has_header);
    EXPECT_FALSE(document.view_rows);
    EXPECT_FALSE(document.sort.has_value());
    EXPECT_EQ(document.filter.text, "");
    EXPECT_EQ(document.filter.column, 0u);
    EXPECT_TRUE(document.filter.status.is_idle());
    EXPECT_EQ(document.search.query, "");
    EXPECT_TRUE(document.search.matches.empty());
    EXPECT_EQ(document.search.current, 0u);
    EXPECT_FALSE(document.selected_row.has_value());
    EXPECT_FALSE(document.view_job.has_value());
    EXPECT_FALSE(sender.send(RowListEvent{RowListEvent::Done{{1}}}));
    viewer.frames_until_indexed();
    EXPECT_NE(std::get<IndexState::Ready>(document.index.value).index, index);
    EXPECT_EQ(viewer.ready_index().row_count(), 3u);
    viewer.ui.frames(2);
    // The grid has the new columns.
    EXPECT_EQ(column_names(document), (Names{"a", "b,c"}));
    EXPECT_NE(viewer.ui.find("b,c"), nullptr);
    EXPECT_NE(viewer.ui.find("5,6"), nullptr);
}

TEST(Reinterpret, WithoutHeaderTheFirstLineIsDataAndColumnsAreNumbered) {
    test::ViewerHarness viewer;
    open_with_view_state(viewer);
    const auto index = std::get<IndexState::Ready>(viewer.app.document->index.value).index;
    open_window(viewer);
    viewer.ui.click("La première ligne est un en-tête");
    viewer.ui.click("Appliquer");
    const Document& document = *viewer.app.document;
    EXPECT_FALSE(document.has_header);
    EXPECT_EQ(document.separator, ',');
    EXPECT_EQ(column_names(document), (Names{"Colonne 1", "Colonne 2"}));
    // The same separator: the rows stay as they are.
    EXPECT_EQ(std::get<IndexState::Ready>(document.index.value).index, index);
    EXPECT_NE(viewer.ui.find("Colonne 1"), nullptr);
    EXPECT_NE(viewer.ui.find("a;b"), nullptr);  // row 1 of the grid
}

TEST(Reinterpret, CancelChangesNothingAndReopeningStartsFromTheDocument) {
    test::ViewerHarness viewer;
    open_with_view_state(viewer);
    open_window(viewer);
    viewer.ui.click("tab");
    viewer.ui.click("Annuler");
    EXPECT_FALSE(viewer.app.reinterpret.open);
    const Document& document = *viewer.app.document;
    EXPECT_EQ(document.separator, ',');
    EXPECT_EQ(document.search.query, "4");
    EXPECT_EQ(document.selected_row, 1u);

    open_window(viewer);
    EXPECT_EQ(viewer.app.reinterpret.separator, ',');
    viewer.ui.click("|");
    EXPECT_EQ(viewer.app.reinterpret.separator, '|');
}

TEST(Reinterpret, ShownOnlyWithADocument) {
    test::ViewerHarness viewer;
    viewer.app.reinterpret.open = true;
    viewer.ui.frames(2);
    EXPECT_FALSE(window_shown());
}

}  // namespace
}  // namespace ostrany
