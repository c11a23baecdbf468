/*
 * Runs GTK's file choosers as blocking calls and returns the chosen path, or nothing when the user
 * cancels or GTK cannot start. The two public functions only choose the mode and the texts;
 * run_chooser starts GTK if needed, builds the dialog, waits for the answer and cleans up.
 */
#include "app/shell/gtk_dialogs.h"

#include <gtk/gtk.h>

namespace ostrany {

namespace {

bool gtk_ready() {
    // Tried once per process: a failed start is remembered, and later dialogs then return nothing
    // at once.
    static const bool ready = [] {
        // GTK must not switch the C locale: numbers are parsed and printed with '.'.
        gtk_disable_setlocale();
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ready;
}

// GTK's patterns are case-sensitive: each extension is offered in both cases.
GtkFileFilter* make_filter(const FileFilter& filter) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
        std::string upper = extension;
        // Only ASCII letters change: "png" is offered as "*.png" and "*.PNG", while "7" has no
        // second form and is added once.
        for (char& c : upper)
            c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
        if (upper != extension)
            gtk_file_filter_add_pattern(gtk_filter, ("*." + upper).c_str());
    }
    return gtk_filter;
}

std::optional<std::filesystem::path> run_chooser(GtkFileChooserAction action, const char* title,
                                                 const char* accept, const FileFilter& filter,
                                                 const std::string* file_name) {
    if (!gtk_ready())
        return std::nullopt;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title, nullptr, action, accept, "_Annuler");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // The new filter has a floating reference that the chooser takes over, so it is not released
    // here.
    gtk_file_chooser_add_filter(chooser, make_filter(filter));
    // A null name marks an open dialog; only saving proposes a name and asks before replacing a
    // file.
    if (file_name != nullptr) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, file_name->c_str());
    }
    std::optional<std::filesystem::path> chosen;
    // Any answer but "accept" is a cancel (Escape gives GTK_RESPONSE_DELETE_EVENT).
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // Null when the choice has no local path, which leaves the result empty. The string
        // belongs to the caller, hence g_free after the copy.
        if (char* path = gtk_file_chooser_get_filename(chooser)) {
            chosen = std::filesystem::path(path);
            g_free(path);
        }
    }
    g_object_unref(dialog);
    // Let GTK take the dialog off the screen before the window draws again.
    while (gtk_events_pending())
        gtk_main_iteration();
    return chosen;
}

}  // namespace

std::optional<std::filesystem::path> gtk_open_dialog(const FileFilter& filter) {
    return run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, "Ouvrir un fichier", "_Ouvrir", filter,
                       nullptr);
}

std::optional<std::filesystem::path> gtk_save_dialog(const FileFilter& filter,
                                                     const std::string& file_name) {
    return run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, "Enregistrer", "_Enregistrer", filter,
                       &file_name);
}

}  // namespace ostrany
