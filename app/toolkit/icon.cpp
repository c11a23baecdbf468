/*
 * Decodes PNG bytes held in memory with stb_image, whose implementation is compiled into this
 * unit, and hands back the pixels in a vector the caller owns.
 */
#include "app/toolkit/icon.h"

#include <limits>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#include <stb_image.h>

namespace ostrany {

std::optional<IconImage> decode_icon(std::span<const uint8_t> png) {
    // stb_image takes the length as an int, so a longer span is refused before the cast could
    // alter it.
    if (png.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        return std::nullopt;
    int width = 0;
    int height = 0;
    int channels = 0;
    // The final 4 asks for RGBA whatever the source holds, so the copy below can count 4 bytes per
    // pixel even for a grey or RGB image.
    stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width,
                                            &height, &channels, 4);
    if (pixels == nullptr)
        return std::nullopt;
    IconImage image{width, height, {}};
    image.rgba.assign(pixels,
                      pixels + static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    stbi_image_free(pixels);
    return image;
}

}  // namespace ostrany
