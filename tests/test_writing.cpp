#include "sim_fixture.h"
#include "window_probe.h"

#include "modbus_link.h"
#include "write_worker.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <mutex>

class TestWriting : public QObject {
    Q_OBJECT

    std::unique_ptr<SimFixture> fixture;

private:
    static void set_write(ModbusClientWindow& w, const QString& value, const QString& address,
                          const QString& count = QStringLiteral("1"),
                          const QString& slave = QStringLiteral("1")) {
        child<QLineEdit>(w, "write_input")->setText(value);
        child<QLineEdit>(w, "write_reg_input")->setText(address);
        child<QLineEdit>(w, "write_count_input")->setText(count);
        child<QLineEdit>(w, "addr_input")->setText(slave);
    }
    // The messages as a line already known would have them: a write whose
    // only reply was a copy of it, on a line not yet known, may be read back
    // (its lines are checked in a_write_reports_every_step...).
    static QStringList without_read_back(QStringList lines) {
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const QString& line) {
                                       return line.startsWith(QLatin1String(
                                                  "Only a copy of the write request came back")) ||
                                              line.startsWith(QLatin1String("Read-back request "));
                                   }),
                    lines.end());
        for (QString& line : lines)
            if (line.startsWith(QLatin1String("Wrote ")))
                line.remove(QLatin1String(", confirmed by reading it back"));
        return lines;
    }
    // Waits for every write to end and for its last reports to arrive. Until
    // reads have shown whether the line echoes, a write whose only reply is a
    // copy of it waits twice the time-out, and reads its register back.
    static void settle(ModbusClientWindow& w) {
        QTRY_COMPARE_WITH_TIMEOUT(w.findChildren<WriteThread*>().size(), 0, 60000);
    }

private slots:
    // A runtime directory of its own for every test, so that no COM link
    // outlives the test that made it, and the simulated slave once started.
    void init() { fixture = std::make_unique<SimFixture>(); }
    void cleanup() { fixture.reset(); }

    // Before anything has shown whether the line echoes, a lone copy of the
    // write is its reply or an adapter's echo with nobody behind it; the
    // register read back tells, and says it was the program that asked.
    // Once a read has shown the line, a write is told in its usual steps.
    void a_write_reports_every_step_and_changes_the_register() {
        FaultySlave& slave = fixture->start_slave();
        slave.set_recording(true);
        slave.set_register(0x10, 0);
        ModbusClientWindow w;
        connect_window_for_writes(w);
        set_write(w, QStringLiteral("1"), QStringLiteral("10"));
        QTest::mouseClick(child<QPushButton>(w, "write_button"), Qt::LeftButton);
        settle(w);
        const QStringList first = messages_after_clear(w);
        const QStringList steps = {"Writing to address=16, value=1, slave_id=1",
                                   "Raw request: 01 06 00 10 00 01 49 cf", "Sending write request"};
        // A software slave on a virtual port may answer so soon that no
        // wire could have carried it: then the copy can only be the reply.
        const QStringList told =
            steps + QStringList{"Write request completed", "Wrote 1 to register 0010H"};
        const QStringList read_back =
            steps + QStringList{"Only a copy of the write request came back, which may not "
                                "have been the slave's reply; reading register 0010H back to "
                                "confirm the write",
                                "Read-back request (sent by this program to confirm the "
                                "write): 01 03 00 10 00 01 85 cf",
                                "Write request completed",
                                "Wrote 1 to register 0010H, confirmed by reading it back"};
        if (first.size() == told.size()) {
            QCOMPARE(first, told);
        } else {
            QCOMPARE(first, read_back);
            QCOMPARE(slave.journal().size(), std::size_t(2));
        }
        QCOMPARE(status(w), QStringLiteral("Write successful"));
        QCOMPARE(slave.register_value(0x10), quint16(1));

        // Read back through the window, as an operator would.
        child<QLineEdit>(w, "reg_input")->setText(QStringLiteral("10"));
        child<QLineEdit>(w, "count_input")->setText(QStringLiteral("1"));
        w.clear_results();
        read_once(w);
        QCOMPARE(messages_after_clear(w).last(), QStringLiteral("0010H:     1"));

        // The line is known now: no read-back.
        const std::size_t asked = slave.journal().size();
        set_write(w, QStringLiteral("2"), QStringLiteral("10"));
        w.clear_results();
        w.write_registers();
        settle(w);
        QCOMPARE(messages_after_clear(w),
                 QStringList({"Writing to address=16, value=2, slave_id=1",
                              "Raw request: 01 06 00 10 00 02 09 ce", "Sending write request",
                              "Write request completed", "Wrote 2 to register 0010H"}));
        QCOMPARE(slave.journal().size(), asked + 1);
        QCOMPARE(slave.register_value(0x10), quint16(2));
    }

    // Every refusal of the write's fields is in test_request_input; here
    // what the parser passes on reaches the worker and the link, and what it
    // refuses is reported by the window with nothing sent.
    void values_and_inputs_are_checked_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("count");
        QTest::addColumn<QString>("slave_text");
        QTest::addColumn<QString>("expected_status");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<int>("register_after");

        QTest::newRow("5,7 writes 5")
            << "5, 7"
            << "20"
            << "1"
            << "1"
            << "Write successful"
            << QStringList{"Writing to address=32, value=5, slave_id=1",
                           "Raw request: 01 06 00 20 00 05 48 03", "Sending write request",
                           "Write request completed", "Wrote 5 to register 0020H"}
            << 5;
        QTest::newRow("70000 is refused")
            << "70000"
            << "20"
            << "1"
            << "1"
            << "Write error"
            << QStringList{"Writing to address=32, value=70000, slave_id=1",
                           "Raw request: 01 06 00 20 11 70 85 b4", "Sending write request",
                           "Write error: value 70000 does not fit in a register (0-65535)"}
            << 0x20;
        QTest::newRow("-1 is refused")
            << "-1"
            << "20"
            << "1"
            << "1"
            << "Write error"
            << QStringList{"Writing to address=32, value=-1, slave_id=1",
                           "Raw request: 01 06 00 20 ff ff 89 b0", "Sending write request",
                           "Write error: value -1 does not fit in a register (0-65535)"}
            << 0x20;
        QTest::newRow("a 30-digit value is refused")
            << "100000000000000000000000000000"
            << "20"
            << "1"
            << "1"
            << "Write error"
            << QStringList{"Writing to address=32, value=100000000000000000000000000000, "
                           "slave_id=1",
                           "Raw request: 01 06 00 20 00 00 88 00", "Sending write request",
                           "Write error: value 100000000000000000000000000000 does not fit in a "
                           "register (0-65535)"}
            << 0x20;
        QTest::newRow("count 2")
            << "1"
            << "20"
            << "2"
            << "1"
            << "Write error"
            << QStringList{"Write error: Only single register write is supported in this mode"}
            << 0x20;
        QTest::newRow("broadcast slave")
            << "9"
            << "20"
            << "1"
            << "0"
            << "Write error"
            << QStringList{"Writing to address=32, value=9, slave_id=0",
                           "Raw request: 00 06 00 20 00 09 49 d7", "Sending write request",
                           "Write error: slave address 0 is the broadcast address, which no slave "
                           "answers; use 1-247"}
            << 0x20;
        // The slave is refused before the value, whatever the value.
        QTest::newRow("broadcast slave and a value past a register")
            << "70000"
            << "20"
            << "1"
            << "0"
            << "Write error"
            << QStringList{"Writing to address=32, value=70000, slave_id=0",
                           "Raw request: 00 06 00 20 11 70 84 65", "Sending write request",
                           "Write error: slave address 0 is the broadcast address, which no slave "
                           "answers; use 1-247"}
            << 0x20;
        QTest::newRow("broadcast slave and a 30-digit value")
            << "100000000000000000000000000000"
            << "20"
            << "1"
            << "0"
            << "Write error"
            << QStringList{"Writing to address=32, value=100000000000000000000000000000, "
                           "slave_id=0",
                           "Raw request: 00 06 00 20 00 00 89 d1", "Sending write request",
                           "Write error: value 100000000000000000000000000000 does not fit in a "
                           "register (0-65535)"}
            << 0x20;
        QTest::newRow("reserved slave and a negative value")
            << "-1"
            << "20"
            << "1"
            << "250"
            << "Write error"
            << QStringList{"Writing to address=32, value=-1, slave_id=250",
                           "Raw request: fa 06 00 20 ff ff 9c 3b", "Sending write request",
                           "Write error: slave address 250 is out of range (1-247)"}
            << 0x20;
    }
    void values_and_inputs_are_checked() {
        QFETCH(QString, value);
        QFETCH(QString, address);
        QFETCH(QString, count);
        QFETCH(QString, slave_text);
        QFETCH(QString, expected_status);
        QFETCH(QStringList, messages);
        QFETCH(int, register_after);
        FaultySlave& slave = fixture->start_slave();
        ModbusClientWindow w;
        connect_window_for_writes(w);
        set_write(w, value, address, count, slave_text);
        w.write_registers();
        settle(w);
        QCOMPARE(without_read_back(messages_after_clear(w)), messages);
        QCOMPARE(status(w), expected_status);
        QCOMPARE(int(slave.register_value(0x20)), register_after);
        if (expected_status != QLatin1String("Write successful"))
            QCOMPARE(slave.requests_seen(), 0);
    }

    void slave_exceptions_end_in_write_error() {
        FaultySlave& slave = fixture->start_slave();
        slave.set_fault(FaultySlave::Fault::exception_illegal_address);
        ModbusClientWindow w;
        connect_window_for_writes(w);
        w.write_registers();
        settle(w);
        QCOMPARE(
            messages_after_clear(w).mid(3),
            QStringList({"Write request completed",
                         "Write error: slave 1 answered with exception 2 (illegal data address)"}));
        QCOMPARE(status(w), QStringLiteral("Write error"));
    }

    void a_reply_that_does_not_echo_the_write_is_an_error() {
        FaultySlave& slave = fixture->start_slave();
        slave.set_fault(FaultySlave::Fault::wrong_echo);
        ModbusClientWindow w;
        connect_window_for_writes(w);
        set_write(w, QStringLiteral("6"), QStringLiteral("20"));
        w.write_registers();
        settle(w);
        QCOMPARE(
            messages_after_clear(w).last(),
            QStringLiteral("Write error: response from slave 1 rejected: the reply does not "
                           "echo register 32 and value 6 (it carried register 32 and value 7); "
                           "the write may have taken effect"));
        QCOMPARE(status(w), QStringLiteral("Write error"));
        QVERIFY(!messages_after_clear(w).contains(QStringLiteral("Wrote 6 to register 0020H")));
        QCOMPARE(slave.register_value(0x20), quint16(0x20));
    }

    void a_write_leaves_its_link_retrying_once() {
        FaultySlave& slave = fixture->start_slave();
        auto link = std::make_shared<ModbusLink>(SerialSettings{QStringLiteral("COM1")}, 2000);
        LINK_OK(link->open());
        QCOMPARE(link->retry_count(), 0);
        WriteThread worker(link, 0x10, IntegerText::from_int64(4), 1);
        worker.start();
        QVERIFY(worker.wait(10000));
        QCOMPARE(slave.register_value(0x10), quint16(4));
        QCOMPARE(link->retry_count(), 1);
    }

    void a_closed_link_is_not_reopened_by_a_worker() {
        FaultySlave& slave = fixture->start_slave();
        auto link = std::make_shared<ModbusLink>(SerialSettings{QStringLiteral("COM1")}, 2000);
        LINK_OK(link->open());
        link->close();
        WriteThread worker(link, 3, IntegerText::from_int64(9), 1);
        // Collected on the worker's thread under a lock of our own, so that
        // reading them afterwards is ordered where a sanitizer can see it.
        std::mutex collected;
        QStringList lines, statuses;
        connect(
            &worker, &WriteThread::log_signal, &worker,
            [&](const QString& line) {
                std::lock_guard<std::mutex> lock(collected);
                lines << line;
            },
            Qt::DirectConnection);
        connect(
            &worker, &WriteThread::status_signal, &worker,
            [&](const QString& status) {
                std::lock_guard<std::mutex> lock(collected);
                statuses << status;
            },
            Qt::DirectConnection);
        worker.start();
        QVERIFY(worker.wait(10000));
        std::lock_guard<std::mutex> lock(collected);
        // One line: nothing was sent, and nothing is reopened.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(QLatin1String("Write error: the connection to ")) &&
                     lines.first().endsWith(QLatin1String(" was closed; nothing was sent")),
                 qPrintable(lines.first()));
        QCOMPARE(statuses, QStringList{QStringLiteral("Write error")});
        QVERIFY(!link->is_open());
        QCOMPARE(slave.requests_seen(), 0);
    }

    void writes_while_polling_never_mix_answers() {
        FaultySlave& slave = fixture->start_slave();
        for (int r = 0; r < 8; ++r)
            slave.set_register(0x300 + r, 0);
        ModbusClientWindow w;
        connect_window_for_writes(w);
        child<QLineEdit>(w, "interval_input")->setText(QStringLiteral("1"));
        child<QLineEdit>(w, "reg_input")->setText(QStringLiteral("100"));
        child<QLineEdit>(w, "count_input")->setText(QStringLiteral("20"));
        w.toggle_timer();

        constexpr int writes = 150;
        for (int i = 1; i <= writes; ++i) {
            set_write(w, QString::number(i), QString::number(0x300 + i % 8, 16));
            w.write_registers();
            if (i % 4 == 0)
                QTest::qWait(2);
        }
        settle(w);
        QTRY_VERIFY_WITH_TIMEOUT(slave.requests_seen() >= writes + 150, 20000);
        w.toggle_timer();

        const QStringList lines = shown_messages(w);
        int reads = 0, written = 0;
        for (int i = 0; i < lines.size(); ++i) {
            const QString& line = lines[i];
            QVERIFY2(!line.contains(QLatin1String("error")), qPrintable(line));
            if (line == QLatin1String("Read successful")) {
                ++reads;
                // Register n of this block holds n: any other answer is a mix-up.
                QCOMPARE(lines.mid(i + 1, 10),
                         QStringList(
                             {"0100H:   256      010AH:   266", "0101H:   257      010BH:   267",
                              "0102H:   258      010CH:   268", "0103H:   259      010DH:   269",
                              "0104H:   260      010EH:   270", "0105H:   261      010FH:   271",
                              "0106H:   262      0110H:   272", "0107H:   263      0111H:   273",
                              "0108H:   264      0112H:   274", "0109H:   265      0113H:   275"}));
            }
            written += line.startsWith(QLatin1String("Wrote "));
        }
        QCOMPARE(written, writes);
        QVERIFY(reads >= 100);
        // Workers run in any order; the registers hold one of the values sent to them.
        for (int r = 0; r < 8; ++r) {
            const int v = slave.register_value(0x300 + r);
            QVERIFY2(v >= 1 && v <= writes && v % 8 == r, qPrintable(QString::number(v)));
        }
    }

    void writes_reach_the_slave_in_the_order_they_were_clicked() {
        FaultySlave& slave = fixture->start_slave();
        slave.set_recording(true);
        ModbusClientWindow w;
        connect_window_for_writes(w);
        // A slave that takes 100 ms to answer: the clicks come faster than
        // the answers, and every worker waits for the one before.
        slave.set_late_delay_ms(100);
        slave.set_fault(FaultySlave::Fault::late_answer);
        QStringList clicked;
        for (int i = 0; i < 12; ++i) {
            const QString value = QString::number(20 + (i * 7) % 12);
            clicked << value;
            set_write(w, value, QStringLiteral("30"));
            w.write_registers();
            // A read clicked between writes keeps its place, too.
            if (i == 5)
                read_once(w);
        }
        settle(w);
        QStringList arrived;
        for (const auto& entry : slave.journal()) {
            const bool read_back = entry.request[1] == 3 && entry.request[3] == 0x30;
            if (entry.request[1] == 6)
                arrived << QString::number((entry.request[4] << 8) | entry.request[5]);
            else if (!read_back && arrived.size() != 6)
                QFAIL("the read did not go out between the sixth and seventh write");
        }
        QCOMPARE(arrived, clicked);
        QCOMPARE(QString::number(slave.register_value(0x30)), clicked.last());
    }

    void disconnect_ends_a_write_to_a_silent_slave_at_once() {
        FaultySlave& slave = fixture->start_slave();
        ModbusClientWindow w;
        connect_window_for_writes(w);
        slave.set_fault(FaultySlave::Fault::no_answer);
        w.write_registers();
        QTRY_COMPARE(slave.requests_seen(), 1);
        QElapsedTimer blocked;
        blocked.start();
        w.disconnect_modbus();
        // The write would otherwise hold the window until its 2 s time-out.
        QVERIFY(blocked.elapsed() < 1500);
        settle(w);
        QVERIFY2(messages_after_clear(w).filter(QStringLiteral("Write error: ")).size() == 1,
                 qPrintable(messages_after_clear(w).join(QLatin1Char('\n'))));
    }

    // Writes clicked in quick succession are told one whole write after the
    // other: a write's outcome never lands among the next write's messages,
    // where it would read as that write's. Disconnecting while the first
    // waits for its answer ends them all, each with its own error.
    void each_write_is_told_whole_before_the_next_data() {
        QTest::addColumn<FaultySlave::Fault>("fault");
        QTest::addColumn<int>("writes");
        QTest::addColumn<bool>("disconnect");
        QTest::newRow("answered") << FaultySlave::Fault::none << 30 << false;
        QTest::newRow("disconnected while the first waits")
            << FaultySlave::Fault::no_answer << 4 << true;
    }
    void each_write_is_told_whole_before_the_next() {
        QFETCH(FaultySlave::Fault, fault);
        QFETCH(int, writes);
        QFETCH(bool, disconnect);
        FaultySlave& slave = fixture->start_slave();
        slave.set_fault(fault);
        for (int round = 0; round < 5; ++round) {
            ModbusClientWindow w;
            connect_window_for_writes(w);
            const int seen = slave.requests_seen();
            for (int i = 1; i <= writes; ++i) {
                set_write(w, QString::number(i), QStringLiteral("20"));
                w.write_registers();
            }
            if (disconnect) {
                QTRY_VERIFY_WITH_TIMEOUT(slave.requests_seen() > seen, 10000);
                w.disconnect_modbus();
            }
            settle(w);
            // What the window logs itself belongs to no write.
            QStringList lines = messages_after_clear(w);
            lines.removeAll(QStringLiteral("Disconnected"));
            const QString log = lines.join(QLatin1Char('\n'));
            int write = 0;
            bool told = true;
            for (const QString& line : lines) {
                const bool outcome = line.startsWith(QLatin1String("Write error: ")) ||
                                     line.startsWith(QLatin1String("Wrote "));
                if (line.startsWith(QLatin1String("Writing to "))) {
                    QVERIFY2(told, qPrintable(log));
                    ++write;
                    QVERIFY2(line.startsWith(
                                 QStringLiteral("Writing to address=32, value=%1, ").arg(write)),
                             qPrintable(log));
                    told = false;
                } else if (outcome && told) {
                    // A write still queued at Disconnect was never sent, and
                    // is told in one line.
                    QVERIFY2(disconnect &&
                                 line.endsWith(QLatin1String(" was closed; nothing was sent")),
                             qPrintable(log));
                    ++write;
                } else if (outcome) {
                    // The first write of a connection may have been read back.
                    if (line.startsWith(QLatin1String("Wrote ")) &&
                        line != QStringLiteral("Wrote %1 to register 0020H, confirmed by "
                                               "reading it back")
                                    .arg(write))
                        QCOMPARE(line, QStringLiteral("Wrote %1 to register 0020H").arg(write));
                    told = true;
                }
            }
            QCOMPARE(write, writes);
            QVERIFY2(told, qPrintable(log));
        }
    }

    void finished_workers_are_released() {
        fixture->start_slave();
        ModbusClientWindow w;
        connect_window_for_writes(w);
        for (int i = 0; i < 1000; ++i) {
            w.write_registers();
            if (i % 50 == 49)
                settle(w);
        }
        settle(w);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(w.findChildren<WriteThread*>().size(), 0);
        // Each write is told once. Before any read has shown how the line
        // behaves, a busy machine can see the slave's reply to the first
        // write as late as an echo would come, and then says so rather than
        // claim the write.
        const QStringList shown = shown_messages(w);
        const int written = shown.filter(QStringLiteral("Wrote 1 to register 0000H")).size();
        const int ambiguous =
            shown.filter(QStringLiteral("it may have been the slave's reply")).size();
        QVERIFY2(ambiguous <= 1, qPrintable(shown.join(QLatin1Char('\n'))));
        QCOMPARE(written + ambiguous, 1000);
    }

    void disconnect_during_a_write_ends_it_with_an_error() {
        FaultySlave& slave = fixture->start_slave();
        ModbusClientWindow w;
        for (int round = 0; round < 20; ++round) {
            connect_window_for_writes(w);
            slave.set_fault(round % 2 ? FaultySlave::Fault::no_answer : FaultySlave::Fault::none);
            w.write_registers();
            if (round % 3 == 0)
                QTest::qWait(round % 5);
            QElapsedTimer blocked;
            blocked.start();
            w.disconnect_modbus();
            // Never longer than the exchange in flight.
            QVERIFY(blocked.elapsed() < 10000);
            QCOMPARE(status(w), QStringLiteral("Disconnected"));
            settle(w);
            const QStringList lines = messages_after_clear(w);
            QVERIFY2(lines.last().startsWith(QLatin1String("Write error: ")) ||
                         lines.last() == QLatin1String("Wrote 1 to register 0000H") ||
                         lines.last() == QLatin1String("Disconnected"),
                     qPrintable(lines.join(QLatin1Char('\n'))));
            QVERIFY(
                !lines.contains(QStringLiteral("Socket is not open, attempting to reconnect")) ||
                lines.last().startsWith(QLatin1String("Write error: ")));
        }
        slave.set_fault(FaultySlave::Fault::none);
    }

    void closing_during_writes_ends_cleanly() {
        FaultySlave& slave = fixture->start_slave();
        for (int round = 0; round < 10; ++round) {
            slave.set_fault(round % 2 ? FaultySlave::Fault::no_answer : FaultySlave::Fault::none);
            QElapsedTimer closing;
            {
                auto w = std::make_unique<ModbusClientWindow>();
                w->connect_modbus();
                for (int i = 0; i < 3; ++i)
                    w->write_registers();
                closing.start();
            }
            QVERIFY2(closing.elapsed() < 10000, "closing waited for more than one exchange");
        }
    }
};

QTEST_MAIN(TestWriting)
#include "test_writing.moc"
