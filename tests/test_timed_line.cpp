#include "sim_fixture.h"

#include "modbus_link.h"

#include <QElapsedTimer>

Q_DECLARE_METATYPE(SerialSettings)
Q_DECLARE_METATYPE(LineSettings)

// The link against a slave behind a line that takes real time: every byte
// crosses it in its character's time, and settings that differ at the two
// ends garble what arrives.
class TestTimedLine : public QObject {
    Q_OBJECT

    std::unique_ptr<SimFixture> fixture;

    static SerialSettings master_settings(int baudrate, char parity = 'N', int bytesize = 8,
                                          int stopbits = 2) {
        SerialSettings settings;
        settings.port = QStringLiteral("COM1");
        settings.baudrate = baudrate;
        settings.parity = parity;
        settings.bytesize = bytesize;
        settings.stopbits = stopbits;
        return settings;
    }

private slots:
    void init() { fixture = std::make_unique<SimFixture>(); }
    void cleanup() { fixture.reset(); }

    void a_full_read_succeeds_at_every_speed_data() {
        QTest::addColumn<int>("baudrate");
        for (const int baudrate : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200})
            QTest::newRow(qPrintable(QString::number(baudrate))) << baudrate;
    }
    void a_full_read_succeeds_at_every_speed() {
        QFETCH(int, baudrate);
        FaultySlave& slave = fixture->start_slave(QStringLiteral("COM1"), 1, LineSettings());
        slave.set_register(0x20, 4321);
        ModbusLink link(master_settings(baudrate), 2000);
        LINK_OK(link.open());
        QCOMPARE(slave.line()->master_format().baudrate, baudrate);

        QElapsedTimer took;
        took.start();
        std::vector<quint16> values;
        LINK_OK(values = link.read_holding_registers(0x20, 125, 1));
        const qint64 elapsed_ms = took.elapsed();
        QCOMPARE(values.size(), std::size_t(125));
        QCOMPARE(values.front(), quint16(4321));
        QCOMPARE(values.back(), quint16(0x20 + 124));
        // The answer's 255 bytes took their time on the line: at 1200 baud
        // longer than the 2 s time-out, which bounds only its beginning.
        const qint64 on_the_line_ms =
            263 * character_time(slave.line()->device_format()).count() / 1000000;
        QVERIFY2(
            elapsed_ms >= on_the_line_ms * 9 / 10,
            qPrintable(
                QStringLiteral("%1 ms for %2 ms on the line").arg(elapsed_ms).arg(on_the_line_ms)));

        slave.set_fault(FaultySlave::Fault::no_answer);
        link.set_response_timeout(300);
        QCOMPARE(kind_of(failure_of([&] { link.read_holding_registers(0, 125, 1); })),
                 QStringLiteral("no_answer"));
    }

    // At 1200 baud a full answer takes 2.3 s on the line: one that comes
    // late is still arriving long after the link has given up on it, and
    // must still never pass for the answer to the next request.
    void a_late_answer_still_arriving_never_answers_the_next_request_data() {
        QTest::addColumn<int>("delay_ms");
        QTest::newRow("just after the time-out") << 450;
        QTest::newRow("as the link stops listening for it") << 700;
    }
    void a_late_answer_still_arriving_never_answers_the_next_request() {
        QFETCH(int, delay_ms);
        FaultySlave& slave = fixture->start_slave(QStringLiteral("COM1"), 1, LineSettings());
        ModbusLink link(master_settings(1200), 400);
        LINK_OK(link.open());
        slave.set_late_delay_ms(delay_ms);
        slave.set_fault(FaultySlave::Fault::late_answer);
        QVERIFY(failure_of([&] { link.read_holding_registers(0x100, 125, 1); }));
        slave.set_fault(FaultySlave::Fault::none);
        // The same size of block elsewhere: the late answer would fit it.
        link.set_response_timeout(2000);
        const auto values = [&] {
            std::vector<quint16> got;
            const auto failure =
                failure_of([&] { got = link.read_holding_registers(0x300, 125, 1); });
            return failure ? std::vector<quint16>() : got;
        };
        // The first read may fail on a line still busy; none may show another block's values.
        for (int i = 0; i < 3; ++i) {
            const std::vector<quint16> got = values();
            if (got.empty())
                continue;
            QCOMPARE(got.front(), quint16(0x300));
            QCOMPARE(got.back(), quint16(0x300 + 124));
            return;
        }
        QFAIL("the line never served again");
    }

    // Measured on the line itself: from the end of the last character of
    // an answer to the start of the next request.
    void each_request_follows_a_silence_of_three_and_a_half_characters_data() {
        a_full_read_succeeds_at_every_speed_data();
    }
    void each_request_follows_a_silence_of_three_and_a_half_characters() {
        QFETCH(int, baudrate);
        FaultySlave& slave = fixture->start_slave(QStringLiteral("COM1"), 1, LineSettings());
        SerialLine& line = *slave.line();
        line.set_recording(true);
        ModbusLink link(master_settings(baudrate), 2000);
        LINK_OK(link.open());
        for (int i = 0; i < 6; ++i)
            LINK_OK(link.read_holding_registers(i, i % 2 ? 1 : 20, 1));
        const auto traffic = line.traffic();
        const auto needed = character_time(line.master_format()) * 7 / 2;
        int gaps = 0;
        for (std::size_t i = 1; i < traffic.size(); ++i) {
            if (!traffic[i].from_master || traffic[i - 1].from_master)
                continue;
            ++gaps;
            const auto silence = traffic[i].began - traffic[i - 1].ended;
            QVERIFY2(
                silence >= needed,
                qPrintable(
                    QStringLiteral("%1 us of silence before request %2, %3 us needed")
                        .arg(std::chrono::duration_cast<std::chrono::microseconds>(silence).count())
                        .arg(gaps)
                        .arg(std::chrono::duration_cast<std::chrono::microseconds>(needed)
                                 .count())));
        }
        QCOMPARE(gaps, 5);
    }

    // The two ends set differently: what arrives is garbage, and garbage is
    // never shown as values or taken for a confirmed write.
    // The program's slave serves for days: what the slave and its line keep
    // for tests grows with every request, so they keep it only once asked.
    void requests_and_bytes_are_recorded_only_once_asked() {
        FaultySlave& slave = fixture->start_slave(QStringLiteral("COM1"), 1, LineSettings());
        ModbusLink link(master_settings(115200), 2000);
        LINK_OK(link.open());
        LINK_OK(link.read_holding_registers(0, 2, 1));
        QCOMPARE(slave.requests_seen(), 1);
        QVERIFY(slave.journal().empty());
        QVERIFY(slave.request_times().empty());
        QVERIFY(slave.line()->traffic().empty());

        slave.set_recording(true);
        LINK_OK(link.read_holding_registers(0, 2, 1));
        const auto journal = slave.journal();
        QCOMPARE(journal.size(), std::size_t(1));
        QCOMPARE(journal.front().seq, 2);
        QCOMPARE(slave.request_times().size(), std::size_t(1));
        // The request's 8 bytes and the answer's 9.
        QCOMPARE(slave.line()->traffic().size(), std::size_t(17));
    }

    void settings_that_differ_never_give_values_data() {
        QTest::addColumn<SerialSettings>("master");
        QTest::addColumn<LineSettings>("device");
        LineSettings at_9600;
        at_9600.baudrate = 9600;
        LineSettings even;
        even.parity = 'E';
        LineSettings seven_bits;
        seven_bits.data_bits = 7;
        QTest::newRow("baud rate 19200 against 9600") << master_settings(19200) << at_9600;
        QTest::newRow("baud rate 1200 against 9600") << master_settings(1200) << at_9600;
        QTest::newRow("no parity against even") << master_settings(19200) << even;
        QTest::newRow("8 data bits against 7") << master_settings(19200) << seven_bits;
    }
    void settings_that_differ_never_give_values() {
        QFETCH(SerialSettings, master);
        QFETCH(LineSettings, device);
        FaultySlave& slave = fixture->start_slave(QStringLiteral("COM1"), 1, device);
        ModbusLink link(master, 400);
        LINK_OK(link.open());
        for (int i = 0; i < 3; ++i) {
            const auto read = failure_of([&] { link.read_holding_registers(0x10, 10, 1); });
            QVERIFY2(read, "garbage was shown as values");
            const auto write = failure_of([&] { link.write_register(0x10, 55, 1); });
            QVERIFY2(write, "a write was confirmed over a garbled line");
        }
        QCOMPARE(slave.register_value(0x10), quint16(0x10));
    }
    // Many RS-485 adapters hand the master its own request back before the
    // answer. A write's echo is byte for byte the reply it asks for, so on
    // such a line a write to a slave that is not there must still fail.
    // Every speed, adapter and slave's pace is test_line_judge's, on the
    // fake clock; here a few, end to end, in real time.
    void an_echoing_line_answers_reads_and_writes_and_confirms_no_write_on_its_echo_data() {
        QTest::addColumn<int>("baudrate");
        QTest::addColumn<int>("latency_ms");
        QTest::addColumn<bool>("echo");
        // A fast line or an adapter that holds bytes back blurs when the echo
        // comes; a read's echo, which is never its answer, tells the link,
        // and before any read, the register read back does.
        QTest::addColumn<bool>("read_first");
        // Before a read, a write's echo is told by when it comes: within four
        // characters of the request's own time on the wire, 18 ms at 2400
        // baud.
        QTest::newRow("echo, 2400 baud") << 2400 << 0 << true << false;
        QTest::newRow("echo, 115200 baud, read first") << 115200 << 0 << true << true;
        QTest::newRow("no echo, 115200 baud, 16 ms adapter") << 115200 << 16 << false << false;
    }
    void an_echoing_line_answers_reads_and_writes_and_confirms_no_write_on_its_echo() {
        QFETCH(int, baudrate);
        QFETCH(int, latency_ms);
        QFETCH(bool, echo);
        QFETCH(bool, read_first);
        LineSettings line;
        line.echo = echo;
        line.adapter_latency_ms = latency_ms;
        FaultySlave& slave = fixture->start_slave(QStringLiteral("COM1"), 1, line);
        ModbusLink link(master_settings(baudrate), 1000);
        LINK_OK(link.open());
        std::vector<quint16> values;
        if (read_first) {
            LINK_OK(values = link.read_holding_registers(0x20, 125, 1));
            QCOMPARE(values.back(), quint16(0x20 + 124));
        }

        // The slave hears the write and keeps silent, as a slave that is not
        // there would. On an echoing line, the write's echo alone could have
        // been the reply: the register read back gets its echo alone too.
        slave.set_fault(FaultySlave::Fault::no_answer);
        const auto unanswered = failure_of([&] { link.write_register(0x10, 55, 1); });
        QCOMPARE(kind_of(unanswered),
                 echo ? QStringLiteral("no_slave") : QStringLiteral("no_answer"));
        QCOMPARE(unanswered->description().contains(QLatin1String("echo")), echo);
        QCOMPARE(slave.register_value(0x10), quint16(0x10));
        slave.set_fault(FaultySlave::Fault::none);

        LINK_OK(link.write_register(0x10, 55, 1));
        QCOMPARE(slave.register_value(0x10), quint16(55));
        LINK_OK(values = link.read_holding_registers(0x10, 3, 1));
        QCOMPARE(values, (std::vector<quint16>{55, 0x11, 0x12}));
        LINK_OK(values = link.read_holding_registers(0x20, 125, 1));
        QCOMPARE(values.back(), quint16(0x20 + 124));

        slave.set_fault(FaultySlave::Fault::exception_illegal_address);
        const auto refused = failure_of([&] { link.write_register(0x11, 56, 1); });
        QCOMPARE(kind_of(refused), QStringLiteral("exception"));
        QCOMPARE(refused->exception_code(), 2);
        QCOMPARE(kind_of(failure_of([&] { link.read_holding_registers(0x10, 2, 1); })),
                 QStringLiteral("exception"));
        slave.set_fault(FaultySlave::Fault::none);
        LINK_OK(link.write_register(0x11, 57, 1));
        QCOMPARE(slave.register_value(0x11), quint16(57));
    }
};

QTEST_GUILESS_MAIN(TestTimedLine)
#include "test_timed_line.moc"
