// Operator numbers: whatever text a field holds, parsing never crashes, and
// every text it accepts has the value the parsing rules give, worked out here
// a second way.

#include "integer_text.h"

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void fail(const char* what, const QString& text) {
    std::fprintf(stderr, "%s: \"%s\"\n", what, text.toUtf8().constData());
    std::abort();
}

// Decimal digits of the magnitude, most significant first, by schoolbook
// multiplication one decimal digit at a time.
void times_add(std::string& digits, int factor, int add) {
    int carry = add;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        const int v = (*it - '0') * factor + carry;
        *it = char('0' + v % 10);
        carry = v / 10;
    }
    while (carry) {
        digits.insert(digits.begin(), char('0' + carry % 10));
        carry /= 10;
    }
}

// The reference: the rules written out directly. Returns false when rejected.
bool reference(const QString& text, bool hex, std::string& value, bool& negative) {
    int begin = 0, end = text.size();
    while (begin < end && text.at(begin).isSpace())
        ++begin;
    while (end > begin && text.at(end - 1).isSpace())
        --end;
    negative = false;
    if (begin < end && (text.at(begin) == QLatin1Char('+') || text.at(begin) == QLatin1Char('-'))) {
        negative = text.at(begin) == QLatin1Char('-');
        ++begin;
    }
    if (hex && end - begin >= 2 && text.at(begin) == QLatin1Char('0') &&
        (text.at(begin + 1) == QLatin1Char('x') || text.at(begin + 1) == QLatin1Char('X')))
        begin += 2;
    if (begin >= end)
        return false;
    value = "0";
    for (int i = begin; i < end; ++i) {
        const char16_t c = text.at(i).unicode();
        int digit = -1;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (hex && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (hex && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        if (digit < 0)
            return false;
        times_add(value, hex ? 16 : 10, digit);
    }
    const auto first = value.find_first_not_of('0');
    value = first == std::string::npos ? "0" : value.substr(first);
    if (value == "0")
        negative = false;
    return true;
}

void check(const QString& text, bool hex) {
    const auto parsed = hex ? IntegerText::parse_hex(text) : IntegerText::parse_decimal(text);
    std::string value;
    bool negative = false;
    const bool accepted = reference(text, hex, value, negative);
    if (bool(parsed) != accepted)
        fail(accepted ? "rejected a valid number" : "accepted an invalid number", text);
    if (!parsed)
        return;
    const QString expected = QString::fromLatin1(((negative ? "-" : "") + value).c_str());
    if (parsed->to_string() != expected)
        fail("wrong value", text);
    // The low 16 bits, from the decimal digits the reference found.
    std::uint32_t low = 0;
    for (const char c : value)
        low = (low * 10 + std::uint32_t(c - '0')) % 65536;
    if (negative)
        low = (65536 - low) % 65536;
    if (parsed->low16() != low)
        fail("wrong low 16 bits", text);
    // A value that fits 64 bits says so, and ranges agree with it.
    if (const auto v = parsed->to_int64()) {
        if (QString::number(*v) != expected)
            fail("wrong 64-bit value", text);
        if (parsed->in_range(0, 65535) != (*v >= 0 && *v <= 65535))
            fail("wrong range check", text);
    } else {
        if (value.size() < 19)
            fail("a small value does not fit 64 bits", text);
        if (parsed->in_range(INT64_MIN, INT64_MAX))
            fail("a huge value is in range", text);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 512)
        return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    check(text, true);
    check(text, false);
    return 0;
}
