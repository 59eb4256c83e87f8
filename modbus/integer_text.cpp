/*
 * Parses signed decimal or hexadecimal text of any length into a sign and a string of decimal
 * digits, then gives it back as text, as a 64-bit integer if it fits, or as its low 16 bits. Both
 * parsers and the 64-bit factory leave the digits without leading zeros and zero without a minus
 * sign, and the size check in the 64-bit conversion relies on that. A separate helper shortens
 * long input for the log.
 */
#include "integer_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace {

// Strips surrounding white space and an optional sign; returns the body.
bool split_sign(const QString& text, bool& negative, QString& body) {
    // Only the outer white space goes: a space after the sign, or a second sign, stays in the body
    // and fails the callers' digit checks.
    body = text.trimmed();
    negative = false;
    if (body.startsWith(QLatin1Char('+')) || body.startsWith(QLatin1Char('-'))) {
        negative = body.at(0) == QLatin1Char('-');
        body.remove(0, 1);
    }
    return !body.isEmpty();
}

int hex_digit(QChar c) {
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

std::string strip_leading_zeros(std::string digits) {
    const auto first = digits.find_first_not_of('0');
    // All zeros, such as "000", keep one digit, so the magnitude is never empty.
    if (first == std::string::npos)
        return "0";
    return digits.substr(first);
}

} // namespace

std::optional<IntegerText> IntegerText::parse_hex(const QString& text) {
    bool negative = false;
    QString body;
    if (!split_sign(text, negative, body))
        return std::nullopt;
    // The prefix is looked for after the sign, so "-0x1F" gives -31; a bare "0x" leaves nothing
    // and is refused below.
    if (body.startsWith(QLatin1String("0x")) || body.startsWith(QLatin1String("0X")))
        body.remove(0, 2);
    if (body.isEmpty())
        return std::nullopt;

    // Little-endian limbs of base 10^9: the value grows by one hex digit at a
    // time, and the decimal text falls out of the limbs at the end.
    constexpr std::uint32_t base = 1000000000u;
    std::vector<std::uint32_t> limbs{0};
    for (const QChar c : body) {
        const int digit = hex_digit(c);
        if (digit < 0)
            return std::nullopt;
        std::uint64_t carry = static_cast<std::uint64_t>(digit);
        for (auto& limb : limbs) {
            // A limb is at most 999999999 and the carry at most 15, so the new carry is again at
            // most 15 and one extra limb can hold it. For 3B9ACA00, the last digit takes 62500000
            // to 1000000000: the limb becomes 0 and a new limb 1 is added.
            const std::uint64_t v = static_cast<std::uint64_t>(limb) * 16u + carry;
            limb = static_cast<std::uint32_t>(v % base);
            carry = v / base;
        }
        if (carry)
            limbs.push_back(static_cast<std::uint32_t>(carry));
    }
    std::string digits = std::to_string(limbs.back());
    // Limbs below the top one are padded to nine digits, or their inner zeros would be lost: limbs
    // {0, 1} must read 1000000000, not 10.
    for (auto it = limbs.rbegin() + 1; it != limbs.rend(); ++it) {
        std::string part = std::to_string(*it);
        digits += std::string(9 - part.size(), '0') + part;
    }

    IntegerText result;
    result.magnitude_ = strip_leading_zeros(std::move(digits));
    result.negative_ = negative && result.magnitude_ != "0";
    return result;
}

std::optional<IntegerText> IntegerText::parse_decimal(const QString& text) {
    bool negative = false;
    QString body;
    if (!split_sign(text, negative, body))
        return std::nullopt;
    std::string digits;
    digits.reserve(static_cast<size_t>(body.size()));
    for (const QChar c : body) {
        const ushort u = c.unicode();
        if (u < '0' || u > '9')
            return std::nullopt;
        digits.push_back(static_cast<char>(u));
    }
    IntegerText result;
    result.magnitude_ = strip_leading_zeros(std::move(digits));
    result.negative_ = negative && result.magnitude_ != "0";
    return result;
}

IntegerText IntegerText::from_int64(qint64 value) {
    IntegerText result;
    result.negative_ = value < 0;
    // Through unsigned arithmetic so that the most negative value has a magnitude.
    const auto magnitude =
        result.negative_ ? 0 - static_cast<quint64>(value) : static_cast<quint64>(value);
    result.magnitude_ = std::to_string(magnitude);
    return result;
}

QString IntegerText::to_string() const {
    const QString digits = QString::fromLatin1(magnitude_.data(), int(magnitude_.size()));
    return negative_ ? QLatin1Char('-') + digits : digits;
}

std::optional<qint64> IntegerText::to_int64() const {
    // The sign is not counted. A 64-bit value has at most 19 digits, so this only spares hopeless
    // lengths; from_chars reports those of 19 or 20 digits that overflow.
    if (magnitude_.size() > 20)
        return std::nullopt;
    const std::string text = (negative_ ? "-" : "") + magnitude_;
    qint64 value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Both bounds are included, and a value too large for 64 bits is simply out of range.
bool IntegerText::in_range(qint64 low, qint64 high) const {
    const auto value = to_int64();
    return value && *value >= low && *value <= high;
}

// Reducing at each digit keeps the sum within 32 bits however long the number is: 70000 gives
// 4464. A negative value gives its two's complement bits, -1 becoming 65535; the second modulo
// keeps -65536 at 0 rather than 65536.
quint16 IntegerText::low16() const {
    std::uint32_t rest = 0;
    for (const char c : magnitude_)
        rest = (rest * 10u + static_cast<std::uint32_t>(c - '0')) % 65536u;
    if (negative_)
        rest = (65536u - rest) % 65536u;
    return static_cast<quint16>(rest);
}

QString input_for_log(const QString& text) {
    // Wide enough for any value a field takes, and for the 37 digits of 30
    // hexadecimal ones.
    constexpr int whole_up_to = 40;
    constexpr int kept = 20;
    if (text.size() <= whole_up_to)
        return text;
    const auto is_digit = [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); };
    // The sign is left out of a digit count but included in a character count.
    const int sign = text.at(0) == QLatin1Char('-') || text.at(0) == QLatin1Char('+') ? 1 : 0;
    const bool number = std::all_of(text.begin() + sign, text.end(), is_digit);
    qint64 length = text.size() - sign;
    if (!number) {
        // Characters as the operator sees them: a surrogate pair is one.
        length = text.size();
        for (int i = 1; i < text.size(); ++i)
            length -= text.at(i).isLowSurrogate() && text.at(i - 1).isHighSurrogate();
    }
    // Never end the kept part with half of a pair.
    const int cut = text.at(kept - 1).isHighSurrogate() ? kept - 1 : kept;
    return text.left(cut) + QChar(0x2026) +
           (number ? QStringLiteral(" (%1 digits)") : QStringLiteral(" (%1 characters)"))
               .arg(length);
}
