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

}  // namespace

std::optional<double> parse_number(std::string_view text) {
    text = trim_unicode_white_space(text);
    if (text.empty())
        return std::nullopt;
    bool negative = false;
    std::string_view body = text;
    if (body[0] == '+' || body[0] == '-') {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    if (ascii_iequals(body, "nan"))
        return std::numeric_limits<double>::quiet_NaN();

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
    // The grammar is checked; from_chars gives the nearest double (it takes no '+').
    double value = 0;
    const std::string_view digits_text = text[0] == '+' ? body : text;
    const auto result =
        std::from_chars(digits_text.data(), digits_text.data() + digits_text.size(), value);
    if (result.ec == std::errc::result_out_of_range)
        return out_of_range_value(body, negative);
    return value;
}

}  // namespace ostrany
