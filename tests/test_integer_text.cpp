/*
 * Tests the integer parsing and log-shortening functions through Qt Test, which calls each slot
 * once for every row built by the slot of the same name ending in _data. The rows carry text in
 * and the expected result out, so a new case usually needs only a new row. Parsed values are
 * compared as decimal text where they may exceed 64 bits. The slots share no state and can run in
 * any order.
 */
#include "integer_text.h"

#include <QtTest>

class TestIntegerText : public QObject {
    Q_OBJECT

private slots:
    // Blanks around the number are dropped, and a sign comes before the optional 0x: "+0x10" gives
    // 16 while "0x-1" is refused. The value column of an invalid row is left empty because it is
    // not compared.
    void parses_operator_numbers_data() {
        QTest::addColumn<bool>("hex");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("value");

        const struct {
            bool hex;
            const char* text;
            bool valid;
            const char* value;
        } cases[] = {
            {true, "FF", true, "255"},
            {true, "ff", true, "255"},
            {true, "0xff", true, "255"},
            {true, "0XFF", true, "255"},
            {true, "  00FF\t", true, "255"},
            {true, "-1", true, "-1"},
            {true, "+0x10", true, "16"},
            {true, "-0", true, "0"},
            {true, "FF83", true, "65411"},
            {true, "10000", true, "65536"},
            {true, "FFFFFFFFFFFFFFFF", true, "18446744073709551615"},
            {true, "123456789012345678901234567890", true, "94522879687365475552814062743484560"},
            {true, "", false, ""},
            {true, "   ", false, ""},
            {true, "0x", false, ""},
            {true, "-", false, ""},
            {true, "F F", false, ""},
            {true, "1_0", false, ""},
            {true, "0x-1", false, ""},
            {true, "G", false, ""},
            {true, "１", false, ""}, // a full-width digit is not an ASCII digit
            {false, "10", true, "10"},
            {false, " +125 ", true, "125"},
            {false, "-1", true, "-1"},
            {false, "007", true, "7"},
            {false, "999999999999999999999999999999", true, "999999999999999999999999999999"},
            {false, "", false, ""},
            {false, "0x10", false, ""},
            {false, "1e3", false, ""},
            {false, "1.0", false, ""},
            {false, "٣", false, ""}, // an Arabic-Indic digit
        };
        // The text is decoded as UTF-8 because two rows hold digits outside ASCII; the expected
        // values are plain ASCII.
        for (const auto& c : cases)
            QTest::addRow("%s %s", c.hex ? "hex" : "dec", c.text)
                << c.hex << QString::fromUtf8(c.text) << c.valid << QString::fromLatin1(c.value);
    }
    void parses_operator_numbers() {
        QFETCH(bool, hex);
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QString, value);
        const auto parsed = hex ? IntegerText::parse_hex(text) : IntegerText::parse_decimal(text);
        // The explicit bool matches the column's type, as QCOMPARE wants both sides alike. A
        // refused text has no value to read, hence the test before the next comparison.
        QCOMPARE(bool(parsed), valid);
        if (parsed)
            QCOMPARE(parsed->to_string(), value);
    }

    void huge_numbers_never_wrap_into_range() {
        // A 1 and forty hex zeros is 16^40, or 2^160, far beyond any 64-bit type.
        const auto huge =
            IntegerText::parse_hex(QStringLiteral("1") + QString(40, QLatin1Char('0')));
        // QVERIFY leaves the slot on failure, so the dereferences below run only when there is a
        // value.
        QVERIFY(huge);
        QVERIFY(!huge->to_int64());
        QVERIFY(!huge->in_range(0, 65535));
        // 2^64 + 5 would be 5 if it wrapped.
        const auto wrapped = IntegerText::parse_decimal(QStringLiteral("18446744073709551621"));
        QVERIFY(wrapped && !wrapped->in_range(0, 65535));
        QCOMPARE(IntegerText::parse_decimal(QStringLiteral("9223372036854775807"))->to_int64(),
                 std::optional<qint64>(INT64_MAX));
        QCOMPARE(IntegerText::parse_decimal(QStringLiteral("-9223372036854775808"))->to_int64(),
                 std::optional<qint64>(INT64_MIN));
        // 2^63 is one more than INT64_MAX: it parses, but has no 64-bit signed form.
        QVERIFY(!IntegerText::parse_decimal(QStringLiteral("9223372036854775808"))->to_int64());
    }

    void low16_is_twos_complement_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("low16");
        // 70000 - 65536 = 4464, which is 1170H.
        QTest::newRow("70000") << "70000" << 0x1170;
        QTest::newRow("-1") << "-1" << 0xFFFF;
        QTest::newRow("-65536") << "-65536" << 0;
        QTest::newRow("65535") << "65535" << 0xFFFF;
        // 10^20 = 2^20 * 5^20 is a multiple of 65536.
        QTest::newRow("10^20") << "100000000000000000000" << 0;
        // One below a multiple of 65536, so the low bits are those of -1.
        QTest::newRow("-(10^20 + 1)") << "-100000000000000000001" << 0xFFFF;
    }
    void low16_is_twos_complement() {
        QFETCH(QString, text);
        QFETCH(int, low16);
        // The result is dereferenced unchecked, so each row's text must be a valid decimal number.
        QCOMPARE(int(IntegerText::parse_decimal(text)->low16()), low16);
    }
    // Up to 40 characters come back unchanged; longer input keeps its first 20, then an ellipsis
    // and the full length.
    void long_input_is_echoed_shortened_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("echo");
        const QString thirty_seven = QStringLiteral("1329227995784915872903807060280344575");
        const QString forty(40, QLatin1Char('x'));
        // One character in four UTF-8 bytes, but two UTF-16 units in a QString.
        const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("short") << "65536"
                               << "65536";
        QTest::newRow("37 digits") << thirty_seven << thirty_seven;
        QTest::newRow("40 characters") << forty << forty;
        QTest::newRow("41 digits") << "1" + QString(40, QLatin1Char('0'))
                                   << QStringLiteral("10000000000000000000… (41 digits)");
        QTest::newRow("12041 digits") << "1" + QString(12040, QLatin1Char('2'))
                                      << QStringLiteral("12222222222222222222… (12041 digits)");
        // The minus sign takes one of the 20 places kept but is not counted as a digit.
        QTest::newRow("negative") << "-" + QString(100, QLatin1Char('9'))
                                  << QStringLiteral("-9999999999999999999… (100 digits)");
        QTest::newRow("10000 characters")
            << QString(10000, QLatin1Char('x'))
            << QStringLiteral("xxxxxxxxxxxxxxxxxxxx… (10000 characters)");
        // A single letter among the digits turns the count into characters: 50 + 1 = 51.
        QTest::newRow("digits, then a letter")
            << QString(50, QLatin1Char('1')) + "x"
            << QStringLiteral("11111111111111111111… (51 characters)");
        // A cut after 20 units would split the first pair, so only the 19 letters stay. The length
        // counts a pair once: 19 + 30 = 49, though the string holds 79 units.
        QTest::newRow("pair at the cut") << QString(19, QLatin1Char('a')) + smile.repeated(30)
                                         << QStringLiteral("aaaaaaaaaaaaaaaaaaa… (49 characters)");
    }
    void long_input_is_echoed_shortened() {
        QFETCH(QString, input);
        QFETCH(QString, echo);
        QCOMPARE(input_for_log(input), echo);
    }
};

// No application object is created, so a test added here cannot rely on an event loop.
QTEST_APPLESS_MAIN(TestIntegerText)
#include "test_integer_text.moc"
