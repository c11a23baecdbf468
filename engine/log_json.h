// JSON log lines: one scan tells whether a line is a JSON value, notes the members of a
// top-level object that give the line its level and timestamp, and can keep the value to write
// it back pretty-printed. It accepts exactly what the JSON library (nlohmann/json) accepts and
// writes what it writes, several times faster, as the log filter reads millions of lines.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace ostrany {

// Keys of a top-level object giving the level, then the timestamp, each in order of preference.
inline constexpr std::string_view JSON_LEVEL_KEYS[] = {"level", "lvl", "severity"};
inline constexpr std::string_view JSON_TIME_KEYS[] = {"timestamp", "time", "ts", "@timestamp"};

// Reads one line at a time; its buffers serve the next line.
class JsonLineReader {
  public:
    // A member of the top-level object: of a repeated key, the last one counts.
    struct Member {
        bool present = false;
        bool is_string = false;
        std::string_view text;  // the decoded string, when it is one
    };

    // True when `line` holds one JSON value, with only white space around it. With keep_value
    // the value is kept for `write`. Views given out stay valid until the next read, while the
    // line lives.
    bool read(std::string_view line, bool keep_value);

    // The first key of JSON_LEVEL_KEYS (JSON_TIME_KEYS) that the top-level object holds.
    Member level_member() const;
    Member time_member() const;

    // The kept value with two-space indentation, one member or element per line, members in
    // ascending byte order of keys. False when none was kept, or it is too deep or too large.
    bool write(std::string& out) const;

  private:
    enum class Kind : uint8_t {
        Null,
        True,
        False,
        Integer,
        Unsigned,
        Float,
        String,
        Array,
        Object
    };
    static constexpr uint32_t NONE = UINT32_MAX;

    // Bytes of the line, or of `decoded_` for a string that held escapes.
    struct Slice {
        uint32_t begin = 0;
        uint32_t length = 0;
        bool decoded = false;
    };
    struct Node {
        Kind kind = Kind::Null;
        uint32_t next = NONE;         // next element or member of the same container
        uint32_t first_child = NONE;  // of an array or object
        Slice key;                    // of an object member
        Slice text;                   // of a string
        union {
            int64_t integer;
            uint64_t unsigned_integer;
            double real;
        } number{0};
    };
    struct KeptContainer {
        uint32_t node;
        uint32_t last_child;  // NONE before the first
    };
    struct MemberSlot {
        bool present = false;
        bool is_string = false;
        Slice text;
    };

    std::string_view view(Slice slice) const;
    Member member(const MemberSlot& slot) const;

    bool read_line();
    bool read_key(size_t& pos);
    bool read_scalar(size_t& pos);
    bool read_word(size_t& pos, std::string_view word) const;
    bool read_string(size_t& pos, Slice* decoded);
    bool read_number(size_t& pos, Node& node);
    void add_value(Node node);
    void close_container();

    void write_node(uint32_t index, size_t indent, std::string& out,
                    std::vector<uint32_t>& members) const;

    std::string_view line_;
    std::string decoded_;
    std::vector<bool> nesting_;  // per open container, whether it is an object: a bit a level
    std::vector<KeptContainer> kept_open_;
    std::vector<Node> nodes_;
    mutable std::vector<uint32_t> members_order_;  // scratch of `write`
    bool keep_ = false;
    bool kept_whole_ = false;
    Slice key_;                // of the member whose value comes next
    int pending_member_ = -1;  // its slot in members_, when the top-level object has one
    MemberSlot members_[std::size(JSON_LEVEL_KEYS) + std::size(JSON_TIME_KEYS)];
};

}  // namespace ostrany
