// The link against a slave this project did not write: pymodbus's serial
// server, on a virtual null-modem as people try a master without hardware,
// and behind the project's timed line at low, common and high baud rates.

#include "null_modem.h"
#include "pymodbus_slave.h"
#include "serial_line.h"
#include "sim_fixture.h"

#include "modbus_link.h"

#include <QtTest>

#include <future>
#include <memory>

using namespace std::chrono_literals;

namespace {

// The slave on one end of a null-modem, and the link on the other, directly
// or through a timed line. Taken down in the reverse order: the link first.
struct PeerSetup {
    NullModem modem;
    std::unique_ptr<SerialLine> line;
    PymodbusSlave slave;
    std::unique_ptr<ModbusLink> link;
    SerialSettings settings;
};

std::vector<quint16> counting(int start, int count) {
    std::vector<quint16> values;
    for (int i = 0; i < count; ++i)
        values.push_back(quint16(start + i));
    return values;
}

// An exchange's values or its failure, bounded so that a hang fails the test
// instead of holding the suite.
template <typename Exchange> auto bounded(Exchange exchange) {
    auto result = std::async(std::launch::async, [exchange] {
        std::pair<QString, std::vector<quint16>> outcome;
        try {
            outcome.second = exchange();
        } catch (const ModbusError& error) {
            outcome.first = error.description();
        }
        return outcome;
    });
    if (result.wait_for(60s) != std::future_status::ready)
        qFatal("an exchange with pymodbus's slave hung");
    return result.get();
}

} // namespace

class TestPeerSlave : public QObject {
    Q_OBJECT

    std::unique_ptr<SimFixture> fixture;
    std::unique_ptr<PeerSetup> peer;

    // The link to pymodbus's slave over the row's line, in peer->link. Ends the
    // test program when the slave or the line cannot be set up; throws
    // ModbusError when the link cannot open its end, which a test runs
    // through LINK_OK to fail with the reason.
    void connect_peer() {
        QFETCH_GLOBAL(int, baudrate);
        QFETCH_GLOBAL(bool, timed);
        peer = std::make_unique<PeerSetup>();
        QString error;
        if (!peer->modem.start(&error))
            qFatal("cannot make a null-modem: %s", qPrintable(error));
        QString master_end = peer->modem.second_end();
        if (timed) {
            LineSettings settings;
            peer->line = std::make_unique<SerialLine>();
            if (!peer->line->start(peer->modem.second_end(), settings, &error))
                qFatal("cannot start the timed line: %s", qPrintable(error));
            master_end = peer->line->master_device();
        }
        if (!peer->slave.start(peer->modem.first_end(), baudrate, &error))
            qFatal("%s", qPrintable(error));
        SerialSettings settings;
        settings.port = master_end;
        settings.baudrate = baudrate;
        peer->settings = settings;
        peer->link = std::make_unique<ModbusLink>(settings, 2000);
        peer->link->open();
    }

private slots:
    // Every test runs on every line.
    void initTestCase_data() {
        QTest::addColumn<bool>("timed");
        QTest::addColumn<int>("baudrate");
        // Bytes cross at once, and pymodbus answers within a millisecond of
        // the request: faster than the echo of any real line.
        QTest::newRow("virtual null-modem") << false << 19200;
        // The port set to 115200 baud, as the slave's real port would be: a
        // request crosses a wire at that speed in 0.76 ms, sooner than
        // pymodbus answers.
        QTest::newRow("virtual null-modem, 115200 baud") << false << 115200;
        QTest::newRow("timed line, 1200 baud") << true << 1200;
        QTest::newRow("timed line, 19200 baud") << true << 19200;
        QTest::newRow("timed line, 115200 baud") << true << 115200;
    }
    void init() { fixture = std::make_unique<SimFixture>(); }
    void cleanup() {
        peer.reset();
        fixture.reset();
    }

    // At 1200 baud the answer to 125 registers takes about 2.3 s to cross the
    // line, longer than the 2 s time-out. The time-out bounds how long the
    // slave may take to begin answering; an answer that began in time is read
    // whole at the line's speed, however long that takes.
    void reads_show_the_slaves_registers() {
        LINK_OK(connect_peer());
        ModbusLink& link = *peer->link;
        for (const auto& [start, count] :
             {std::pair{7, 1}, std::pair{100, 12}, std::pair{0, 125}}) {
            const auto outcome = bounded([&link, start = start, count = count] {
                return link.read_holding_registers(start, count, 1);
            });
            const QString read = QStringLiteral("%1 register(s) at %2").arg(count).arg(start);
            QVERIFY2(outcome.first.isEmpty(), qPrintable(read + ": " + outcome.first));
            QVERIFY2(outcome.second == counting(start, count), qPrintable(read));
        }
    }

    // The slave holds what was written, and only that: read back with its
    // neighbours, each write is in its register and nowhere else.
    //
    // The first write goes out before any read. Where a request takes longer
    // on the wire than pymodbus takes to answer (at 19200 baud on a busy
    // machine), its reply comes back just when an echo would; the register
    // read back tells the two apart, and the write is confirmed.
    void writes_are_held_by_the_slave() {
        LINK_OK(connect_peer());
        ModbusLink& link = *peer->link;
        for (const quint16 value : {quint16(0xBEEF), quint16(7)}) {
            const auto written = bounded([&link, value] {
                link.write_register(42, value, 1);
                return std::vector<quint16>();
            });
            QVERIFY2(written.first.isEmpty(), qPrintable(written.first));
            const auto read_back =
                bounded([&link] { return link.read_holding_registers(40, 5, 1); });
            QVERIFY2(read_back.first.isEmpty(), qPrintable(read_back.first));
            QCOMPARE(read_back.second, (std::vector<quint16>{40, 41, value, 43, 44}));
        }
    }

    // A connection's first write goes out before anything has shown what
    // the line is: pymodbus's reply may come back as soon as an echo would,
    // or sooner than any wire could carry it. Told written, the slave holds
    // the value; told failed, it does not. PEER_FRESH_WRITES sets how many
    // fresh connections (5 unless set).
    void the_first_write_of_each_connection_is_told_right() {
        LINK_OK(connect_peer());
        const int connections = qEnvironmentVariableIsSet("PEER_FRESH_WRITES")
                                    ? qEnvironmentVariableIntValue("PEER_FRESH_WRITES")
                                    : 5;
        int written = 0, false_failures = 0, false_successes = 0, read_back = 0;
        QStringList failures;
        for (int i = 0; i < connections; ++i) {
            // A short time-out: a write held for its reply waits twice it.
            peer->link = std::make_unique<ModbusLink>(peer->settings, 300);
            LINK_OK(peer->link->open());
            ModbusLink& link = *peer->link;
            const quint16 value = quint16(1000 + i);
            bool was_read_back = false;
            const auto outcome = bounded([&link, value, &was_read_back] {
                was_read_back = link.write_register(60, value, 1).has_value();
                return std::vector<quint16>();
            });
            const auto held = bounded([&link] { return link.read_holding_registers(60, 1, 1); });
            QVERIFY2(held.first.isEmpty(), qPrintable(held.first));
            const bool applied = held.second == std::vector<quint16>{value};
            read_back += was_read_back;
            if (outcome.first.isEmpty()) {
                ++written;
                false_successes += !applied;
            } else {
                false_failures += applied;
                failures << outcome.first;
            }
        }
        qInfo("%d fresh connections: %d first writes told written (%d of them read back), "
              "%d told failed; %d false failures, %d false successes",
              connections, written, read_back, connections - written, false_failures,
              false_successes);
        QVERIFY2(false_failures == 0, qPrintable(failures.join(QLatin1Char('\n'))));
        QCOMPARE(false_successes, 0);
    }

    // Registers beyond the slave's map are refused by the slave itself, with
    // exception 2, and the line stays fit for the next request.
    void requests_beyond_the_slaves_registers_are_refused() {
        LINK_OK(connect_peer());
        ModbusLink& link = *peer->link;
        const auto read = failure_of([&link] { link.read_holding_registers(190, 20, 1); });
        QVERIFY(read);
        QCOMPARE(kind_of(read), QStringLiteral("exception"));
        QCOMPARE(read->exception_code(), 2);
        QVERIFY2(read->description().contains(QStringLiteral("illegal data address")),
                 qPrintable(read->description()));
        const auto write =
            failure_of([&link] { link.write_register(PymodbusSlave::registers, 1, 1); });
        QVERIFY(write);
        QCOMPARE(kind_of(write), QStringLiteral("exception"));
        QCOMPARE(write->exception_code(), 2);
        const auto within = bounded([&link] { return link.read_holding_registers(190, 10, 1); });
        QVERIFY2(within.first.isEmpty(), qPrintable(within.first));
        QVERIFY(within.second == counting(190, 10));
    }
};

QTEST_GUILESS_MAIN(TestPeerSlave)
#include "test_peer_slave.moc"
