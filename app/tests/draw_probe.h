// What the last frame painted, read back from ImGui's draw data: for tests of colours and
// painted sizes that no item reports.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <optional>

namespace ostrany::test {

// The box around every vertex of colour `colour` inside `area`; none when there is none.
inline std::optional<ImRect> painted_box(const ImRect& area, ImU32 colour) {
    const ImDrawData* data = ImGui::GetDrawData();
    if (data == nullptr)
        return std::nullopt;
    ImRect box(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    bool found = false;
    for (int l = 0; l < data->CmdListsCount; ++l) {
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
            if (v.col != colour || !area.Contains(v.pos))
                continue;
            box.Add(v.pos);
            found = true;
        }
    }
    return found ? std::optional<ImRect>(box) : std::nullopt;
}

}  // namespace ostrany::test
