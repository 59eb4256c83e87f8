#include "line_timing.h"
#include "uart_model.h"

#include <QtTest>

using namespace line_timing;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(SerialSettings)

namespace {

SerialSettings line(int baudrate, int bytesize, char parity, int stopbits) {
    SerialSettings s;
    s.baudrate = baudrate;
    s.bytesize = bytesize;
    s.parity = parity;
    s.stopbits = stopbits;
    return s;
}

QString text_of(const SerialSettings& s) {
    return QStringLiteral("%1 %2%3%4")
        .arg(s.baudrate)
        .arg(s.bytesize)
        .arg(QChar(s.parity))
        .arg(s.stopbits);
}

} // namespace

// The times by which the link judges a line must keep their order at every
// speed and framing the window offers: an echo must fall inside the echo
// window and the fastest reply outside it, and no wait for silence may give
// up within a frame.
class TestLineTiming : public QObject {
    Q_OBJECT

private slots:
    void known_times_data() {
        QTest::addColumn<SerialSettings>("s");
        QTest::addColumn<qint64>("silence_us");
        QTest::addColumn<qint64>("longest_frame_us");
        // 3.5 characters of 10 bits at 9600 baud; of 11 bits at 19200.
        QTest::newRow("9600 8N1") << line(9600, 8, 'N', 1) << qint64(3645) << qint64(266666);
        QTest::newRow("19200 8N2") << line(19200, 8, 'N', 2) << qint64(2005) << qint64(146666);
        // Above 19200 the silence is fixed.
        QTest::newRow("115200 8E1") << line(115200, 8, 'E', 1) << qint64(1750) << qint64(24444);
        // 256 characters of 11 bits at 1200 baud: longer than a 2 s time-out.
        QTest::newRow("1200 8N2") << line(1200, 8, 'N', 2) << qint64(32083) << qint64(2346666);
    }
    void known_times() {
        QFETCH(SerialSettings, s);
        QFETCH(qint64, silence_us);
        QFETCH(qint64, longest_frame_us);
        QCOMPARE(qint64(silent_interval(s).count()), silence_us);
        QCOMPARE(qint64(longest_frame_time(s).count()), longest_frame_us);
    }

    void the_times_keep_their_order_at_every_speed_data() {
        QTest::addColumn<SerialSettings>("s");
        for (const int baudrate : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200})
            for (const auto& f : {line(0, 8, 'N', 2), line(0, 8, 'N', 1), line(0, 8, 'E', 1),
                                  line(0, 8, 'O', 2), line(0, 7, 'E', 1), line(0, 7, 'N', 1)}) {
                SerialSettings s = f;
                s.baudrate = baudrate;
                QTest::newRow(qPrintable(text_of(s))) << s;
            }
    }
    void the_times_keep_their_order_at_every_speed() {
        QFETCH(SerialSettings, s);
        constexpr std::size_t write = 8;
        // A transmitter's echo of a write is back once the request has
        // crossed; the slave's reply, no sooner than request and reply have.
        QVERIFY(request_crossing_time(s, write) < write_echo_window(s));
        QVERIFY(write_echo_window(s) < request_crossing_time(s, 2 * write));
        // The silence that ends a frame is longer than the pause between two
        // characters of one frame, which a UART leaves at most a stop bit
        // long.
        QVERIFY(silent_interval(s) > character_tail(s));
        // Settling after a failure outlasts a USB adapter's batches and the
        // silence of a frame several times over.
        QVERIFY(settle_interval(s) >= 50ms);
        QVERIFY(settle_interval(s) >= 4 * silent_interval(s));
        // Nothing shorter than the longest frame may pass for a busy line.
        QVERIFY(longest_frame_time(s) >= request_crossing_time(s, 256));
    }

    // A line with wire timing is learnt to have none only from an answer in
    // sooner than any wire could carry it. The soonest is a slave that sets
    // to work the moment its UART hands over the request's last byte, in the
    // middle of its first stop bit, and whose answer the master's UART hands
    // over as early: both receptions end before their characters do.
    void a_prompt_slave_on_a_real_wire_is_never_taken_for_no_wire_timing_data() {
        the_times_keep_their_order_at_every_speed_data();
    }
    void a_prompt_slave_on_a_real_wire_is_never_taken_for_no_wire_timing() {
        QFETCH(SerialSettings, s);
        UartFormat format;
        format.baudrate = s.baudrate;
        format.data_bits = s.bytesize;
        format.parity = s.parity;
        format.stop_bits = s.stopbits;
        const auto received = [&](std::size_t bytes) {
            const UartReception reception =
                receive_as(std::vector<std::uint8_t>(bytes, 0x5A), format, format);
            return std::chrono::duration_cast<std::chrono::microseconds>(
                reception.completed_at.back());
        };
        constexpr std::size_t request = 8;
        for (const std::size_t answer : {std::size_t(5), std::size_t(29), std::size_t(255)}) {
            const auto soonest = received(request) + received(answer);
            QVERIFY2(exchange_crossing_time(s, request, answer) <= soonest,
                     qPrintable(QStringLiteral("%1 bytes back: bound %2 us, a wire %3 us")
                                    .arg(answer)
                                    .arg(exchange_crossing_time(s, request, answer).count())
                                    .arg(soonest.count())));
        }
        // A transmitter's echo, one way only.
        QVERIFY(request_crossing_time(s, request) <= received(request));
    }
};

QTEST_GUILESS_MAIN(TestLineTiming)
#include "test_line_timing.moc"
