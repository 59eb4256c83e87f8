/*
 * Table-driven tests check how typed text becomes a read request, a write request or a poll
 * period, or is turned down with a status and a message. A data slot fills rows of input and
 * expected outcome, and the slot of the same name without the suffix runs once per row and calls
 * the parser. The parsers return a variant, which two helpers open: one compares a refusal word
 * for word, the other hands out a pointer to the accepted value. The rows also fix the order of
 * the checks, since input with several mistakes must report one particular mistake.
 */
#include "request_input.h"

#include <QtTest>

namespace {

// Builds the overlong inputs from one repeated Latin-1 character, so a row can state its length as
// a number that must reappear in the expected message.
QString text(int n, char c) {
    return QString(n, QLatin1Char(c));
}

// The value of a hexadecimal text, shortened as the log shows it.
QString shortened_hex_value(const QString& hex) {
    // The parsed number is dereferenced unchecked, so hex must be text that parse_hex accepts. The
    // digits are decimal, as in the messages: "10000" would give "65536".
    const QString digits = IntegerText::parse_hex(hex)->to_string();
    // The count is that of the whole number, not of the 20 digits kept. The suffix is added even
    // to a short number, so use this for values long enough to be cut.
    return digits.left(20) + QStringLiteral("… (%1 digits)").arg(digits.size());
}

// A one and 2000 zeros in hex is 16 to the power 2000, which has 2409 decimal digits. The expected
// messages therefore count decimal digits, not the 2001 characters typed.
const QString big_hex = "1" + text(2000, '0');

// Returns a bool instead of using QVERIFY inside, because that macro returns from the function it
// stands in and would leave the calling test running. The caller wraps the result in QVERIFY, and
// the warnings say what came instead.
template <typename Request>
bool refused_as(const ParsedInput<Request>& parsed, const QString& status, const QString& message) {
    const auto* refusal = std::get_if<InputRefusal>(&parsed);
    if (!refusal) {
        qWarning("the input was accepted");
        return false;
    }
    // Both texts must match exactly, so rewording a message in the parser means changing the rows
    // here too.
    if (refusal->status != status || refusal->message != message) {
        qWarning("refused with \"%s\" / \"%s\"", qPrintable(refusal->status),
                 qPrintable(refusal->message));
        return false;
    }
    return true;
}

// The pointer leads into the variant passed in, so the caller must keep that variant in a named
// variable for as long as it uses the result. Null means a refusal, whose message is logged first.
template <typename Request> const Request* accepted(const ParsedInput<Request>& parsed) {
    const Request* request = std::get_if<Request>(&parsed);
    if (!request)
        qWarning("refused: %s", qPrintable(std::get<InputRefusal>(parsed).message));
    return request;
}

} // namespace

// Qt Test finds the private slots through the meta-object and pairs them by name, so renaming a
// test without its _data slot leaves it without rows.
class TestRequestInput : public QObject {
    Q_OBJECT

private slots:
    // The first three columns are the typed texts, the last two the expected refusal. QFETCH looks
    // columns up by name, so these names must match the variables in the test slot.
    void read_input_is_refused_data() {
        QTest::addColumn<QString>("slave");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("count");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("message");
        // Shared by the rows whose start is not hex at all. These carry the status "Input error",
        // while a bad count or slave in a read gives "Read error".
        const QString not_hex = QStringLiteral(
            "Input error: Register Address must be a valid hexadecimal number (0-FFFF)");
        // The end address is the last register read, start + count - 1: FF84 is 65412, and 65412 +
        // 125 - 1 = 65536, one too far. The row of 30 hex digits expects a 37-digit decimal in
        // full, so numbers of that length are neither overflowed nor shortened.
        const struct {
            const char* name;
            QString slave, start, count, status, message;
        } rows[] = {
            {"FF84 + 125", "1", "FF84", "125", "Read error",
             "Read error: End address 65536 exceeds maximum (65535)"},
            {"count 126", "1", "0", "126", "Read error",
             "Read error: Read count 126 is out of range (1-125)"},
            {"count 0", "1", "0", "0", "Read error",
             "Read error: Read count 0 is out of range (1-125)"},
            {"start 10000", "1", "10000", "10", "Read error",
             "Read error: Start address 65536 is out of range (0-65535)"},
            {"start -1", "1", "-1", "10", "Read error",
             "Read error: Start address -1 is out of range (0-65535)"},
            {"30 hex digits", "1", text(30, 'F'), "10", "Read error",
             "Read error: Start address 1329227995784915872903807060280344575 is out of range "
             "(0-65535)"},
            {"huge count", "1", "0", "99999999999999999999999", "Read error",
             "Read error: Read count 99999999999999999999999 is out of range (1-125)"},
            {"empty start", "1", "", "10", "Input error", not_hex},
            {"start 0x", "1", "0x", "10", "Input error", not_hex},
            {"empty count", "1", "0", "", "Read error",
             "Read error: Read Count \"\" is not a decimal number"},
            {"empty slave", "", "0", "10", "Read error",
             "Read error: Slave Address \"\" is not a decimal number"},
            // Checked in this order: the start's text first, the ranges last.
            {"bad start before bad count", "x", "x", "x", "Input error", not_hex},
            {"bad count before bad slave", "x", "0", "x", "Read error",
             "Read error: Read Count \"x\" is not a decimal number"},
            {"bad slave before start range", "x", "10000", "10", "Read error",
             "Read error: Slave Address \"x\" is not a decimal number"},
            {"end before a slave beyond an int", "2147483648", "FF84", "125", "Read error",
             "Read error: End address 65536 exceeds maximum (65535)"},
            // Any int goes on to the link; a wider number cannot.
            {"slave just beyond an int", "2147483648", "0", "10", "Read error",
             "Read error: slave address 2147483648 is out of range (1-247)"},
            {"long count, text", "1", "0", text(10000, 'x'), "Read error",
             "Read error: Read Count \"xxxxxxxxxxxxxxxxxxxx… (10000 characters)\" is not a "
             "decimal number"},
            {"long count, number", "1", "0", "7" + text(12000, '0'), "Read error",
             "Read error: Read count 70000000000000000000… (12001 digits) is out of range "
             "(1-125)"},
            {"long start", "1", big_hex, "10", "Read error",
             "Read error: Start address " + shortened_hex_value(big_hex) +
                 " is out of range (0-65535)"},
            {"long slave, text", text(10000, 'y'), "0", "10", "Read error",
             "Read error: Slave Address \"yyyyyyyyyyyyyyyyyyyy… (10000 characters)\" is not a "
             "decimal number"},
            {"long slave, number", text(100, '9'), "0", "10", "Read error",
             "Read error: slave address 99999999999999999999… (100 digits) is out of range "
             "(1-247)"},
        };
        // The values must be streamed in the order the columns were added. All of them are
        // strings, so Qt's type check would not notice two that were swapped.
        for (const auto& row : rows)
            QTest::newRow(row.name)
                << row.slave << row.start << row.count << row.status << row.message;
    }
    void read_input_is_refused() {
        QFETCH(QString, slave);
        QFETCH(QString, start);
        QFETCH(QString, count);
        QFETCH(QString, status);
        QFETCH(QString, message);
        // The slave comes first here, whereas parse_write_input takes it last.
        QVERIFY(refused_as(parse_read_input(slave, start, count), status, message));
    }

    // Columns ending in _text are what the user types; those of the same name without the ending
    // are the numbers expected in the request.
    void read_input_makes_a_request_data() {
        QTest::addColumn<QString>("slave_text");
        QTest::addColumn<QString>("start_text");
        QTest::addColumn<QString>("count_text");
        QTest::addColumn<int>("slave");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("count");
        // "10" as a count is decimal ten, while the same text as a start is hexadecimal, as the
        // broadcast row below shows with 0x10.
        QTest::newRow("defaults") << "1"
                                  << "0"
                                  << "10" << 1 << 0 << 10;
        // The highest start that allows a full read of 125: 65411 + 125 - 1 = 65535. It also shows
        // that outer spaces, a 0x prefix and lower-case digits are accepted.
        QTest::newRow("last register") << "1"
                                       << " 0xff83 "
                                       << "125" << 1 << 0xFF83 << 125;
        // The last address can still be read alone, since 65535 + 1 - 1 stays at 65535.
        QTest::newRow("one register at FFFF") << "247"
                                              << "FFFF"
                                              << "1" << 247 << 0xFFFF << 1;
        // Slaves that no one answers at reach the link, which refuses them
        // after the request has been shown.
        QTest::newRow("broadcast") << "0"
                                   << "10"
                                   << "2" << 0 << 0x10 << 2;
        QTest::newRow("slave 248") << "248"
                                   << "0"
                                   << "10" << 248 << 0 << 10;
        QTest::newRow("slave -1") << "-1"
                                  << "0"
                                  << "10" << -1 << 0 << 10;
        // One less than the slave 2147483648 that the refusal rows turn down, so the two rows
        // together pin the limit.
        QTest::newRow("largest int") << "2147483647"
                                     << "0"
                                     << "10" << INT_MAX << 0 << 10;
    }
    void read_input_makes_a_request() {
        QFETCH(QString, slave_text);
        QFETCH(QString, start_text);
        QFETCH(QString, count_text);
        QFETCH(int, slave);
        QFETCH(int, start);
        QFETCH(int, count);
        // Kept in a variable because the request pointer below refers to its contents.
        const auto parsed = parse_read_input(slave_text, start_text, count_text);
        const ReadRequest* request = accepted(parsed);
        // Ends the test on a refusal, before the null pointer would be dereferenced.
        QVERIFY(request);
        QCOMPARE(request->slave, slave);
        QCOMPARE(request->start, start);
        QCOMPARE(request->count, count);
    }

    // The columns follow the parameter order of parse_write_input: value, address, count, slave.
    void write_input_is_refused_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("count");
        QTest::addColumn<QString>("slave");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("message");
        // A count of 2 gives "Write error"; the other rows give "Input error". The row "1,x" shows
        // that later pieces of a value list are parsed too, although a request carries just the
        // first. Register 10000 is hex, hence 65536 in its message.
        const struct {
            const char* name;
            QString value, address, count, slave, status, message;
        } rows[] = {
            {"count 2", "1", "20", "2", "1", "Write error",
             "Write error: Only single register write is supported in this mode"},
            {"address not hex", "1", "xyz", "1", "1", "Input error",
             "Input error: Write Register must be a valid hexadecimal number (0-FFFF)"},
            {"address 10000", "1", "10000", "1", "1", "Input error",
             "Input error: Write Register 65536 is out of range (0-65535)"},
            {"empty count", "1", "20", "", "1", "Input error",
             "Input error: Write Count \"\" is not a decimal number"},
            {"a bad second piece", "1,x", "20", "1", "1", "Input error",
             "Input error: Write Value \"x\" is not a decimal number"},
            {"empty value", "", "20", "1", "1", "Input error",
             "Input error: Write Value \"\" is not a decimal number"},
            {"empty slave", "1", "20", "1", "", "Input error",
             "Input error: Slave Address \"\" is not a decimal number"},
            // Checked in this order: register, count, value, slave.
            {"register before all else", "x", "x", "x", "x", "Input error",
             "Input error: Write Register must be a valid hexadecimal number (0-FFFF)"},
            {"count before value", "x", "20", "2", "x", "Write error",
             "Write error: Only single register write is supported in this mode"},
            {"value before slave", "x", "20", "1", "x", "Input error",
             "Input error: Write Value \"x\" is not a decimal number"},
            {"slave just beyond an int", "1", "20", "1", "2147483648", "Input error",
             "Input error: slave address 2147483648 is out of range (1-247)"},
            {"long register", "1", big_hex, "1", "1", "Input error",
             "Input error: Write Register " + shortened_hex_value(big_hex) +
                 " is out of range (0-65535)"},
            {"long count", "1", "0", text(1000, 'q'), "1", "Input error",
             "Input error: Write Count \"qqqqqqqqqqqqqqqqqqqq… (1000 characters)\" is not a "
             "decimal number"},
            {"long value", text(10000, 'z'), "0", "1", "1", "Input error",
             "Input error: Write Value \"zzzzzzzzzzzzzzzzzzzz… (10000 characters)\" is not a "
             "decimal number"},
            {"long second value", "1," + text(100, 'z'), "0", "1", "1", "Input error",
             "Input error: Write Value \"zzzzzzzzzzzzzzzzzzzz… (100 characters)\" is not a "
             "decimal number"},
            {"long slave, text", "1", "0", "1", text(10000, 'y'), "Input error",
             "Input error: Slave Address \"yyyyyyyyyyyyyyyyyyyy… (10000 characters)\" is not a "
             "decimal number"},
            {"long slave, number", "1", "0", "1", text(60, '1'), "Input error",
             "Input error: slave address 11111111111111111111… (60 digits) is out of range "
             "(1-247)"},
        };
        for (const auto& row : rows)
            QTest::newRow(row.name)
                << row.value << row.address << row.count << row.slave << row.status << row.message;
    }
    void write_input_is_refused() {
        QFETCH(QString, value);
        QFETCH(QString, address);
        QFETCH(QString, count);
        QFETCH(QString, slave);
        QFETCH(QString, status);
        QFETCH(QString, message);
        QVERIFY(refused_as(parse_write_input(value, address, count, slave), status, message));
    }

    // The expected value is a text column, not an int, because a request may hold a number too
    // wide for an int, such as the one of 30 digits.
    void write_input_makes_a_request_data() {
        QTest::addColumn<QString>("value_text");
        QTest::addColumn<QString>("address_text");
        QTest::addColumn<QString>("slave_text");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("slave");
        // The list yields 5, and the piece after the comma may start with a space. The address
        // "20" is hexadecimal, so 32 in decimal.
        QTest::newRow("first of a list") << "5, 7"
                                         << "20"
                                         << "1"
                                         << "5" << 0x20 << 1;
        // The highest value, register and slave together, each at the upper end of its range.
        QTest::newRow("last register") << "65535"
                                       << "0xFFFF"
                                       << "247"
                                       << "65535" << 0xFFFF << 247;
        // Values a register cannot hold, and slaves no one answers at, are
        // the link's to refuse, after the worker has shown the request.
        QTest::newRow("70000") << "70000"
                               << "20"
                               << "1"
                               << "70000" << 0x20 << 1;
        QTest::newRow("-1") << "-1"
                            << "20"
                            << "1"
                            << "-1" << 0x20 << 1;
        QTest::newRow("30 digits") << "100000000000000000000000000000"
                                   << "20"
                                   << "1"
                                   << "100000000000000000000000000000" << 0x20 << 1;
        QTest::newRow("broadcast") << "9"
                                   << "20"
                                   << "0"
                                   << "9" << 0x20 << 0;
    }
    void write_input_makes_a_request() {
        QFETCH(QString, value_text);
        QFETCH(QString, address_text);
        QFETCH(QString, slave_text);
        QFETCH(QString, value);
        QFETCH(int, address);
        QFETCH(int, slave);
        // The count is fixed at 1, as a count of 2 is refused before a request is made.
        const auto parsed =
            parse_write_input(value_text, address_text, QStringLiteral("1"), slave_text);
        const WriteRequest* request = accepted(parsed);
        QVERIFY(request);
        // Compared as text, so that wide and negative values are checked without narrowing.
        QCOMPARE(request->value.to_string(), value);
        QCOMPARE(request->address, address);
        QCOMPARE(request->slave, slave);
    }

    // The refused rows fall into two kinds: text that is no decimal number, and a number that is
    // negative or exceeds an int. The second kind repeats the number in its message.
    void poll_interval_data() {
        QTest::addColumn<QString>("interval");
        QTest::addColumn<int>("period"); // -1: refused with the message
        QTest::addColumn<QString>("message");
        const QString not_decimal = QStringLiteral(
            "Input error: Send Interval must be a decimal number of milliseconds (1-1000)");
        QTest::newRow("empty") << "" << -1 << not_decimal;
        QTest::newRow("text") << "fast" << -1 << not_decimal;
        QTest::newRow("negative")
            << "-5" << -1 << "Input error: Send Interval -5 ms cannot be used as a poll period";
        QTest::newRow("huge")
            << "99999999999" << -1
            << "Input error: Send Interval 99999999999 ms cannot be used as a poll period";
        // Fifty digits are cut to the first 20, with the full count in brackets.
        QTest::newRow("long") << text(50, '5') << -1
                              << "Input error: Send Interval 55555555555555555555… (50 "
                                 "digits) ms cannot be used as a poll period";
        // The minus sign takes one of the 20 places kept, so 19 fives follow it, yet the count of
        // 50 leaves the sign out.
        QTest::newRow("long negative")
            << "-" + text(50, '5') << -1
            << "Input error: Send Interval -5555555555555555555… (50 digits) ms cannot be used as "
               "a poll period";
        QTest::newRow("default") << "100" << 100 << "";
        QTest::newRow("spaces around") << " 1000 " << 1000 << "";
        // Zero is the lowest accepted period, so -1 remains free to mark a refusal in the period
        // column.
        QTest::newRow("zero") << "0" << 0 << "";
        QTest::newRow("largest int") << "2147483647" << INT_MAX << "";
        // INT_MAX + 1, the first value that no longer fits the period's type.
        QTest::newRow("just beyond an int")
            << "2147483648" << -1
            << "Input error: Send Interval 2147483648 ms cannot be used as a poll period";
    }
    void poll_interval() {
        QFETCH(QString, interval);
        QFETCH(int, period);
        QFETCH(QString, message);
        const auto parsed = parse_poll_interval(interval);
        // The sign of the expected period picks the check; the message column is empty and unused
        // for accepted rows.
        if (period < 0) {
            // The status is the same for all refused intervals, so it is written here and has no
            // column.
            QVERIFY(refused_as(parsed, QStringLiteral("Input error"), message));
        } else {
            const int* accepted_period = accepted(parsed);
            // Tests the pointer, not the number, so an accepted period of 0 passes.
            QVERIFY(accepted_period);
            QCOMPARE(*accepted_period, period);
        }
    }
};

// Supplies a main without an application object, which these tests of plain functions do not need.
// The moc output is included after it because the class is defined in this source file and not in
// a header.
QTEST_APPLESS_MAIN(TestRequestInput)
#include "test_request_input.moc"
