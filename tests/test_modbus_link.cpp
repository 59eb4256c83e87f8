#include "link_fixture.h"

#include "modbus_link.h"
#include "serial_line.h"
#include "tty_port.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <atomic>
#include <future>
#include <thread>

#include <sys/stat.h>

namespace {

SerialSettings settings_for(const QString& port) {
    SerialSettings settings;
    settings.port = port;
    return settings;
}

std::vector<quint16> expected_values(int start, int count) {
    std::vector<quint16> values;
    for (int i = 0; i < count; ++i)
        values.push_back(quint16(start + i));
    return values;
}

} // namespace

class TestModbusLink : public QObject {
    Q_OBJECT

    // A simulated slave on COM1 for every test, each with a runtime
    // directory of its own, and the link that most tests open to it.
    std::unique_ptr<LinkFixture> fixture;

private slots:
    // Only a UART's port is known never to answer sooner than its wire: a
    // USB device's own virtual port (an Arduino's, a meter's service port)
    // answers in a millisecond at any baud rate, and a link that took that
    // for an earlier request's answer failed every read.
    void only_a_uarts_port_is_held_to_its_wire_data() {
        QTest::addColumn<unsigned>("device_major");
        QTest::addColumn<bool>("uart");
        QTest::newRow("ttyS") << 4u << true;
        QTest::newRow("ttyUSB") << 188u << true;
        QTest::newRow("ttyAMA") << 204u << true;
        QTest::newRow("ttymxc") << 207u << true;
        QTest::newRow("ttyACM") << 166u << false;
        QTest::newRow("rfcomm") << 216u << false;
        QTest::newRow("pseudo-terminal") << 136u << false;
        QTest::newRow("a number given out at run time") << 240u << false;
    }
    void only_a_uarts_port_is_held_to_its_wire() {
        QFETCH(unsigned, device_major);
        QFETCH(bool, uart);
        QCOMPARE(driven_by_uart(device_major), uart);
    }

    void init() {
        fixture = std::make_unique<LinkFixture>();
        fixture->start_slave();
    }
    void cleanup() { fixture.reset(); }

    void reads_the_slaves_registers() {
        FaultySlave& slave = *fixture->slave;
        slave.set_register(0xFFFF, 4242);
        ModbusLink link(settings_for(QStringLiteral("COM1")), 2000);
        QVERIFY(!link.is_open());
        LINK_OK(link.open());
        QVERIFY(link.is_open());

        std::vector<quint16> values;
        LINK_OK(values = link.read_holding_registers(0x10, 125, 1));
        QCOMPARE(values, expected_values(0x10, 125));
        LINK_OK(values = link.read_holding_registers(0xFFFF, 1, 1));
        QCOMPARE(values, std::vector<quint16>{4242});
        LINK_OK(link.write_register(0x20, 65535, 1));
        QCOMPARE(slave.register_value(0x20), quint16(65535));
    }

    void faults_are_reported_and_leave_no_stale_bytes_data() {
        QTest::addColumn<FaultySlave::Fault>("fault");
        QTest::addColumn<int>("code");     // for Fault::exception_code
        QTest::addColumn<int>("gap_us");   // bytes of a faulty answer paced as on a slow line
        QTest::addColumn<QString>("kind"); // a pattern matched against the kind's whole name
        QTest::addColumn<QString>("description"); // a pattern matched against the whole text
        using F = FaultySlave::Fault;
        QTest::newRow("illegal address") << F::exception_illegal_address << 2 << 0 << "exception"
                                         << "slave 1 answered with exception 2 \\(illegal data "
                                            "address\\)";
        QTest::newRow("busy") << F::exception_busy << 6 << 0 << "exception"
                              << "slave 1 answered with exception 6 \\(slave device busy\\)";
        QTest::newRow("exception 0") << F::exception_code << 0 << 0 << "exception"
                                     << "slave 1 answered with exception 0 \\(unknown exception\\)";
        QTest::newRow("exception 12")
            << F::exception_code << 12 << 0 << "exception"
            << "slave 1 answered with exception 12 \\(unknown exception\\)";
        QTest::newRow("exception 255")
            << F::exception_code << 255 << 0 << "exception"
            << "slave 1 answered with exception 255 \\(unknown exception\\)";
        QTest::newRow("no answer") << F::no_answer << 0 << 0 << "no_answer"
                                   << "no response from slave 1 within 0.4 s";
        QTest::newRow("bad crc") << F::bad_crc << 0 << 0 << "bad_crc"
                                 << "response from slave 1 rejected: bad CRC";
        QTest::newRow("other slave") << F::wrong_slave << 0 << 0 << "other_slave"
                                     << "response from slave 1 rejected: it came from slave 2";
        QTest::newRow("short answer")
            << F::short_answer << 0 << 0 << "incomplete_answer"
            << "incomplete response from slave 1: the answer began \\d+\\.\\d\\d s after the "
               "request and stopped short";
        QTest::newRow("trailing junk")
            << F::trailing_junk << 0 << 0 << "bytes_after_answer"
            << "response from slave 1 rejected: 3 unexpected byte\\(s\\) "
               "followed it";
        QTest::newRow("fewer values") << F::fewer_values << 0 << 0 << "malformed_answer|not_echoed"
                                      << "response from slave 1 rejected: it carried 9 values, "
                                         "10 requested|.*does not echo.*";
        QTest::newRow("wrong function")
            << F::wrong_function << 0 << 0 << "malformed_answer"
            << "response from slave 1 rejected: it answered with function (4|16) to a function "
               "(3|6) request";
        QTest::newRow("bad byte count")
            << F::bad_byte_count << 0 << 0 << "malformed_answer|bytes_after_answer"
            << "response from slave 1 rejected: its byte count 18 does not match the 10 "
               "register\\(s\\) requested, and its CRC is wrong|response from slave 1 rejected: "
               "\\d+ unexpected byte\\(s\\) followed it";
        // On a slow line the rest of a broken or doubled answer is still
        // arriving when the failure is noticed. A second copy that follows
        // the first after a frame's silence leaves the first a valid answer.
        QTest::newRow("double answer, slow line")
            << F::double_answer << 0 << 1000 << "none|bytes_after_answer"
            << "|response from slave 1 rejected: \\d+ unexpected byte\\(s\\) followed it";
        // Noise glued before the answer is set apart from a read's, whole by
        // its CRC; before a write's, the copy behind it may be the echo. A
        // loaded machine may pause the slow line between the two.
        QTest::newRow("noise first, slow line") << F::noise_before << 0 << 1000 << ".+"
                                                << "|response from slave 1 rejected: .+";
        // A stray byte and a pause no frame has, then the answer: a glitch
        // of the line turning round, and the answer is good.
        QTest::newRow("glitch, then the answer") << F::glitch_before << 0 << 0 << "none"
                                                 << "";
        QTest::newRow("bad crc, slow line") << F::bad_crc << 0 << 1000 << "bad_crc"
                                            << "response from slave 1 rejected: bad CRC";
        QTest::newRow("other slave, slow line")
            << F::wrong_slave << 0 << 1000 << "other_slave"
            << "response from slave 1 rejected: it came from slave 2";
    }
    void faults_are_reported_and_leave_no_stale_bytes() {
        QFETCH(FaultySlave::Fault, fault);
        QFETCH(int, code);
        QFETCH(int, gap_us);
        QFETCH(QString, kind);
        QFETCH(QString, description);
        FaultySlave& slave = *fixture->slave;
        slave.set_exception_code(code);
        slave.set_byte_gap_us(gap_us);
        LINK_OK(fixture->open_link(2000));
        ModbusLink& link = *fixture->link;
        // Short enough to keep the suite quick, long enough for a loaded machine.
        link.set_response_timeout(400);
        const QRegularExpression expected_kind(QRegularExpression::anchoredPattern(kind));
        const bool exception = kind == QLatin1String("exception");

        for (const bool write : {false, true}) {
            if (write && (fault == FaultySlave::Fault::fewer_values ||
                          fault == FaultySlave::Fault::bad_byte_count))
                continue; // a write answer carries no values
            slave.set_fault(fault);
            const int seen = slave.requests_seen();
            std::vector<quint16> values;
            const auto failure = failure_of([&] {
                if (write)
                    link.write_register(5, 77, 1);
                else
                    values = link.read_holding_registers(5, 10, 1);
            });
            const QString got = failure ? failure->description() : QString();
            const QString where = write ? QStringLiteral("write: ") : QStringLiteral("read: ");
            QVERIFY2(expected_kind.match(kind_of(failure)).hasMatch(),
                     qPrintable(where + kind_of(failure) + QStringLiteral(": ") + got));
            if (!write && !failure)
                QCOMPARE(values, expected_values(5, 10));
            if (exception)
                QCOMPARE(failure->exception_code(), code);
            // A write that went out and failed may still have been applied;
            // one the slave refused with an exception was not.
            const QRegularExpression expected_here(QRegularExpression::anchoredPattern(
                write && !exception && failure
                    ? QStringLiteral("(?:%1); the write may have taken effect").arg(description)
                    : description));
            QVERIFY2(expected_here.match(got).hasMatch(), qPrintable(where + got));
            if (failure)
                QCOMPARE(failure->may_have_taken_effect(), write && !exception);
            QCOMPARE(slave.requests_seen(), seen + 1);

            // The next request of the same size must get its own answer, not
            // what was left of the broken one.
            slave.set_fault(FaultySlave::Fault::none);
            LINK_OK(values = link.read_holding_registers(40, 10, 1));
            QCOMPARE(values, expected_values(40, 10));
        }
    }

    void a_late_answer_is_never_taken_for_the_next() {
        FaultySlave& slave = *fixture->slave;
        LINK_OK(fixture->open_link(2000));
        ModbusLink& link = *fixture->link;
        link.set_response_timeout(300);
        slave.set_late_delay_ms(500);
        slave.set_fault(FaultySlave::Fault::late_answer);
        QVERIFY_EXCEPTION_THROWN(link.read_holding_registers(0x100, 4, 1), ModbusError);
        QTRY_COMPARE_WITH_TIMEOUT(slave.late_answers_sent(), 1, 5000);
        slave.set_fault(FaultySlave::Fault::none);
        // The same request again: the late answer to the first would fit it exactly.
        slave.set_register(0x100, 999);
        std::vector<quint16> values;
        LINK_OK(values = link.read_holding_registers(0x100, 4, 1));
        QCOMPARE(values, std::vector<quint16>({999, 0x101, 0x102, 0x103}));
    }

    void a_late_answer_is_not_taken_for_the_next_request_sent_at_once() {
        FaultySlave& slave = *fixture->slave;
        LINK_OK(fixture->open_link(2000));
        ModbusLink& link = *fixture->link;
        link.set_response_timeout(400);
        // The answer comes 50 ms after the time-out, while the next request,
        // for another block of the same size, would be waiting for its own.
        slave.set_late_delay_ms(450);
        slave.set_fault(FaultySlave::Fault::late_answer);
        QVERIFY_EXCEPTION_THROWN(link.read_holding_registers(0x100, 4, 1), ModbusError);
        slave.set_fault(FaultySlave::Fault::none);
        std::vector<quint16> values;
        LINK_OK(values = link.read_holding_registers(0x200, 4, 1));
        QCOMPARE(values, expected_values(0x200, 4));
        QCOMPARE(slave.late_answers_sent(), 1);
    }

    void an_answer_up_to_twice_the_time_out_late_is_never_shown() {
        FaultySlave& slave = *fixture->slave;
        LINK_OK(fixture->open_link(2000));
        ModbusLink& link = *fixture->link;
        link.set_response_timeout(400);
        // 1.22 to 1.35 times the time-out: some answers come before a quarter
        // of the time-out has passed since it, some after.
        slave.set_late_delay_ms(490);
        slave.set_late_spread_ms(50);
        slave.set_fault(FaultySlave::Fault::late_answer);
        const QRegularExpression late(QStringLiteral(
            "^slave 1 answered 0\\.\\d\\d s after the request, later than the 0\\.4 s time-out; "
            "nothing shown$"));
        for (int i = 0; i < 6; ++i) {
            // Two blocks in turn, so that an answer shown for the other
            // request shows as wrong values.
            const int start = i % 2 ? 0x300 : 0x100;
            try {
                const std::vector<quint16> values = link.read_holding_registers(start, 4, 1);
                QFAIL(
                    qPrintable(QStringLiteral("a late answer was shown: %1").arg(values.front())));
            } catch (const ModbusError& error) {
                QCOMPARE(kind_name(error.kind()), "late_answer");
                QVERIFY2(late.match(error.description()).hasMatch(),
                         qPrintable(error.description()));
            }
        }
        slave.set_fault(FaultySlave::Fault::none);
        std::vector<quint16> values;
        LINK_OK(values = link.read_holding_registers(0x200, 4, 1));
        QCOMPARE(values, expected_values(0x200, 4));
    }

    void a_hang_up_ends_every_wait_at_once_data() {
        QTest::addColumn<int>("after_ms");
        // While the request waits for its answer, and while the link listens
        // for a late answer after the time-out.
        QTest::newRow("waiting for the answer") << 100;
        QTest::newRow("after the time-out") << 450;
    }
    void a_hang_up_ends_every_wait_at_once() {
        QFETCH(int, after_ms);
        FaultySlave& slave = *fixture->slave;
        LINK_OK(fixture->open_link(300));
        const auto link = fixture->link;
        slave.set_fault(FaultySlave::Fault::no_answer);
        auto read = std::async(std::launch::async, [link] {
            return failure_of([&] { link->read_holding_registers(0, 4, 1); });
        });
        QTest::qWait(after_ms);
        slave.stop(); // the other end of the line is gone
        // Generous: without the mend the read never ends at all.
        QVERIFY(read.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
        QCOMPARE(kind_of(read.get()), QStringLiteral("port_lost"));
        // The link stays usable: the next exchange fails at once, too.
        QElapsedTimer next;
        next.start();
        QVERIFY_EXCEPTION_THROWN(link->write_register(0, 1, 1), ModbusError);
        QVERIFY(next.elapsed() < 5000);
    }

    void a_line_that_never_falls_silent_is_reported_busy() {
        FaultySlave& slave = *fixture->slave;
        LINK_OK(fixture->open_link(2000));
        ModbusLink& link = *fixture->link;
        link.set_response_timeout(300);
        // A byte every 20 ms for 3 s, starting right after the request.
        slave.set_late_delay_ms(3000);
        slave.set_fault(FaultySlave::Fault::babble);
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY_EXCEPTION_THROWN(link.read_holding_registers(0, 4, 1), ModbusError);
        slave.set_fault(FaultySlave::Fault::none);
        try {
            link.read_holding_registers(0, 4, 1);
            QFAIL("a request went out on a busy line");
        } catch (const ModbusError& error) {
            QCOMPARE(kind_name(error.kind()), "line_busy");
            QVERIFY2(error.description().startsWith(QLatin1String("the line is busy")),
                     qPrintable(error.description()));
        }
        // Bounded by the time-outs, not by the babble.
        QVERIFY(elapsed.elapsed() < 2500);
        QCOMPARE(slave.requests_seen(), 1);
        // Once the babble ends, the line serves again.
        const auto read_now = [&] {
            try {
                return link.read_holding_registers(8, 2, 1);
            } catch (const ModbusError&) {
                return std::vector<quint16>();
            }
        };
        QTRY_COMPARE_WITH_TIMEOUT(read_now(), expected_values(8, 2), 10000);
    }

    void close_ends_an_exchange_in_flight_at_once() {
        FaultySlave& slave = *fixture->slave;
        LINK_OK(fixture->open_link(5000));
        const auto link = fixture->link;
        slave.set_fault(FaultySlave::Fault::no_answer);
        auto write = std::async(std::launch::async, [link] {
            return failure_of([&] { link->write_register(0, 1, 1); });
        });
        QTRY_COMPARE(slave.requests_seen(), 1);
        QElapsedTimer closing;
        closing.start();
        link->close();
        // Far below the 5 s time-out that the exchange would otherwise wait out.
        QVERIFY(closing.elapsed() < 2500);
        QVERIFY(write.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
        QCOMPARE(kind_of(write.get()), QStringLiteral("closed"));
    }

    void exchanges_go_out_in_the_order_their_turns_were_taken() {
        FaultySlave& slave = *fixture->slave;
        slave.set_recording(true);
        // Where timing tells nothing: a write's reply from a slave slowed by a
        // busy machine could otherwise pass for the line's echo.
        LINK_OK(fixture->open_link(2000, 115200));
        const auto link = fixture->link;
        std::vector<ModbusLink::Turn> turns;
        for (int i = 0; i < 8; ++i)
            turns.push_back(link->reserve_turn());
        // A turn given back unused lets the others go on.
        turns[5] = ModbusLink::Turn();
        // Threads started in reverse order, each with its turn.
        ThreadFailures failures;
        std::vector<std::thread> threads;
        for (int i = 7; i >= 0; --i) {
            if (i == 5)
                continue;
            threads.emplace_back(
                [link, i, &failures, turn = std::move(turns[std::size_t(i)])]() mutable {
                    failures.run([&] { link->write_register(0x10, 100 + i, 1, turn); });
                });
        }
        for (auto& thread : threads)
            thread.join();
        QVERIFY2(failures.text().isEmpty(), qPrintable(failures.text()));
        // Writes, in order; a write whose only reply was a copy of it may be
        // read back, in its own turn.
        QStringList order;
        for (const auto& entry : slave.journal())
            if (entry.request[1] == 6)
                order << QString::number((entry.request[4] << 8) | entry.request[5]);
        QCOMPARE(order.join(QLatin1Char(' ')), QStringLiteral("100 101 102 103 104 106 107"));
        QCOMPARE(slave.register_value(0x10), quint16(107));
    }

    void a_second_master_on_the_same_port_is_refused() {
        ModbusLink first(settings_for(QStringLiteral("COM1")), 2000);
        LINK_OK(first.open());
        ModbusLink second(settings_for(QStringLiteral("COM1")), 2000);
        const auto refused = failure_of([&] { second.open(); });
        QCOMPARE(kind_of(refused), QStringLiteral("port_in_use"));
        QVERIFY2(refused->description().endsWith(
                     QLatin1String(": in use by another connection of this program")),
                 qPrintable(refused->description()));
        QVERIFY(!second.is_open());
        std::vector<quint16> values;
        LINK_OK(values = first.read_holding_registers(3, 2, 1));
        QCOMPARE(values, expected_values(3, 2));
        first.close();
        ModbusLink third(settings_for(QStringLiteral("COM1")), 2000);
        LINK_OK(third.open());
    }

    void a_port_that_cannot_be_opened_says_why_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing device") << "/nonexistent/ttyX"
                                        << "port_missing"
                                        << "no such device: is the adapter plugged in?";
        QTest::newRow("regular file") << "FILE"
                                      << "not_serial"
                                      << "not a serial device";
        QTest::newRow("directory") << "DIR"
                                   << "not_serial"
                                   << "not a serial device";
        QTest::newRow("fifo") << "FIFO"
                              << "not_serial"
                              << "not a serial device";
        QTest::newRow("not a terminal") << "/dev/null"
                                        << "not_serial"
                                        << "not a serial device";
    }
    void a_port_that_cannot_be_opened_says_why() {
        QFETCH(QString, target);
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        const QDir dir(fixture->runtime_dir.path());
        if (target == QLatin1String("FILE")) {
            target = dir.filePath(QStringLiteral("plain-file"));
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (target == QLatin1String("DIR")) {
            target = dir.path();
        } else if (target == QLatin1String("FIFO")) {
            target = dir.filePath(QStringLiteral("fifo"));
            QCOMPARE(mkfifo(target.toLocal8Bit().constData(), 0600), 0);
        }
        ModbusLink link(settings_for(target), 2000);
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("cannot open %1: %2").arg(target, reason)));
        const auto failure = failure_of([&] { link.open(); });
        QCOMPARE(kind_of(failure), kind);
        QCOMPARE(failure->description(), QStringLiteral("%1: %2").arg(target, reason));
        QVERIFY(!link.is_open());
    }

    void time_out_says_how_long_it_waited() {
        FaultySlave& slave = *fixture->slave;
        LINK_OK(fixture->open_link(2000));
        ModbusLink& link = *fixture->link;
        slave.set_fault(FaultySlave::Fault::no_answer);
        try {
            link.read_holding_registers(0, 1, 1);
            QFAIL("a read without an answer succeeded");
        } catch (const ModbusError& error) {
            QCOMPARE(error.description(), QStringLiteral("no response from slave 1 within 2 s"));
        }
        // The initial retry count sends a request once.
        QCOMPARE(slave.requests_seen(), 1);
    }

    void retry_count_resends_only_unanswered_requests() {
        FaultySlave& slave = *fixture->slave;
        LINK_OK(fixture->open_link(300));
        ModbusLink& link = *fixture->link;
        QCOMPARE(link.retry_count(), 0);
        link.set_retry_count(1);

        slave.set_fault(FaultySlave::Fault::no_answer);
        QVERIFY_EXCEPTION_THROWN(link.read_holding_registers(0, 1, 1), ModbusError);
        QCOMPARE(slave.requests_seen(), 2);

        slave.set_fault(FaultySlave::Fault::exception_busy);
        QCOMPARE(kind_of(failure_of([&] { link.read_holding_registers(0, 1, 1); })),
                 QStringLiteral("exception"));
        QCOMPARE(slave.requests_seen(), 3);
    }

    void time_outs_say_what_happened_and_how_long_it_took() {
        FaultySlave& slave = *fixture->slave;
        LINK_OK(fixture->open_link(400));
        ModbusLink& link = *fixture->link;
        // An answer that begins just before the time-out and stops short.
        slave.set_late_delay_ms(350);
        slave.set_fault(FaultySlave::Fault::late_short_answer);
        try {
            link.read_holding_registers(0, 4, 1);
            QFAIL("an incomplete answer was taken");
        } catch (const ModbusError& error) {
            QVERIFY2(QRegularExpression(QStringLiteral("^incomplete response from slave 1: the "
                                                       "answer began 0\\.3\\d s after the request "
                                                       "and stopped short$"))
                         .match(error.description())
                         .hasMatch(),
                     qPrintable(error.description()));
        }
        link.set_retry_count(1);
        slave.set_fault(FaultySlave::Fault::no_answer);
        try {
            link.read_holding_registers(0, 4, 1);
            QFAIL("a read without an answer succeeded");
        } catch (const ModbusError& error) {
            QVERIFY2(QRegularExpression(QStringLiteral("^no response from slave 1 to 2 attempts "
                                                       "of 0\\.4 s each \\(1\\.\\d\\d s in all"))
                         .match(error.description())
                         .hasMatch(),
                     qPrintable(error.description()));
        }
    }

    void refuses_what_a_frame_cannot_carry_before_the_wire_data() {
        QTest::addColumn<bool>("write");
        QTest::addColumn<int>("address");
        QTest::addColumn<qint64>("second");
        QTest::addColumn<int>("slave");
        QTest::addColumn<QString>("description");
        QTest::newRow("address 65536")
            << true << 65536 << qint64(1) << 1 << "Write Register 65536 is out of range (0-65535)";
        QTest::newRow("broadcast")
            << false << 0 << qint64(1) << 0
            << "slave address 0 is the broadcast address, which no slave answers; use 1-247";
        QTest::newRow("slave 248")
            << true << 0 << qint64(1) << 248 << "slave address 248 is out of range (1-247)";
        QTest::newRow("count 126")
            << false << 0 << qint64(126) << 1 << "Read count 126 is out of range (1-125)";
        QTest::newRow("past the end")
            << false << 0xFFFF << qint64(2) << 1 << "End address 65536 exceeds maximum (65535)";
    }
    void refuses_what_a_frame_cannot_carry_before_the_wire() {
        QFETCH(bool, write);
        QFETCH(int, address);
        QFETCH(qint64, second);
        QFETCH(int, slave);
        QFETCH(QString, description);
        FaultySlave& sim = *fixture->slave;
        LINK_OK(fixture->open_link(2000));
        ModbusLink& link = *fixture->link;
        try {
            if (write)
                link.write_register(address, quint16(second), slave);
            else
                link.read_holding_registers(address, int(second), slave);
            QFAIL("the link sent what it should have refused");
        } catch (const ModbusError& error) {
            QCOMPARE(kind_name(error.kind()), "bad_request");
            QCOMPARE(error.description(), description);
        }
        QCOMPARE(sim.requests_seen(), 0);
        QCOMPARE(sim.register_value(0), quint16(0));
    }

    // A read asked for before the reads were stopped is stopped, even when
    // its thread first looks for its turn after the read ahead has ended.
    void a_stop_reaches_a_read_whose_thread_starts_late() {
        FaultySlave& slave = *fixture->slave;
        slave.set_fault(FaultySlave::Fault::no_answer);
        LINK_OK(fixture->open_link(2000));
        ModbusLink& link = *fixture->link;
        ModbusLink::Turn first = link.reserve_turn();
        ModbusLink::Turn second = link.reserve_turn();
        std::optional<ModbusError> first_failure;
        std::thread in_flight([&] {
            first_failure = failure_of([&] { link.read_holding_registers(1, 1, 1, first); });
            first = ModbusLink::Turn();
        });
        QTRY_VERIFY_WITH_TIMEOUT(slave.requests_seen() >= 1, 10000);
        link.interrupt_reads();
        in_flight.join();
        QCOMPARE(kind_of(first_failure), QStringLiteral("stopped"));
        slave.set_fault(FaultySlave::Fault::none);
        QCOMPARE(kind_of(failure_of([&] { link.read_holding_registers(2, 1, 1, second); })),
                 QStringLiteral("stopped"));
        second = ModbusLink::Turn();
        QCOMPARE(slave.requests_seen(), 1);
        // Reads asked for after the stop go on.
        QCOMPARE(outcome([&] { link.read_holding_registers(2, 1, 1); }),
                 QStringLiteral("(success)"));
    }

    void a_closed_link_stays_closed() {
        FaultySlave& slave = *fixture->slave;
        LINK_OK(fixture->open_link(2000));
        ModbusLink& link = *fixture->link;
        link.close();
        QVERIFY(!link.is_open());
        QCOMPARE(kind_of(failure_of([&] { link.open(); })), QStringLiteral("not_open"));
        QVERIFY(!link.is_open());
        const auto read = failure_of([&] { link.read_holding_registers(0, 1, 1); });
        QCOMPARE(kind_of(read), QStringLiteral("closed"));
        QVERIFY2(read->description().endsWith(QLatin1String(" was closed; nothing was sent")),
                 qPrintable(read->description()));
        QCOMPARE(slave.requests_seen(), 0);
    }

    void threads_share_one_link_without_mixing_answers() {
        FaultySlave& slave = *fixture->slave;
        // Where timing tells nothing: a write's reply from a slave slowed by a
        // busy machine could otherwise pass for the line's echo.
        LINK_OK(fixture->open_link(2000, 115200));
        const auto link = fixture->link;
        // Reads first show that the line does not echo: otherwise the first
        // write waits twice the time-out for more than its copy, and the
        // reads queued behind it give up, unsent.
        for (int i = 0; i < 2; ++i)
            LINK_OK(link->read_holding_registers(0x100, 3, 1));
        std::atomic<int> wrong{0};
        ThreadFailures failures;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 60; ++i) {
                    failures.run([&] {
                        if (t == 3) {
                            link->write_register(0x6000 + i, quint16(i), 1);
                        } else {
                            // Each thread reads its own block, so any answer
                            // meant for another thread shows as wrong values.
                            const int start = 0x1000 * (t + 1) + i;
                            if (link->read_holding_registers(start, 3, 1) !=
                                expected_values(start, 3))
                                ++wrong;
                        }
                    });
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        QCOMPARE(wrong.load(), 0);
        QVERIFY2(failures.text().isEmpty(), qPrintable(failures.text()));
        for (int i = 0; i < 60; ++i)
            QCOMPARE(int(slave.register_value(0x6000 + i)), i);
    }

    void closing_while_others_exchange_fails_them_cleanly() {
        FaultySlave& slave = *fixture->slave;
        for (int round = 0; round < 10; ++round) {
            slave.set_fault(round % 2 ? FaultySlave::Fault::no_answer : FaultySlave::Fault::none);
            auto link = std::make_shared<ModbusLink>(settings_for(QStringLiteral("COM1")), 300);
            LINK_OK(link->open());
            link->set_retry_count(3);
            std::atomic<bool> go{false};
            ThreadFailures failures;
            std::vector<std::thread> threads;
            for (int t = 0; t < 3; ++t) {
                threads.emplace_back([link, &go, &failures] {
                    while (!go) {
                    }
                    for (int i = 0; i < 20; ++i) {
                        // The link's own failures are expected once it is
                        // closed; anything else it throws is a fault.
                        failures.run(
                            [&] { failure_of([&] { link->read_holding_registers(i, 2, 1); }); });
                    }
                });
            }
            go = true;
            link->close();
            link.reset(); // the threads keep it alive until they are done
            for (auto& thread : threads)
                thread.join();
            QVERIFY2(failures.text().isEmpty(), qPrintable(failures.text()));
        }
        slave.set_fault(FaultySlave::Fault::none);
    }

    void the_line_stays_silent_between_frames() {
        FaultySlave& slave = *fixture->slave;
        SerialLine line;
        line.set_recording(true);
        QString error;
        QVERIFY2(line.start(slave.device_path(), LineSettings(), &error), qPrintable(error));
        // At 1200 baud, 3.5 characters of 11 bits last 32 ms.
        SerialSettings settings = settings_for(line.master_device());
        settings.baudrate = 1200;
        ModbusLink link(settings, 2000);
        LINK_OK(link.open());
        for (int i = 0; i < 5; ++i)
            LINK_OK(link.read_holding_registers(0, 2, 1));
        const auto traffic = line.traffic();
        int gaps = 0;
        for (std::size_t i = 1; i < traffic.size(); ++i) {
            if (traffic[i].from_master && !traffic[i - 1].from_master) {
                ++gaps;
                QVERIFY(traffic[i].began - traffic[i - 1].ended >=
                        std::chrono::microseconds(32083));
            }
        }
        QCOMPARE(gaps, 4);
    }
};

QTEST_GUILESS_MAIN(TestModbusLink)
#include "test_modbus_link.moc"
