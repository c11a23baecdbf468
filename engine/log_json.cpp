/*
 * Checks that a line of text is one whole JSON value and picks out the outermost object's members
 * whose keys stand in the level and time key lists. read resets the reader and scans the line
 * once, keeping open containers on a stack of its own. When asked to keep the value, it also
 * builds a tree of nodes linked by index, which write prints indented with sorted keys. Texts are
 * held as offsets into line_ or decoded_, so results handed out as views end with the next read.
 */
#include "engine/log_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/number.h"
#include "engine/text.h"

namespace ostrany {

namespace {

// Writing back recurses once per level of nesting and holds every value: deeper or larger
// values keep their line as their text.
constexpr size_t MAX_WRITTEN_DEPTH = 512;
constexpr size_t MAX_WRITTEN_VALUES = size_t{1} << 20;

// A number token of up to this many characters and no exponent cannot exceed the double range.
constexpr size_t SURELY_FINITE_DIGITS = 300;

bool is_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Gives s.size() when nothing but white space is left, so callers compare the result with the size
// before they read a byte.
size_t skip_white_space(std::string_view s, size_t pos) {
    while (pos < s.size() && is_white_space(s[pos]))
        ++pos;
    return pos;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

size_t skip_digits(std::string_view s, size_t pos) {
    while (pos < s.size() && is_digit(s[pos]))
        ++pos;
    return pos;
}

// Bytes that end a run of plain string content: the quote, the backslash and control bytes.
constexpr std::array<bool, 256> STRING_STOPS = [] {
    // Bytes from 0x80 up are no stops: read_string runs over them and checks the UTF-8 of the
    // whole string at its end.
    std::array<bool, 256> stops{};
    for (size_t b = 0; b < 0x20; ++b)
        stops[b] = true;
    stops['"'] = true;
    stops['\\'] = true;
    return stops;
}();

// The value of four hex digits at `pos`, or -1.
int32_t hex4(std::string_view s, size_t pos) {
    // The subtraction is unsigned, so pos must not exceed s.size(); read_string makes sure of that
    // before both of its calls.
    if (s.size() - pos < 4)
        return -1;
    int32_t value = 0;
    for (size_t i = pos; i < pos + 4; ++i) {
        const char c = s[i];
        int digit;
        if (is_digit(c)) {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return -1;
        }
        // For "00e9" the value goes 0, 0, 14, then 14 * 16 + 9 = 233.
        value = value * 16 + digit;
    }
    return value;
}

// Checks nothing itself: c must be at most 0x10FFFF and no surrogate, which read_string ensures by
// pairing or refusing them. For example 0xE9 takes the second branch and gives the bytes C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

// Offsets are resolved here, at the time of use, because decoded_ may move in memory as later
// strings are appended to it.
std::string_view JsonLineReader::view(Slice slice) const {
    const std::string_view from = slice.decoded ? std::string_view(decoded_) : line_;
    return from.substr(slice.begin, slice.length);
}

// A member whose value is not a string is reported as present with an empty text, which tells it
// apart from a string that is empty.
JsonLineReader::Member JsonLineReader::member(const MemberSlot& slot) const {
    return Member{slot.present, slot.is_string,
                  slot.is_string ? view(slot.text) : std::string_view{}};
}

// The order of JSON_LEVEL_KEYS decides, not the order in the line: the first listed key that is
// present wins, even if its value is not a string.
JsonLineReader::Member JsonLineReader::level_member() const {
    for (size_t k = 0; k < std::size(JSON_LEVEL_KEYS); ++k) {
        if (members_[k].present)
            return member(members_[k]);
    }
    return {};
}

// members_ holds the slots of the level keys first and those of the time keys after them; read_key
// numbers them the same way.
JsonLineReader::Member JsonLineReader::time_member() const {
    for (size_t k = std::size(JSON_LEVEL_KEYS); k < std::size(members_); ++k) {
        if (members_[k].present)
            return member(members_[k]);
    }
    return {};
}

// After false, members_ may still hold what was found before the reading stopped, so level_member
// and time_member have a meaning only after true.
bool JsonLineReader::read(std::string_view line, bool keep_value) {
    line_ = line;
    decoded_.clear();
    nesting_.clear();
    kept_open_.clear();
    nodes_.clear();
    pending_member_ = -1;
    for (MemberSlot& slot : members_)
        slot = MemberSlot{};
    // keep_ may drop to false midway, when add_value meets a limit, while the reading goes on;
    // kept_whole_ tells write whether the tree has every value.
    keep_ = keep_value;
    kept_whole_ = keep_value;
    // Offsets are 32-bit; readers cut rows far shorter than this.
    if (line.size() >= UINT32_MAX || !read_line()) {
        // A refused line may have left part of a tree, which write must not print.
        kept_whole_ = false;
        return false;
    }
    return true;
}

// Iterates instead of recursing, so deep nesting cannot exhaust the call stack. In {"a":[1,2]} the
// outer loop opens the object, reads the key, opens the array and reads 1; the comma leads back to
// the outer loop for 2; then the inner loop closes both containers and finds the end of the line.
bool JsonLineReader::read_line() {
    const std::string_view s = line_;
    size_t pos = 0;
    // A byte-order mark may open the text.
    if (!s.empty() && static_cast<uint8_t>(s[0]) == 0xEF) {
        if (!s.starts_with("\xEF\xBB\xBF"))
            return false;
        pos = 3;
    }
    while (true) {
        // A value.
        pos = skip_white_space(s, pos);
        if (pos >= s.size())
            return false;
        const char c = s[pos];
        if (c == '{' || c == '[') {
            const bool object = c == '{';
            Node node;
            node.kind = object ? Kind::Object : Kind::Array;
            add_value(node);
            pos = skip_white_space(s, pos + 1);
            // An empty container is closed here and nowhere else: after a comma a key or value is
            // required, so [1,] and {"a":1,} are refused.
            if (pos < s.size() && s[pos] == (object ? '}' : ']')) {
                close_container();
                ++pos;
            } else {
                if (object && !read_key(pos))
                    return false;
                // The first element is read by the outer loop; falling through would look for a
                // comma or a closer before it.
                continue;
            }
        } else if (!read_scalar(pos)) {
            return false;
        }
        // After a value: close containers until one goes on with a further element.
        while (true) {
            pos = skip_white_space(s, pos);
            // The outermost value has ended: just white space may follow, so a second value on the
            // line is refused.
            if (nesting_.empty())
                return pos == s.size();
            if (pos >= s.size())
                return false;
            const bool object = nesting_.back();
            if (s[pos] == ',') {
                pos = skip_white_space(s, pos + 1);
                if (object && !read_key(pos))
                    return false;
                break;
            }
            if (s[pos] != (object ? '}' : ']'))
                return false;
            close_container();
            ++pos;
        }
    }
}

// Expects pos at the key's opening quote and leaves it right after the colon. Sets pending_member_
// so that add_value can tell that the value coming next belongs to a wanted member.
bool JsonLineReader::read_key(size_t& pos) {
    if (pos >= line_.size() || line_[pos] != '"')
        return false;
    const bool top = nesting_.size() == 1;
    Slice key;
    if (!read_string(pos, keep_ || top ? &key : nullptr))
        return false;
    key_ = key;
    if (top) {
        pending_member_ = -1;
        const std::string_view name = view(key);
        for (size_t k = 0; k < std::size(JSON_LEVEL_KEYS); ++k) {
            if (name == JSON_LEVEL_KEYS[k])
                pending_member_ = static_cast<int>(k);
        }
        for (size_t k = 0; k < std::size(JSON_TIME_KEYS); ++k) {
            if (name == JSON_TIME_KEYS[k])
                pending_member_ = static_cast<int>(std::size(JSON_LEVEL_KEYS) + k);
        }
    }
    pos = skip_white_space(line_, pos);
    if (pos >= line_.size() || line_[pos] != ':')
        return false;
    ++pos;
    return true;
}

// The caller guarantees pos < line_.size(). A byte that starts no JSON value ends up in
// read_number, which refuses it.
bool JsonLineReader::read_scalar(size_t& pos) {
    const std::string_view s = line_;
    Node node;
    switch (s[pos]) {
        case '"':
            node.kind = Kind::String;
            // The text is needed for the tree or for a wanted member; otherwise the string is just
            // checked.
            if (!read_string(pos, keep_ || pending_member_ >= 0 ? &node.text : nullptr))
                return false;
            break;
        case 't':
            if (!read_word(pos, "true"))
                return false;
            node.kind = Kind::True;
            break;
        case 'f':
            if (!read_word(pos, "false"))
                return false;
            node.kind = Kind::False;
            break;
        case 'n':
            if (!read_word(pos, "null"))
                return false;
            node.kind = Kind::Null;
            break;
        default:
            if (!read_number(pos, node))
                return false;
            break;
    }
    add_value(node);
    return true;
}

// What follows the word is not looked at here: in "truex", read_line refuses the x, as it is
// neither a comma nor a closer.
bool JsonLineReader::read_word(size_t& pos, std::string_view word) const {
    if (line_.substr(pos, word.size()) != word)
        return false;
    pos += word.size();
    return true;
}

// Moves pos from the opening quote to just past the closing one. A string without escapes becomes
// a slice of the line, with no copy; one with escapes is built at the end of decoded_, which the
// strings of a line share. So a\nb, four bytes in the line, becomes a decoded slice of length 3.
// *decoded is set on success alone.
bool JsonLineReader::read_string(size_t& pos, Slice* decoded) {
    const std::string_view s = line_;
    const size_t start = ++pos;  // past the opening quote
    const size_t decoded_start = decoded_.size();
    bool escaped = false;
    size_t run = start;  // plain bytes not yet copied to decoded_
    while (true) {
        while (pos < s.size() && !STRING_STOPS[static_cast<uint8_t>(s[pos])])
            ++pos;
        if (pos >= s.size() || s[pos] != '\\')
            break;
        if (decoded) {
            // Copies the plain bytes since the last escape in one go; between two adjacent escapes
            // that is zero bytes.
            decoded_.append(s, run, pos - run);
            escaped = true;
        }
        if (++pos >= s.size())
            return false;
        char32_t c;
        switch (s[pos++]) {
            case '"':
                c = '"';
                break;
            case '\\':
                c = '\\';
                break;
            case '/':
                c = '/';
                break;
            case 'b':
                c = '\b';
                break;
            case 'f':
                c = '\f';
                break;
            case 'n':
                c = '\n';
                break;
            case 'r':
                c = '\r';
                break;
            case 't':
                c = '\t';
                break;
            case 'u': {
                const int32_t high = hex4(s, pos);
                // Refuses bad hex digits, and a low surrogate that no high one precedes.
                if (high < 0 || (high >= 0xDC00 && high <= 0xDFFF))
                    return false;
                pos += 4;
                c = static_cast<char32_t>(high);
                if (high >= 0xD800 && high <= 0xDBFF) {
                    // A high surrogate must be followed by an escaped low one.
                    if (s.size() - pos < 2 || s[pos] != '\\' || s[pos + 1] != 'u')
                        return false;
                    const int32_t low = hex4(s, pos + 2);
                    // This also catches the -1 that hex4 gives for bad digits.
                    if (low < 0xDC00 || low > 0xDFFF)
                        return false;
                    pos += 6;
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    c = static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
                }
                break;
            }
            default:
                return false;
        }
        if (decoded)
            append_utf8(decoded_, c);
        run = pos;
    }
    if (pos >= s.size() || s[pos] != '"')  // the end, or a control byte
        return false;
    const std::string_view raw = s.substr(start, pos - start);
    // The escapes are plain ASCII, so checking the raw bytes once covers the string whether or not
    // it was decoded.
    if (valid_utf8_prefix(as_bytes(raw)) != raw.size())
        return false;
    if (decoded) {
        if (escaped) {
            // The plain bytes after the last escape are still to be copied.
            decoded_.append(s, run, pos - run);
            *decoded = Slice{static_cast<uint32_t>(decoded_start),
                             static_cast<uint32_t>(decoded_.size() - decoded_start), true};
        } else {
            *decoded =
                Slice{static_cast<uint32_t>(start), static_cast<uint32_t>(raw.size()), false};
        }
    }
    ++pos;
    return true;
}

// Follows the JSON grammar by hand, because number parsers tend to accept more. pos ends after the
// token, and node gets a kind, plus a value where one is needed.
bool JsonLineReader::read_number(size_t& pos, Node& node) {
    const std::string_view s = line_;
    const size_t start = pos;
    if (s[pos] == '-')
        ++pos;
    if (pos >= s.size() || !is_digit(s[pos]))
        return false;
    // A leading zero stands alone: in 012 the token is 0, and read_line then refuses the 1.
    pos = s[pos] == '0' ? pos + 1 : skip_digits(s, pos);
    bool fraction = false, exponent = false;
    if (pos < s.size() && s[pos] == '.') {
        if (pos + 1 >= s.size() || !is_digit(s[pos + 1]))
            return false;
        pos = skip_digits(s, pos + 1);
        fraction = true;
    }
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
        ++pos;
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-'))
            ++pos;
        if (pos >= s.size() || !is_digit(s[pos]))
            return false;
        pos = skip_digits(s, pos);
        exponent = true;
    }
    const std::string_view token = s.substr(start, pos - start);
    const char* first = token.data();
    const char* last = first + token.size();

    if (!fraction && !exponent) {
        if (!keep_ && token.size() <= SURELY_FINITE_DIGITS) {
            // No node is stored while keep_ is false, so nobody reads the number left unset.
            node.kind = Kind::Integer;  // its value is not needed
            return true;
        }
        // An integer beyond 64 bits is read as a double, as the JSON library does.
        if (token[0] == '-') {
            if (std::from_chars(first, last, node.number.integer).ec == std::errc{}) {
                node.kind = Kind::Integer;
                return true;
            }
        } else if (std::from_chars(first, last, node.number.unsigned_integer).ec == std::errc{}) {
            node.kind = Kind::Unsigned;
            return true;
        }
    }
    // Reached with a fraction or an exponent, by an integer that did not fit, and by an unkept
    // integer longer than SURELY_FINITE_DIGITS.
    node.kind = Kind::Float;
    if (!keep_ && !exponent && token.size() <= SURELY_FINITE_DIGITS)
        return true;
    // A number beyond the double range is not JSON to the JSON library.
    const auto value = parse_number(token);
    // An exponent makes even a short token overflow, so 1e400 makes the whole line invalid,
    // whether or not values are kept.
    if (!value || !std::isfinite(*value))
        return false;
    node.number.real = *value;
    return true;
}

// Called for a container when it opens, before its elements, so a parent's index is lower than its
// children's and the outermost value is node 0.
void JsonLineReader::add_value(Node node) {
    if (pending_member_ >= 0) {
        // A repeated key overwrites its slot, so the last one counts, as in write_node. Clearing
        // pending_member_ keeps the values inside a container from being taken for the member's
        // own.
        members_[pending_member_] = MemberSlot{true, node.kind == Kind::String, node.text};
        pending_member_ = -1;
    }
    const bool container = node.kind == Kind::Object || node.kind == Kind::Array;
    if (keep_ && (nodes_.size() >= MAX_WRITTEN_VALUES ||
                  (container && nesting_.size() >= MAX_WRITTEN_DEPTH))) {
        // Just the keeping stops: the rest of the line is still checked and its members are still
        // found.
        keep_ = false;
        kept_whole_ = false;
    }
    if (keep_) {
        // Every open container is kept while values are.
        const auto index = static_cast<uint32_t>(nodes_.size());
        if (!kept_open_.empty()) {
            KeptContainer& parent = kept_open_.back();
            // nesting_ does not have the new node's own kind yet, so its back tells whether the
            // parent is an object.
            if (nesting_.back())
                node.key = key_;
            if (parent.last_child == NONE) {
                // Children form a chain through next; remembering last_child lets each one be
                // attached without walking the chain. Indexes are used because push_back may move
                // the nodes.
                nodes_[parent.node].first_child = index;
            } else {
                nodes_[parent.last_child].next = index;
            }
            parent.last_child = index;
        }
        nodes_.push_back(node);
        if (container)
            kept_open_.push_back(KeptContainer{index, NONE});
    }
    // Done even when nothing is kept, since read_line relies on nesting_ to match closers.
    if (container)
        nesting_.push_back(node.kind == Kind::Object);
}

void JsonLineReader::close_container() {
    nesting_.pop_back();
    // Both stacks are equally deep while values are kept. Once keeping has stopped, kept_open_ no
    // longer grows, so it is popped only when the container being closed is one it holds.
    if (kept_open_.size() > nesting_.size())
        kept_open_.pop_back();
}

// On false, out is left untouched. Although const, it uses members_order_ as working space, so one
// reader must not write from two threads at once.
bool JsonLineReader::write(std::string& out) const {
    if (!kept_whole_ || nodes_.empty())
        return false;
    out.clear();
    out.reserve(line_.size() + line_.size() / 2 + 16);
    members_order_.clear();
    write_node(0, 0, out, members_order_);
    return true;
}

// The caller has already written the indent and key before the value. members is one stack shared
// by the whole recursion: each call uses the part from base up and drops it before returning.
// MAX_WRITTEN_DEPTH bounds the recursion.
void JsonLineReader::write_node(uint32_t index, size_t indent, std::string& out,
                                std::vector<uint32_t>& members) const {
    const Node& node = nodes_[index];
    char number[64];
    switch (node.kind) {
        case Kind::Null:
            out += "null";
            return;
        case Kind::True:
            out += "true";
            return;
        case Kind::False:
            out += "false";
            return;
        case Kind::Integer:
            out.append(number,
                       std::to_chars(number, number + sizeof number, node.number.integer).ptr);
            return;
        case Kind::Unsigned:
            out.append(
                number,
                std::to_chars(number, number + sizeof number, node.number.unsigned_integer).ptr);
            return;
        case Kind::Float:
            // The library's own shortest form, so that 1e5 reads back as 100000.0.
            out.append(number, nlohmann::detail::to_chars(number, number + sizeof number,
                                                          node.number.real));
            return;
        case Kind::String:
            append_json_string(out, view(node.text));
            return;
        case Kind::Array:
        case Kind::Object:
            break;
    }
    const bool object = node.kind == Kind::Object;
    if (node.first_child == NONE) {
        out += object ? "{}" : "[]";
        return;
    }
    const size_t base = members.size();
    for (uint32_t child = node.first_child; child != NONE; child = nodes_[child].next)
        members.push_back(child);
    if (object) {
        // By key, then by position; of equal keys the last one is kept.
        std::sort(members.begin() + static_cast<ptrdiff_t>(base), members.end(),
                  [&](uint32_t a, uint32_t b) {
                      const auto ka = view(nodes_[a].key), kb = view(nodes_[b].key);
                      // std::sort may reorder equal elements; indexes grow with the place in the
                      // line, so comparing them puts the last duplicate last.
                      return ka < kb || (ka == kb && a < b);
                  });
        // Skips an entry when the next has the same key: b:1, a:2, a:3 is sorted to a:2, a:3, b:1
        // and shrinks to a:3, b:1.
        size_t kept = base;
        for (size_t i = base; i < members.size(); ++i) {
            if (i + 1 < members.size() &&
                view(nodes_[members[i]].key) == view(nodes_[members[i + 1]].key)) {
                continue;
            }
            members[kept++] = members[i];
        }
        members.resize(kept);
    }
    out += object ? "{\n" : "[\n";
    for (size_t i = base; i < members.size(); ++i) {
        if (i > base)
            out += ",\n";
        out.append(indent + 2, ' ');
        if (object) {
            append_json_string(out, view(nodes_[members[i]].key));
            out += ": ";
        }
        // The call may make members reallocate, hence the loop by index; it restores the size, so
        // the loop's bound still holds.
        write_node(members[i], indent + 2, out, members);
    }
    out += '\n';
    out.append(indent, ' ');
    out += object ? '}' : ']';
    members.resize(base);
}

}  // namespace ostrany
