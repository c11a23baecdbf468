/*
 * Checks the content of the built-in sample CSV, the place where write_sample_file puts it and the
 * way the application opens it. The disk tests steer the location by setting TMPDIR and
 * XDG_RUNTIME_DIR to directories of their own, then compare the returned path, the permissions and
 * the bytes read back. The failure tests use a plain file as the temporary directory and follow
 * the error first as a returned value, then as the application's message. The last test covers the
 * welcome screen's other button, which opens a file chosen in the dialog.
 */
#include "app/state/sample_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "app/tests/viewer_harness.h"

namespace ostrany {
namespace {

// Keeps empty parts, so n separators give n + 1 parts: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty part.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        // For the last part end is npos. The length is then at least what is left of the text, and
        // substr cuts it to the end.
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

TEST(SampleCsv, HasTheStatedShape) {
    ASSERT_TRUE(SAMPLE_CSV.ends_with('\n'));
    EXPECT_EQ(SAMPLE_CSV.find('\r'), std::string_view::npos);
    // Without quotes no field can hold a separator, which is what lets this test split the lines
    // at plain commas.
    EXPECT_EQ(SAMPLE_CSV.find('"'), std::string_view::npos);
    EXPECT_FALSE(SAMPLE_CSV.starts_with("\xEF\xBB\xBF"));
    // The final newline is dropped first, or split would add an empty last part. The 201 lines are
    // the header and 200 rows.
    auto lines = split(SAMPLE_CSV.substr(0, SAMPLE_CSV.size() - 1), '\n');
    ASSERT_EQ(lines.size(), 201u);
    EXPECT_EQ(lines[0], "date,produit,montant,pays,statut");

    const std::set<std::string> products{"Clavier", "Disque SSD", "Écran",
                                         "Webcam",  "Casque",     "Souris"};
    const std::set<std::string> countries{"CH", "IT", "BE", "ES", "FR", "DE", "LU"};
    const std::set<std::string> statuses{"en attente", "échec", "remboursé", "payé"};
    std::set<std::string> dates;
    std::set<std::string> amounts;
    std::map<std::string, int> counts;
    double min_amount = 1e9;
    double max_amount = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto fields = split(lines[i], ',');
        ASSERT_EQ(fields.size(), 5u) << lines[i];
        const std::string& date = fields[0];
        // Dates of this fixed width, written year first, sort as text in the order of time. String
        // comparison is therefore enough here, and the set's first and last entries are the
        // earliest and latest days.
        ASSERT_EQ(date.size(), 10u);
        EXPECT_TRUE(date >= "2024-01-03" && date <= "2024-12-26") << date;
        dates.insert(date);
        EXPECT_TRUE(products.contains(fields[1])) << fields[1];
        const std::string& amount = fields[2];
        // Makes the index below valid: in "5.69", the shortest form allowed, the third character
        // from the end is the point at index 1.
        ASSERT_GE(amount.size(), 4u);
        EXPECT_EQ(amount[amount.size() - 3], '.') << amount;
        EXPECT_TRUE(amounts.insert(amount).second) << "repeated amount " << amount;
        min_amount = std::min(min_amount, std::stod(amount));
        max_amount = std::max(max_amount, std::stod(amount));
        EXPECT_TRUE(countries.contains(fields[3])) << fields[3];
        EXPECT_TRUE(statuses.contains(fields[4])) << fields[4];
        // The three columns share one map, which works because no value belongs to two of them.
        for (size_t column : {1u, 3u, 4u})
            ++counts[fields[column]];
    }
    EXPECT_EQ(dates.size(), 150u);
    EXPECT_EQ(*dates.begin(), "2024-01-03");
    EXPECT_EQ(*dates.rbegin(), "2024-12-26");
    EXPECT_DOUBLE_EQ(min_amount, 5.69);
    EXPECT_DOUBLE_EQ(max_amount, 199.86);
    // Each value was checked to be in its set, so reaching 6 + 7 + 4 = 17 entries means that every
    // expected value occurs.
    EXPECT_EQ(counts.size(), products.size() + countries.size() + statuses.size());
    for (const auto& [value, count] : counts) {
        EXPECT_GE(count, 24) << value;
        EXPECT_LE(count, 54) << value;
    }
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, which then fails the comparison with the sample.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The effective user id in the name gives each user a directory apart from the others' in a shared
// temporary one.
std::filesystem::path private_directory(const std::filesystem::path& temporary) {
    return temporary / ("ostrany-" + std::to_string(::geteuid()));
}

// Looks at a link itself and not at its target. The owner's bits are masked out, so none means
// that nobody but the owner has access.
std::filesystem::perms others_and_group(const std::filesystem::path& path) {
    return std::filesystem::symlink_status(path).permissions() &
           (std::filesystem::perms::group_all | std::filesystem::perms::others_all);
}

TEST(SampleFile, IsWrittenAnewInAPrivateDirectory) {
    test::TempDir dir;
    test::ScopedEnv tmpdir("TMPDIR", dir.path().string());
    // With no runtime directory the temporary one has to serve, whatever the environment the tests
    // run in.
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    auto written = write_sample_file();
    ASSERT_TRUE(written.has_value()) << written.error().message;
    const auto directory = private_directory(dir.path());
    EXPECT_EQ(*written, directory / "ostrany_sample.csv");
    EXPECT_EQ(others_and_group(directory), std::filesystem::perms::none);
    EXPECT_EQ(others_and_group(*written), std::filesystem::perms::none);

    std::ofstream(*written, std::ios::binary) << "edited by the user, and much longer than...";
    // Makes the old file longer than the sample, so that a rewrite that did not cut it would leave
    // a tail and fail the comparison.
    std::filesystem::resize_file(*written, 20000);
    written = write_sample_file();
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(read_all(*written), SAMPLE_CSV);
}

// Another user's links and directories are never written through: the victim stays as it was.
TEST(SampleFile, NeverWritesThroughALinkOrAnotherDirectory) {
    namespace fs = std::filesystem;
    const struct {
        const char* name;
        // Prepares the temporary directory before the write. The victim is a file outside it that
        // must keep its text.
        std::function<void(const fs::path& temporary, const fs::path& victim)> plant;
        bool written;  // elsewhere, safely
    } cases[] = {
        {"a link at the old shared name",
         [](const fs::path& temporary, const fs::path& victim) {
             // The sample goes into the private directory, so a link placed directly in the
             // temporary one is not on its way and the write succeeds.
             fs::create_symlink(victim, temporary / "ostrany_sample.csv");
         },
         true},
        {"a link in place of the private directory",
         [](const fs::path& temporary, const fs::path& victim) {
             // The link leads to the victim's own directory, where the victim has the sample's
             // file name. Following it would overwrite the victim.
             fs::create_directory_symlink(victim.parent_path(), private_directory(temporary));
         },
         false},
        {"a link in the private directory",
         [](const fs::path& temporary, const fs::path& victim) {
             fs::create_directory(private_directory(temporary));
             // With access for the owner alone the directory itself is acceptable, which leaves
             // the link inside it as the reason to refuse.
             fs::permissions(private_directory(temporary), fs::perms::owner_all);
             fs::create_symlink(victim, private_directory(temporary) / "ostrany_sample.csv");
         },
         false},
        {"a private directory that others may write into",
         [](const fs::path& temporary, const fs::path&) {
             fs::create_directory(private_directory(temporary));
             // Set explicitly, because the umask can take these bits away from a directory when it
             // is created.
             fs::permissions(private_directory(temporary), fs::perms::all);
         },
         false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const auto temporary = dir.path() / "tmp";
        fs::create_directory(temporary);
        fs::create_directory(dir.path() / "victim");
        const auto victim = dir.write("victim/ostrany_sample.csv", "precious");
        c.plant(temporary, victim);
        test::ScopedEnv tmpdir("TMPDIR", temporary.string());
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
        const auto written = write_sample_file();
        EXPECT_EQ(written.has_value(), c.written) << c.name;
        if (written) {
            EXPECT_EQ(written->parent_path(), private_directory(temporary)) << c.name;
            EXPECT_EQ(read_all(*written), SAMPLE_CSV) << c.name;
        }
        // Checked whether the write succeeded or was refused, since a refusal that came after the
        // damage would be no better.
        EXPECT_EQ(read_all(victim), "precious") << c.name;
    }
}

TEST(SampleFile, RuntimeDirectoryServesWhenItIsPrivate) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const auto temporary = dir.path() / "tmp";
    const auto runtime = dir.path() / "runtime";
    fs::create_directory(temporary);
    fs::create_directory(runtime);
    test::ScopedEnv tmpdir("TMPDIR", temporary.string());
    test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.string());

    // A private runtime directory is used as it is: the file goes straight into it, without the
    // subdirectory named after the user.
    fs::permissions(runtime, fs::perms::owner_all);
    auto written = write_sample_file();
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(*written, runtime / "ostrany_sample.csv");

    fs::permissions(runtime, fs::perms::all);  // not private: the temporary directory serves
    written = write_sample_file();
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(*written, private_directory(temporary) / "ostrany_sample.csv");
}

TEST(SampleFile, ReportsTheSystemError) {
    test::TempDir dir;
    // Nothing can be created below a plain file, so this gives a dependable system error without
    // depending on permissions, which would not stop a privileged user.
    const auto not_a_directory = dir.write("plain-file", "x");
    test::ScopedEnv tmpdir("TMPDIR", not_a_directory.string());
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    auto written = write_sample_file();
    ASSERT_FALSE(written.has_value());
    // Only the fixed part of the text is matched, leaving the error's number open.
    EXPECT_NE(written.error().message.find("(os error "), std::string::npos)
        << written.error().message;
}

// The welcome screen's sample button writes the sample and opens it like any file.
TEST(SampleFile, WelcomeButtonOpensItAndAgainReplacesIt) {
    test::ViewerHarness viewer;
    viewer.ui.frames(2);
    viewer.ui.click("Essayer avec un fichier d'exemple");
    ASSERT_TRUE(viewer.app.document.has_value());
    const auto path =
        private_directory(std::filesystem::temp_directory_path()) / "ostrany_sample.csv";
    EXPECT_EQ(viewer.app.document->path, path);
    EXPECT_EQ(read_all(path), SAMPLE_CSV);
    // The test sets neither the separator nor the header flag; both have to come from opening the
    // file.
    EXPECT_EQ(viewer.app.document->separator, ',');
    EXPECT_TRUE(viewer.app.document->has_header);
    viewer.frames_until_indexed();
    EXPECT_EQ(viewer.ready_index().row_count(), 201u);

    // Asked again (the toolbar's button does the same): written anew into the active slot.
    const auto* first = viewer.app.document->file.get();
    // Cuts the file on disk to 10 bytes, so that the comparison below holds only if the sample was
    // really written again.
    std::filesystem::resize_file(path, 10);
    open_sample_file(viewer.app);
    EXPECT_NE(viewer.app.document->file.get(), first);
    EXPECT_TRUE(viewer.app.tabs.empty());
    EXPECT_EQ(read_all(path), SAMPLE_CSV);
}

TEST(SampleFile, WriteFailureIsStoredAndTheDocumentStays) {
    test::ViewerHarness viewer;
    // A document is opened first so that the failed write has something it could wrongly replace
    // or close.
    open_file(viewer.app, viewer.write("kept.csv", "a\n"));
    const auto not_a_directory = viewer.write("plain-file", "x");
    test::ScopedEnv tmpdir("TMPDIR", not_a_directory.string());
    open_sample_file(viewer.app);
    ASSERT_TRUE(viewer.app.error_message.has_value());
    EXPECT_TRUE(
        viewer.app.error_message->starts_with("Impossible de créer le fichier d'exemple : "))
        << *viewer.app.error_message;
    EXPECT_EQ(file_label(viewer.app.document->path), "kept.csv");
}

TEST(WelcomeScreen, OpenButtonShowsTheDialogAndOpensTheChoice) {
    test::ViewerHarness viewer;
    viewer.ui.frames(2);
    // No answer has been queued, so the dialog is shown once and yields no file.
    viewer.ui.click("Ouvrir un fichier… (⌘O)");  // cancelled
    EXPECT_EQ(viewer.ui.platform.open_dialogs, 1);
    EXPECT_FALSE(viewer.app.document.has_value());

    const auto chosen = viewer.write("chosen.tsv", "a\tb\n1\t2\n");
    // The queued path is the answer the next dialog gives.
    viewer.ui.platform.open_answers.push_back(chosen);
    viewer.ui.frames(2);
    viewer.ui.click("Ouvrir un fichier… (⌘O)");
    ASSERT_TRUE(viewer.app.document.has_value());
    EXPECT_EQ(viewer.app.document->path, chosen);
    EXPECT_EQ(viewer.app.document->separator, '\t');
}

}  // namespace
}  // namespace ostrany
