// Small widgets over ImGui for text that comes from files: ImGui reads "##" in a label as the
// start of an identifier and '%' in a format, so such text is drawn as it is instead.
#pragma once

#include <string_view>

namespace ostrany {

// A selectable exactly as wide as `text`; true when clicked. The caller pushes a unique id.
bool text_selectable(std::string_view text, bool selected);

// The hover text of the last item.
void hover_text(const char* text);

}  // namespace ostrany
