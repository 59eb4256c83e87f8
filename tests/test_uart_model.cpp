#include "uart_model.h"

#include <QtTest>

using Bytes = std::vector<std::uint8_t>;

Q_DECLARE_METATYPE(UartFormat)
Q_DECLARE_METATYPE(Bytes)

namespace {

UartFormat format(int baudrate, int data_bits, char parity, int stop_bits) {
    UartFormat f;
    f.baudrate = baudrate;
    f.data_bits = data_bits;
    f.parity = parity;
    f.stop_bits = stop_bits;
    return f;
}

} // namespace

// What a UART receives when the sender's settings match its own or not. The
// garbled cases are worked out by hand from the bit patterns on the line.
class TestUartModel : public QObject {
    Q_OBJECT

private slots:
    void character_times_data() {
        QTest::addColumn<UartFormat>("f");
        QTest::addColumn<int>("bits");
        QTest::addColumn<qint64>("ns");
        QTest::newRow("19200 8N2") << format(19200, 8, 'N', 2) << 11 << qint64(572916);
        QTest::newRow("9600 8E1") << format(9600, 8, 'E', 1) << 11 << qint64(1145833);
        QTest::newRow("1200 7O1") << format(1200, 7, 'O', 1) << 10 << qint64(8333333);
        QTest::newRow("115200 8N1") << format(115200, 8, 'N', 1) << 10 << qint64(86805);
    }
    void character_times() {
        QFETCH(UartFormat, f);
        QFETCH(int, bits);
        QFETCH(qint64, ns);
        QCOMPARE(bits_per_character(f), bits);
        QCOMPARE(qint64(character_time(f).count()), ns);
    }

    void matching_settings_pass_every_byte() {
        Bytes all;
        for (int b = 0; b < 256; ++b)
            all.push_back(std::uint8_t(b));
        for (const UartFormat& f : {format(19200, 8, 'N', 2), format(9600, 8, 'E', 1),
                                    format(1200, 8, 'O', 1), format(115200, 8, 'N', 1)}) {
            const UartReception got = receive_as(all, f, f);
            QCOMPARE(got.bytes, all);
            QCOMPARE(got.framing_errors, 0);
            QCOMPARE(got.parity_errors, 0);
            // Each byte is handed over in the middle of its first stop bit.
            const int bits = bits_per_character(f);
            const int first_stop = bits - f.stop_bits;
            QCOMPARE(got.completed_at.back().count(),
                     qint64(std::llround((255.0 * bits + first_stop + 0.5) * 1e9 / f.baudrate)));
        }
        // Seven data bits carry the low seven bits.
        const UartFormat seven = format(9600, 7, 'E', 1);
        QCOMPARE(receive_as({0x41, 0x7F, 0x00}, seven, seven).bytes, (Bytes{0x41, 0x7F, 0x00}));
    }

    void mismatched_settings_garble_data() {
        QTest::addColumn<Bytes>("sent");
        QTest::addColumn<UartFormat>("sender");
        QTest::addColumn<UartFormat>("receiver");
        QTest::addColumn<Bytes>("received");
        QTest::addColumn<int>("framing_errors");
        QTest::addColumn<int>("parity_errors");
        const UartFormat n1_9600 = format(9600, 8, 'N', 1);
        const UartFormat n1_19200 = format(19200, 8, 'N', 1);
        // At twice the speed, a zero byte is low for 18 receiver bits: the
        // stop bit reads low.
        QTest::newRow("0x00, receiver twice as fast")
            << Bytes{0x00} << n1_9600 << n1_19200 << Bytes{0x00} << 1 << 0;
        // The start bit covers the receiver's first two bits: bit 0 reads low.
        QTest::newRow("0xFF, receiver twice as fast")
            << Bytes{0xFF} << n1_9600 << n1_19200 << Bytes{0xFE} << 0 << 0;
        // Half as fast: every data sample falls past the short start bit.
        QTest::newRow("0xFF, receiver half as fast")
            << Bytes{0xFF} << n1_19200 << n1_9600 << Bytes{0xFF} << 0 << 0;
        // 0x01 with even parity sends a parity bit of 1, read as the stop bit.
        QTest::newRow("8E1 read as 8N1")
            << Bytes{0x01} << format(9600, 8, 'E', 1) << n1_9600 << Bytes{0x01} << 0 << 0;
        QTest::newRow("8E1 read as 8O1") << Bytes{0x01} << format(9600, 8, 'E', 1)
                                         << format(9600, 8, 'O', 1) << Bytes{0x00} << 0 << 1;
        // 0x00 with even parity sends a parity bit of 0, where 8N1 wants a stop bit.
        QTest::newRow("8E1 zero read as 8N1")
            << Bytes{0x00} << format(9600, 8, 'E', 1) << n1_9600 << Bytes{0x00} << 1 << 0;
        // Eight data bits read as seven: the eighth is taken for the stop bit.
        QTest::newRow("bit 7 clear, read as 7 bits")
            << Bytes{0x41} << n1_9600 << format(9600, 7, 'N', 1) << Bytes{0x00} << 1 << 0;
        QTest::newRow("bit 7 set, read as 7 bits")
            << Bytes{0xC1} << n1_9600 << format(9600, 7, 'N', 1) << Bytes{0x41} << 0 << 0;
        // Only the first stop bit is checked: one or two make no difference.
        QTest::newRow("8N2 read as 8N1") << Bytes{0x12, 0x34} << format(9600, 8, 'N', 2) << n1_9600
                                         << Bytes{0x12, 0x34} << 0 << 0;
        QTest::newRow("8N1 read as 8N2") << Bytes{0x12, 0x34} << n1_9600 << format(9600, 8, 'N', 2)
                                         << Bytes{0x12, 0x34} << 0 << 0;
    }
    void mismatched_settings_garble() {
        QFETCH(Bytes, sent);
        QFETCH(UartFormat, sender);
        QFETCH(UartFormat, receiver);
        QFETCH(Bytes, received);
        QFETCH(int, framing_errors);
        QFETCH(int, parity_errors);
        const UartReception got = receive_as(sent, sender, receiver);
        QCOMPARE(got.bytes, received);
        QCOMPARE(got.framing_errors, framing_errors);
        QCOMPARE(got.parity_errors, parity_errors);
        QCOMPARE(got.completed_at.size(), got.bytes.size());
    }

    // A request sent at another baud rate never arrives as itself.
    void a_frame_at_another_speed_is_not_itself() {
        const Bytes request{0x01, 0x03, 0x00, 0x00, 0x00, 0x0a, 0xc5, 0xcd};
        for (const int baudrate : {1200, 2400, 4800, 9600, 38400, 57600, 115200}) {
            const UartReception got =
                receive_as(request, format(19200, 8, 'N', 2), format(baudrate, 8, 'N', 2));
            QVERIFY2(got.bytes != request, qPrintable(QString::number(baudrate)));
        }
    }
};

QTEST_GUILESS_MAIN(TestUartModel)
#include "test_uart_model.moc"
