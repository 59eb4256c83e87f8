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
            l.send(ScriptedLine::answer_to(request), character_time(baudrate));
        }));
        SerialSettings settings;
        settings.port = QStringLiteral("COM27");
        settings.baudrate = baudrate;
        ModbusLink link(settings, timeout_ms);
        link.open();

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
};

QTEST_GUILESS_MAIN(TestSlowLines)
#include "test_slow_lines.moc"
