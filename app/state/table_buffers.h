// What the table view reuses from row to row and from frame to frame, so that drawing the
// visible rows allocates nothing once the buffers have grown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrany {

struct TableBuffers {
    std::vector<uint8_t> bytes;       // the row read
    std::vector<std::string> fields;  // the row split
    std::string shown;                // what a cell draws of its field
};

}  // namespace ostrany
