#include "scripted_line.h"
#include "sim_fixture.h"

#include "modbus_link.h"

#include <QtTest>

#include <future>

using namespace std::chrono_literals;
using Bytes = ScriptedLine::Bytes;

namespace {

// The time one character takes on the wire: start bit, 8 data bits, no
// parity, 2 stop bits.
std::chrono::microseconds character_time(int baudrate) {
    return std::chrono::microseconds(11 * 1000000LL / baudrate);
}

} // namespace

class TestSlowLines : public QObject {
    Q_OBJECT

    // A runtime directory of its own for every test, where its line gets
    // its COM name.
    std::unique_ptr<SimFixture> fixture;

private slots:
    void init() { fixture = std::make_unique<SimFixture>(); }
    void cleanup() { fixture.reset(); }

    // An answer that begins within the time-out and then arrives at the
    // line's own speed, without a pause, is the answer to the request: a long
    // frame at a low baud rate may well take longer to arrive than the
    // time-out itself.
    void an_answer_begun_in_time_is_read_whole_at_line_speed_data() {
        QTest::addColumn<int>("baudrate");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("delay_ms");   // before the first byte
        QTest::addColumn<int>("timeout_ms"); // the link's response time-out
        QTest::newRow("9600 baud, 125 registers, begun 1.8 s into a 2 s time-out")
            << 9600 << 125 << 1800 << 2000;
        QTest::newRow("1200 baud, 125 registers, begun 1.8 s into a 2 s time-out")
            << 1200 << 125 << 1800 << 2000;
        QTest::newRow("1200 baud, 125 registers, begun at once, 1 s time-out")
            << 1200 << 125 << 0 << 1000;
    }
    void an_answer_begun_in_time_is_read_whole_at_line_speed() {
        QFETCH(int, baudrate);
        QFETCH(int, count);
        QFETCH(int, delay_ms);
        QFETCH(int, timeout_ms);

        ScriptedLine line;
        QVERIFY(line.start(QStringLiteral("COM27"), [&](const Bytes& request, ScriptedLine& l) {
            if (!l.pause(std::chrono::milliseconds(delay_ms)))
                return;
            l.send(l.reply_to(request), character_time(baudrate));
        }));
        SerialSettings settings;
        settings.port = QStringLiteral("COM27");
        settings.baudrate = baudrate;
        ModbusLink link(settings, timeout_ms);
        LINK_OK(link.open());

        auto result = std::async(std::launch::async, [&] {
            try {
                return std::make_pair(QString(), link.read_holding_registers(0x40, count, 1));
            } catch (const ModbusError& error) {
                return std::make_pair(error.description(), std::vector<quint16>());
            }
        });
        // A generous bound that only a hang would exceed.
        QVERIFY(result.wait_for(30s) == std::future_status::ready);
        const auto outcome = result.get();
        QVERIFY2(outcome.first.isEmpty(), qPrintable(outcome.first));
        QCOMPARE(int(outcome.second.size()), count);
        for (int i = 0; i < count; ++i)
            QCOMPARE(int(outcome.second[std::size_t(i)]), 0x40 + i);
        link.close();
    }

    // A network serial server, a radio link or an adapter under load hands
    // an answer over in pieces, with pauses far longer than the silence
    // between frames. An answer that says how long it is, and is complete
    // long before the deadline, is the answer, wherever it was cut.
    void an_answer_in_pieces_is_taken_whole_data() {
        QTest::addColumn<int>("baudrate");
        QTest::addColumn<int>("function"); // 3 read, 6 write
        QTest::addColumn<int>("count");    // registers read
        QTest::addColumn<int>("cut");      // bytes in the first piece
        QTest::addColumn<int>("pause_ms");
        QTest::addColumn<bool>("exception");
        QTest::newRow("read, 19200 baud, halves 20 ms apart")
            << 19200 << 3 << 12 << 14 << 20 << false;
        QTest::newRow("read, 19200 baud, halves 150 ms apart")
            << 19200 << 3 << 12 << 14 << 150 << false;
        QTest::newRow("read, 115200 baud, halves 400 ms apart")
            << 115200 << 3 << 12 << 14 << 400 << false;
        // Its first three bytes say how long it is; a byte or two alone,
        // then a pause, are taken for a glitch as the bus turns round.
        QTest::newRow("read, cut right after the byte count, 150 ms")
            << 19200 << 3 << 12 << 3 << 150 << false;
        QTest::newRow("read, 1200 baud, 125 registers, 400 ms")
            << 1200 << 3 << 125 << 100 << 400 << false;
        QTest::newRow("write, 19200 baud, 150 ms") << 19200 << 6 << 0 << 4 << 150 << false;
        QTest::newRow("exception, 19200 baud, 150 ms") << 19200 << 3 << 12 << 3 << 150 << true;
    }
    void an_answer_in_pieces_is_taken_whole() {
        QFETCH(int, baudrate);
        QFETCH(int, function);
        QFETCH(int, count);
        QFETCH(int, cut);
        QFETCH(int, pause_ms);
        QFETCH(bool, exception);

        ScriptedLine line;
        QVERIFY(line.start(QStringLiteral("COM27"), [&](const Bytes& request, ScriptedLine& l) {
            const Bytes answer =
                exception ? ScriptedLine::with_crc({request[0], std::uint8_t(request[1] | 0x80), 2})
                          : l.reply_to(request);
            const auto at = answer.begin() + cut;
            l.send(Bytes(answer.begin(), at), character_time(baudrate));
            if (!l.pause(std::chrono::milliseconds(pause_ms)))
                return;
            l.send(Bytes(at, answer.end()), character_time(baudrate));
        }));
        SerialSettings settings;
        settings.port = QStringLiteral("COM27");
        settings.baudrate = baudrate;
        ModbusLink link(settings, 2000);
        LINK_OK(link.open());

        // A write's reply is a copy of the request: before anything has
        // shown that the line does not echo, the register is read back.
        bool read_back = false;
        auto result = std::async(std::launch::async, [&] {
            return outcome([&] {
                if (function == 6) {
                    read_back = link.write_register(0x20, 4321, 1).has_value();
                    return;
                }
                const auto values = link.read_holding_registers(0x40, count, 1);
                for (int i = 0; i < count; ++i)
                    if (values[std::size_t(i)] != 0x40 + i)
                        throw ModbusError(ModbusError::Kind::malformed_answer,
                                          QStringLiteral("register %1 read as %2")
                                              .arg(i)
                                              .arg(values[std::size_t(i)]));
            });
        });
        QVERIFY(result.wait_for(30s) == std::future_status::ready);
        const QString got = result.get();
        if (exception)
            QCOMPARE(got,
                     QStringLiteral("slave 1 answered with exception 2 (illegal data address)"));
        else
            QCOMPARE(got, QStringLiteral("(success)"));
        if (function == 6)
            QCOMPARE(line.written(0x20), 4321);
        QCOMPARE(line.requests(), read_back ? 2 : 1);
        link.close();
    }

    // A frame that is still arriving when a request is due, from another
    // master or a slave that answered late, holds the line for as long as
    // it lasts: at 1200 baud the longest frame takes longer than the
    // time-out. A request sent into it would collide on the bus, and a wait
    // for silence that gives up sooner than a frame takes calls the line
    // busy; the read waits the frame out and is answered.
    void a_frame_longer_than_the_time_out_is_waited_out() {
        ScriptedLine line;
        QVERIFY(line.start(QStringLiteral("COM27"), [&](const Bytes& request, ScriptedLine& l) {
            l.send(l.reply_to(request), character_time(1200));
        }));
        SerialSettings settings;
        settings.port = QStringLiteral("COM27");
        settings.baudrate = 1200;
        ModbusLink link(settings, 2000);
        LINK_OK(link.open());

        // 256 bytes, as long as a frame can be: 2.35 s at 1200 baud. The
        // first is on the line before the read begins.
        QVERIFY(line.send({0x55}));
        auto foreign = std::async(
            std::launch::async, [&] { return line.send(Bytes(255, 0x55), character_time(1200)); });
        auto result = std::async(std::launch::async, [&] {
            std::vector<quint16> values;
            const QString got = outcome([&] { values = link.read_holding_registers(0x40, 2, 1); });
            return std::make_pair(got, values);
        });
        QVERIFY(result.wait_for(30s) == std::future_status::ready);
        const auto got = result.get();
        QCOMPARE(got.first, QStringLiteral("(success)"));
        QCOMPARE(got.second, (std::vector<quint16>{0x40, 0x41}));
        QVERIFY(foreign.get());
        link.close();
    }
};

QTEST_GUILESS_MAIN(TestSlowLines)
#include "test_slow_lines.moc"
