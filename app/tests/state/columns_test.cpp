#include "app/state/columns.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/tests/viewer_harness.h"

namespace ostrany {
namespace {

using Names = std::vector<std::string>;

TEST(FormatThousands, GroupsOfThreeDigitsWithOneSpace) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0"},
        {100, "100"},
        {999, "999"},
        {1000, "1 000"},
        {100000, "100 000"},
        {1000000, "1 000 000"},
        {1234567, "1 234 567"},
        {UINT64_MAX, "18 446 744 073 709 551 615"},
    };
    for (const auto& [n, text] : cases)
        EXPECT_EQ(format_thousands(n), text) << n;
}

TEST(DefaultColumnNames, NumbersFromFirstToLast) {
    EXPECT_EQ(default_column_names(1, 3), (Names{"Colonne 1", "Colonne 2", "Colonne 3"}));
    EXPECT_EQ(default_column_names(5, 5), (Names{"Colonne 5"}));
    EXPECT_EQ(default_column_names(4, 3), Names{});
}

TEST(ColumnNames, FromTheFirstRowAsSplit) {
    struct Case {
        const char* name;
        const char* bytes;
        uint8_t separator;
        bool has_header;
        Names names;
    };
    const Case cases[] = {
        {"header with an empty last name",
         "id;name;\n1;a;x\n2;b;y\n",
         ';',
         true,
         {"id", "name", ""}},
        {"no header: numbered up to the widest row sampled",
         "1,2,3\n4,5\n6,7,8,9\n",
         ',',
         false,
         {"Colonne 1", "Colonne 2", "Colonne 3", "Colonne 4"}},
        {"header shorter than the rows: the extra columns numbered",
         "# a comment\n1,2\n3,4,5\n",
         ',',
         true,
         {"# a comment", "Colonne 2", "Colonne 3"}},
        {"quoted header field holding the separator", "\"a,b\",c\n1,2\n", ',', true, {"a,b", "c"}},
        {"empty file", "", ',', true, {}},
    };
    for (const auto& c : cases) {
        test::ViewerHarness viewer;
        open_file(viewer.app, viewer.write("data.csv", c.bytes));
        Document& document = *viewer.app.document;
        document.separator = c.separator;
        document.has_header = c.has_header;
        // Before the index is ready the preview's row 0 serves; then the index's.
        EXPECT_EQ(column_names(document), c.names) << c.name;
        viewer.frames_until_indexed();
        EXPECT_EQ(column_names(*viewer.app.document), c.names) << c.name;
    }
}

// Names and kinds follow a change of the header flag or separator at the next call.
TEST(ColumnNames, FollowTheDialectAndTheIndex) {
    test::ViewerHarness viewer;
    open_file(viewer.app, viewer.write("data.csv", "a;b\n1;x\n2;y\n"));
    viewer.frames_until_indexed();
    Document& document = *viewer.app.document;
    document.separator = ';';
    EXPECT_EQ(column_names(document), (Names{"a", "b"}));
    EXPECT_EQ(column_kinds(document, 0, 2),
              (std::vector<ColumnKind>{ColumnKind::Number, ColumnKind::Text}));

    document.has_header = false;  // the header row is now sampled too
    EXPECT_EQ(column_names(document), (Names{"Colonne 1", "Colonne 2"}));
    EXPECT_EQ(column_kinds(document, 0, 2),
              (std::vector<ColumnKind>{ColumnKind::Text, ColumnKind::Text}));

    document.separator = ',';
    EXPECT_EQ(column_names(document), (Names{"Colonne 1"}));

    // A new index of the same file (as live tail makes one) is read again.
    document.separator = ';';
    document.has_header = true;
    // rows "a;b" and "1;x" only
    auto index = std::make_shared<RowIndex>(RowIndexBuilder(index_in_use(document), 2).finish(8));
    document.index.value = IndexState::Ready{index, 0};
    EXPECT_EQ(column_kinds(document, 0, 3),
              (std::vector<ColumnKind>{ColumnKind::Number, ColumnKind::Text, ColumnKind::Text}));
}

TEST(ColumnNames, AFileRewrittenInPlaceShowsItsNewHeader) {
    test::ViewerHarness viewer;
    const auto path = viewer.write("data.csv", "a,b\n1,2\n");
    open_file(viewer.app, path);
    EXPECT_EQ(column_names(*viewer.app.document), (Names{"a", "b"}));
    // Same length, same file: the index stays, the header changes.
    std::ofstream(path, std::ios::in | std::ios::out | std::ios::binary) << "x,y";
    EXPECT_EQ(column_names(*viewer.app.document), (Names{"x", "y"}));
}

// A header row is read for its names only up to a bounded head, on this thread: its whole
// fields there name their columns; the field cut there and the columns after it are numbered.
TEST(ColumnNames, AHeaderRowIsReadOnlyToItsHead) {
    const std::string header = "a,b," + std::string(2 * 1024 * 1024, 'x') + ",c\n";
    test::ViewerHarness viewer;
    open_file(viewer.app, viewer.write("data.csv", header + "1,2,3,4\n"));
    viewer.frames_until_indexed();
    Document& document = *viewer.app.document;
    document.has_header = true;
    EXPECT_EQ(column_names(document), (Names{"a", "b", "Colonne 3", "Colonne 4"}));
}

TEST(ColumnKinds, HeaderSampledOnlyOutsideTheTableView) {
    test::ViewerHarness viewer;
    open_file(viewer.app, viewer.write("data.csv", "amount\n1\n2\n3\n"));
    viewer.frames_until_indexed();
    Document& document = *viewer.app.document;
    EXPECT_EQ(column_kind(document, 0), ColumnKind::Number);
    document.view_mode = ViewMode::Logs;
    EXPECT_EQ(column_kind(document, 0), ColumnKind::Text);  // "amount" among 4 values
    EXPECT_TRUE(column_kinds(document, 2, 2).empty());
}

// The kinds read a bounded head of each sampled row: a row of many MiB costs the frame nothing
// more, and its fields past that head (or cut by it) count for nothing.
TEST(ColumnKinds, ALongSampledRowIsReadOnlyToItsHead) {
    std::string numbers;
    for (int i = 0; i < 5; ++i)
        numbers += "1,2\n";
    const std::string long_row = std::string(70'000, 'x') + ",5,6\n";
    using enum ColumnKind;
    for (const bool has_header : {true, false}) {
        test::ViewerHarness viewer;
        open_file(viewer.app,
                  viewer.write("data.csv", (has_header ? "a,b\n" : "") + numbers + long_row));
        viewer.frames_until_indexed();
        Document& document = *viewer.app.document;
        document.has_header = has_header;
        EXPECT_EQ(column_kinds(document, 0, 3), (std::vector<ColumnKind>{Number, Number, Text}));
        const Names names = has_header ? Names{"a", "b"} : Names{"Colonne 1", "Colonne 2"};
        EXPECT_EQ(column_names(document), names);
    }
}

}  // namespace
}  // namespace ostrany
