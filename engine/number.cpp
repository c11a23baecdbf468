#include "engine/number.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "engine/text.h"

namespace ostrany {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal exponent of the leading significant digit, to tell overflow from underflow.
double out_of_range_value(std::string_view digits, bool negative) {
    bool seen_point = false, found = false;
    long int_digits = 0, zeros = 0;  // digits before the point; zeros before the first non-zero
    size_t i = 0;
    for (; i < digits.size() && digits[i] != 'e' && digits[i] != 'E'; ++i) {
        const char c = digits[i];
        if (c == '.') {
            seen_point = true;
            continue;
        }
        if (!seen_point)
            ++int_digits;
        if (!found) {
            if (c == '0') {
                ++zeros;
            } else {
                found = true;
            }
        }
    }
    const long lead = int_digits - zeros - 1;  // decimal exponent of the first non-zero digit
    long exponent = 0;
    if (i < digits.size()) {
        std::string_view e = digits.substr(i + 1);
        if (!e.empty() && e[0] == '+')
            e.remove_prefix(1);
        // Saturate: only the sign of the magnitude matters here.
        bool neg = !e.empty() && e[0] == '-';
        if (neg)
            e.remove_prefix(1);
        for (char c : e) {
            exponent = std::min<long>(exponent * 10 + (c - '0'), 1'000'000'000L);
        }
        if (neg)
            exponent = -exponent;
    }
    const bool overflow = found && lead + exponent > 0;
    const double magnitude = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

// The text trimmed and split into its sign and body when it follows the number rule.
struct NumberText {
    std::string_view text;  // trimmed
    std::string_view body;  // without its sign
    bool negative = false;
    bool special = false;  // inf, infinity or nan
};

std::optional<NumberText> number_text(std::string_view text) {
    NumberText number;
    number.text = trim_unicode_white_space(text);
    if (number.text.empty())
        return std::nullopt;
    std::string_view body = number.text;
    if (body[0] == '+' || body[0] == '-') {
        number.negative = body[0] == '-';
        body.remove_prefix(1);
    }
    number.body = body;
    const bool special_length = body.size() == 3 || body.size() == 8;  // inf, nan, infinity
    if (special_length && (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity") ||
                           ascii_iequals(body, "nan"))) {
        number.special = true;
        return number;
    }

    size_t i = 0, digits = 0;
    bool point = false;
    for (; i < body.size(); ++i) {
        if (is_digit(body[i])) {
            ++digits;
        } else if (body[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0)
        return std::nullopt;
    if (i < body.size()) {
        if (body[i] != 'e' && body[i] != 'E')
            return std::nullopt;
        size_t j = i + 1;
        if (j < body.size() && (body[j] == '+' || body[j] == '-'))
            ++j;
        if (j >= body.size())
            return std::nullopt;
        for (; j < body.size(); ++j) {
            if (!is_digit(body[j]))
                return std::nullopt;
        }
    }
    return number;
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
    const auto number = number_text(text);
    if (!number)
        return std::nullopt;
    if (number->special) {
        if (ascii_iequals(number->body, "nan"))
            return std::numeric_limits<double>::quiet_NaN();
        return number->negative ? -std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::infinity();
    }
    // The grammar is checked; from_chars gives the nearest double (it takes no '+').
    double value = 0;
    const std::string_view digits_text = number->text[0] == '+' ? number->body : number->text;
    const auto result =
        std::from_chars(digits_text.data(), digits_text.data() + digits_text.size(), value);
    if (result.ec == std::errc::result_out_of_range)
        return out_of_range_value(number->body, number->negative);
    return value;
}

bool is_number(std::string_view text) {
    return number_text(text).has_value();
}

}  // namespace ostrany
