/*
 * Records the items of one frame at a time and writes them as tab-separated text. The context is
 * given a pointer to items_ from construction to destruction, so it must outlive this object;
 * begin_frame empties the list and end_frame writes what was gathered in between.
 */
#include "app/shell/item_log_file.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace ostrany {

std::unique_ptr<ItemLogFile> ItemLogFile::from_environment(ImGuiContext* context) {
    const char* path = std::getenv("OSTRANY_ITEM_LOG");
    if (path == nullptr || *path == '\0')
        return nullptr;
    return std::unique_ptr<ItemLogFile>(new ItemLogFile(context, path));
}

ItemLogFile::ItemLogFile(ImGuiContext* context, std::filesystem::path path)
    : context_(context), path_(std::move(path)) {
    temporary_ = path_;
    // A sibling of the target, so the rename stays within one directory: "log.txt" is first
    // written as "log.txt.tmp".
    temporary_ += ".tmp";
    install_item_log(context_, &items_);
}

ItemLogFile::~ItemLogFile() {
    install_item_log(context_, nullptr);
}

void ItemLogFile::begin_frame() {
    items_.items.clear();
}

void ItemLogFile::end_frame() {
    // Counts even when the file cannot be opened, so numbers start at 1 and may skip.
    ++frame_;
    // Written beside, then renamed: a reader never sees half a frame.
    if (std::FILE* out = std::fopen(temporary_.c_str(), "w")) {
        std::fprintf(out, "frame\t%lu\n", frame_);
        for (const auto& item : items_.items) {
            if (item.label.empty())
                continue;
            std::string label = item.label;
            for (char& c : label)
                c = (c == '\n' || c == '\t') ? ' ' : c;  // one item per line, fields by tabs
            std::fprintf(out, "item\t%.0f\t%.0f\t%.0f\t%.0f\t%s\n",
                         static_cast<double>(item.rect.Min.x), static_cast<double>(item.rect.Min.y),
                         static_cast<double>(item.rect.Max.x), static_cast<double>(item.rect.Max.y),
                         label.c_str());
        }
        // Closing flushes the buffer, so a write error may show only here; the previous frame's
        // file then stays.
        const bool written = std::fclose(out) == 0;
        std::error_code error;
        if (written)
            std::filesystem::rename(temporary_, path_, error);
    }
}

}  // namespace ostrany
