// The window icon: a 256 x 256 RGBA PNG carried inside the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ostrany {

extern const uint8_t ICON_PNG[];
extern const size_t ICON_PNG_SIZE;

struct IconImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;  // width x height pixels, 4 bytes each
};

// Nothing when the bytes are not a decodable image.
std::optional<IconImage> decode_icon(std::span<const uint8_t> png);

}  // namespace ostrany
