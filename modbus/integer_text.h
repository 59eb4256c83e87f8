#pragma once

#include <QString>

#include <optional>
#include <string>

// An integer typed by the operator, kept exactly however many digits it has.
// Range checks and messages work on the true value, so "10000" in hex is
// 65536 and a 30-digit text is reported as the 30-digit number it is,
// never as whatever it would wrap around to.
class IntegerText {
public:
    IntegerText() = default;

    // White space around, an optional sign, an optional 0x/0X prefix, then
    // one or more ASCII hexadecimal digits in either case.
    static std::optional<IntegerText> parse_hex(const QString& text);
    // White space around, an optional sign, then one or more ASCII digits.
    static std::optional<IntegerText> parse_decimal(const QString& text);
    static IntegerText from_int64(qint64 value);

    // The exact decimal value, with a minus sign when negative.
    QString to_string() const;
    // The value when it fits in 64 bits.
    std::optional<qint64> to_int64() const;
    bool in_range(qint64 low, qint64 high) const;
    // The low 16 bits of the value in two's complement, as a frame byte pair
    // carries it.
    quint16 low16() const;

    bool operator==(const IntegerText& other) const {
        return negative_ == other.negative_ && magnitude_ == other.magnitude_;
    }

private:
    bool negative_ = false;
    std::string magnitude_ = "0"; // decimal digits, no leading zeros
};

// Operator input as a message repeats it: whole when short, else its start
// and its length ("12345678901234567890… (12041 digits)"), so that a pasted
// page of digits cannot make one log line thousands of characters long.
QString input_for_log(const QString& text);
