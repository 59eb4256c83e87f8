/*
 * Drives the client window through its widgets against a simulated slave and checks reading,
 * polling, connecting and closing from the outside. Tests that exchange data start the slave from
 * the shared fixture first, then connect a window, fill its fields and trigger a read or start the
 * timer. Results are then taken from the status label, the message log and, where it matters what
 * reached the line, the slave's own count of requests. A wait for pending reads has to come before
 * the log is compared with that count, because a poll still under way adds its lines late.
 */
#include "sim_fixture.h"
#include "window_probe.h"

#include "modbus_link.h"
#include "timeouts.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

// QtTest runs init and cleanup around each data row as well as each plain test, so registers,
// faults and recording set on the slave in one row never carry over to the next. The windows are
// locals of the test functions, so they are gone before cleanup drops the fixture, even when a
// failed check returns early.
class TestReading : public QObject {
    Q_OBJECT

    std::unique_ptr<SimFixture> fixture;

private:
    // The texts go into the fields unparsed, so a test can pass malformed input. The start is read
    // as hexadecimal and the count as decimal: "20" and "2" ask for registers 0x20 and 0x21.
    static void set_inputs(ModbusClientWindow& w, const QString& start, const QString& count,
                           const QString& slave = QStringLiteral("1")) {
        child<QLineEdit>(w, "reg_input")->setText(start);
        child<QLineEdit>(w, "count_input")->setText(count);
        child<QLineEdit>(w, "addr_input")->setText(slave);
    }
    // The prefix has to match from the first character, so the lines must come without timestamps,
    // as messages_after_clear returns them.
    static int count_of(const QStringList& lines, const QString& prefix) {
        int n = 0;
        for (const QString& line : lines)
            n += line.startsWith(prefix);
        return n;
    }

private slots:
    // A runtime directory of its own for every test, so that no COM link
    // outlives the test that made it, and the simulated slave once started.
    void init() { fixture = std::make_unique<SimFixture>(); }
    void cleanup() { fixture.reset(); }

    void not_connected_says_so() {
        ModbusClientWindow w;
        read_once(w);
        QCOMPARE(status(w), QStringLiteral("Not connected"));
        // The whole log is this one line: without a connection not even a request preview is
        // written before the refusal.
        QCOMPARE(shown_messages(w), QStringList{"Not connected"});
    }

    void a_read_logs_preview_and_table_data() {
        QTest::addColumn<int>("start");
        QTest::addColumn<QList<int>>("values");
        QTest::addColumn<QString>("preview");
        QTest::addColumn<QStringList>("table");
        // The table fills downwards, ten registers to a column, so the eleventh value (0x10 + 10 =
        // 0x1A) stands beside the first. The preview is the Modbus frame: slave 01, function 03,
        // start 0010, count 000c for 12, then the CRC with its low byte first.
        QTest::newRow("0x0010, 12")
            << 0x10 << QList<int>{100, 0, 65535, 7, 42, 1, 2, 3, 4, 5, 1234, 9}
            << "01 03 00 10 00 0c 44 0a"
            << QStringList{"0010H:   100      001AH:  1234",
                           "0011H:     0      001BH:     9",
                           "0012H: 65535",
                           "0013H:     7",
                           "0014H:    42",
                           "0015H:     1",
                           "0016H:     2",
                           "0017H:     3",
                           "0018H:     4",
                           "0019H:     5"};
        // The block ends exactly at the last address, 0xFFFD + 3 - 1 = 0xFFFF. Three values fit in
        // one column, so each row holds a single register.
        QTest::newRow("0xFFFD, 3") << 0xFFFD << QList<int>{1, 2, 3} << "01 03 ff fd 00 03 a4 2f"
                                   << QStringList{"FFFDH:     1", "FFFEH:     2", "FFFFH:     3"};
    }
    void a_read_logs_preview_and_table() {
        QFETCH(int, start);
        QFETCH(QList<int>, values);
        QFETCH(QString, preview);
        QFETCH(QStringList, table);
        FaultySlave& slave = fixture->start_slave();
        for (int i = 0; i < values.size(); ++i)
            slave.set_register(start + i, quint16(values[i]));
        ModbusClientWindow w;
        connect_window(w);
        set_inputs(w, QString::number(start, 16), QString::number(values.size()));
        // The click goes through the button itself, so its wiring is tested along with the read.
        // The wait must come before the checks, which look at the finished outcome.
        QTest::mouseClick(child<QPushButton>(w, "read_button"), Qt::LeftButton);
        wait_for_reads(w);
        QCOMPARE(status(w), QStringLiteral("Read successful"));
        QCOMPARE(messages_after_clear(w),
                 QStringList({"Read request: " + preview, "Read successful"}) + table);
        // Table lines carry no timestamp; messages do.
        QCOMPARE(shown_rows(w).mid(3), table);

        // The box is ticked after the read, so it has to act on rows already in the log. The
        // request line goes, and so does the earlier row that mid(3) skipped above; the outcome
        // and the table stay.
        child<QCheckBox>(w, "hide_checkbox")->setChecked(true);
        QCOMPARE(shown_messages(w), QStringList{"Read successful"} + table);
    }

    // Every refusal of the read's fields is in test_request_input; here
    // the window reports what the parser returns, and sends nothing.
    void inputs_are_checked_before_anything_is_sent_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("count");
        QTest::addColumn<QString>("slave");
        QTest::addColumn<QString>("expected_status");
        QTest::addColumn<QString>("message");
        // Text that cannot be parsed gives the status "Input error", while a number that parses
        // but lies outside the permitted range gives "Read error", as in the next row.
        QTest::newRow("empty start")
            << ""
            << "10"
            << "1"
            << "Input error"
            << "Input error: Register Address must be a valid hexadecimal number (0-FFFF)";
        // 126 is a well-formed number, one more than the 125 registers a single Modbus read may
        // ask for.
        QTest::newRow("count 126") << "0"
                                   << "126"
                                   << "1"
                                   << "Read error"
                                   << "Read error: Read count 126 is out of range (1-125)";
    }
    void inputs_are_checked_before_anything_is_sent() {
        QFETCH(QString, start);
        QFETCH(QString, count);
        QFETCH(QString, slave);
        QFETCH(QString, expected_status);
        QFETCH(QString, message);
        // The slave runs and the window is connected, so the zero requests checked at the end come
        // from the refusal and not from a closed line.
        FaultySlave& sim = fixture->start_slave();
        ModbusClientWindow w;
        connect_window(w);
        set_inputs(w, start, count, slave);
        read_once(w);
        QCOMPARE(status(w), expected_status);
        // A single message means that no "Read request" line was logged either: the refusal comes
        // before the preview is built.
        QCOMPARE(messages_after_clear(w), QStringList{message});
        QCOMPARE(sim.requests_seen(), 0);
    }

    // A slave no one answers at is the link's to refuse: the log shows the
    // request first, as for a write, then the refusal, and the line stays quiet.
    void a_read_for_a_slave_no_one_answers_is_shown_then_refused_data() {
        QTest::addColumn<QString>("slave");
        QTest::addColumn<QString>("preview");
        QTest::addColumn<QString>("refusal");
        // The first byte of each preview is the slave address as typed: 00 here, f8 for 248 and ff
        // for 255. 248 is the first address past the valid range and 255 the largest that fits in
        // the byte.
        QTest::newRow("broadcast") << "0"
                                   << "00 03 00 00 00 0a c4 1c"
                                   << "Read error: slave address 0 is the broadcast address, which "
                                      "no slave answers; use 1-247";
        QTest::newRow("248") << "248"
                             << "f8 03 00 00 00 0a d1 a4"
                             << "Read error: slave address 248 is out of range (1-247)";
        QTest::newRow("255") << "255"
                             << "ff 03 00 00 00 0a d0 13"
                             << "Read error: slave address 255 is out of range (1-247)";
    }
    void a_read_for_a_slave_no_one_answers_is_shown_then_refused() {
        QFETCH(QString, slave);
        QFETCH(QString, preview);
        QFETCH(QString, refusal);
        FaultySlave& sim = fixture->start_slave();
        // Recording is switched on before the window connects, so the empty journal checked below
        // covers the whole test.
        sim.set_recording(true);
        ModbusClientWindow w;
        connect_window(w);
        set_inputs(w, QStringLiteral("0"), QStringLiteral("10"), slave);
        QTest::mouseClick(child<QPushButton>(w, "read_button"), Qt::LeftButton);
        wait_for_reads(w);
        QCOMPARE(status(w), QStringLiteral("Read error"));
        QCOMPARE(messages_after_clear(w), QStringList({"Read request: " + preview, refusal}));
        // The simulated slave hears broadcasts as well as its own address, so
        // its journal shows a broadcast never reached the line; for 248 and
        // up the refusal's wording is the link's, given before any exchange
        // (one would have ended in a time-out).
        QVERIFY(sim.journal().empty());
        // The link is as good as before.
        set_inputs(w, QStringLiteral("0"), QStringLiteral("1"));
        // set_inputs has put the slave address back to its default of 1, so this read does go out
        // and is answered.
        read_once(w);
        QCOMPARE(status(w), QStringLiteral("Read successful"));
    }

    void the_last_register_can_be_read() {
        fixture->start_slave();
        ModbusClientWindow w;
        connect_window(w);
        // The spaces, the 0x prefix and the lower-case digits must all be accepted. 0xFF83 + 124 =
        // 0xFFFF, so the largest permitted count ends on the last address there is.
        set_inputs(w, QStringLiteral(" 0xff83 "), QStringLiteral("125"));
        read_once(w);
        QCOMPARE(status(w), QStringLiteral("Read successful"));
        // Two messages, then ten table rows: 125 registers at ten to a column make 13 columns, the
        // last one half full. Register 124 falls in column 124 / 10 = 12 and row 124 % 10 = 4,
        // counted from zero.
        QCOMPARE(messages_after_clear(w).size(), 2 + 10);
        // Register 124 of the block stands in row 4, last column.
        QVERIFY(messages_after_clear(w).at(2 + 4).endsWith(QLatin1String("FFFFH: 65535")));
    }

    // The messages are regular expressions, so literal brackets and dots are escaped and measured
    // times are given as digit patterns. Each must match the entire message, so extra text at
    // either end fails the row.
    void faults_become_read_errors_and_the_next_read_is_clean_data() {
        QTest::addColumn<FaultySlave::Fault>("fault");
        QTest::addColumn<QString>("message"); // a pattern matched against the whole message
        using F = FaultySlave::Fault;
        QTest::newRow("illegal address")
            << F::exception_illegal_address
            << "Read error: slave 1 answered with exception 2 \\(illegal data address\\)";
        QTest::newRow("busy") << F::exception_busy
                              << "Read error: slave 1 answered with exception 6 \\(slave device "
                                 "busy\\)";
        QTest::newRow("no answer")
            << F::no_answer << "Read error: no response from slave 1 within 2 s";
        QTest::newRow("late answer") << F::late_answer
                                     << "Read error: slave 1 answered 2\\.\\d\\d s after the "
                                        "request, later than the 2 s time-out; nothing shown";
        QTest::newRow("bad crc") << F::bad_crc
                                 << "Read error: response from slave 1 rejected: bad CRC";
        QTest::newRow("other slave")
            << F::wrong_slave << "Read error: response from slave 1 rejected: it came from slave 2";
        QTest::newRow("short answer")
            << F::short_answer
            << "Read error: incomplete response from slave 1: the answer began \\d+\\.\\d\\d s "
               "after the request and stopped short";
        QTest::newRow("trailing junk")
            << F::trailing_junk
            << "Read error: response from slave 1 rejected: 3 unexpected byte\\(s\\) followed it";
        // Never "Read successful" first: too few values is a failed read.
        QTest::newRow("fewer values")
            << F::fewer_values
            << "Read error: response from slave 1 rejected: it carried 1 value, 2 requested";
    }
    void faults_become_read_errors_and_the_next_read_is_clean() {
        QFETCH(FaultySlave::Fault, fault);
        QFETCH(QString, message);
        FaultySlave& slave = fixture->start_slave();
        // 2300 ms lies past the 2 s time-out but under 3 s, so the reported delay fits the pattern
        // 2\.\d\d of the late answer row.
        slave.set_late_delay_ms(2300);
        ModbusClientWindow w;
        connect_window(w);
        set_inputs(w, QStringLiteral("20"), QStringLiteral("2"));
        slave.set_fault(fault);
        read_once(w);
        QCOMPARE(status(w), QStringLiteral("Read error"));
        const QStringList shown = messages_after_clear(w);
        // Exactly the request and the error: no table line may show values from a rejected answer.
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown.at(0), QStringLiteral("Read request: 01 03 00 20 00 02 c5 c1"));
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(message))
                     .match(shown.at(1))
                     .hasMatch(),
                 qPrintable(shown.at(1)));
        // Gives the slave up to 5 s to count its one late answer before the fault is lifted and
        // the register changed.
        if (fault == FaultySlave::Fault::late_answer)
            QTRY_COMPARE_WITH_TIMEOUT(slave.late_answers_sent(), 1, 5000);
        slave.set_fault(FaultySlave::Fault::none);
        // The value changes after the failed read, so an old answer taken for the new one would
        // not show 7. Register 0x21 is left alone and holds its own address, 33, as unset
        // registers of this slave do.
        slave.set_register(0x20, 7);
        // Drops the first read's lines, so that the exact comparison below sees the second read
        // alone.
        w.clear_results();
        read_once(w);
        // It may first wait, and say so, for the failed read's answer.
        const QStringList next = messages_after_clear(w).filter(QRegularExpression(
            QStringLiteral("^(?!Waiting up to [0-9.]+ s for a late answer to the previous request "
                           "before sending$)")));
        QCOMPARE(next, QStringList({"Read request: 01 03 00 20 00 02 c5 c1", "Read successful",
                                    "0020H:     7", "0021H:    33"}));
    }

    void polling_starts_ticks_and_stops() {
        FaultySlave& slave = fixture->start_slave();
        ModbusClientWindow w;
        connect_window(w);
        auto* start = child<QPushButton>(w, "start_button");
        auto* read = child<QPushButton>(w, "read_button");
        QTest::mouseClick(start, Qt::LeftButton);
        QCOMPARE(start->text(), QStringLiteral("Stop"));
        QVERIFY(!read->isEnabled());
        // Polling locks out single reads but not writes, which may be sent between polls.
        QVERIFY(child<QPushButton>(w, "write_button")->isEnabled());
        // The QTRY macros run the event loop while they wait, which lets the window's timer tick.
        // The 10 s is only an upper bound; at 100 ms the third request is due well within a
        // second.
        QTRY_VERIFY_WITH_TIMEOUT(slave.requests_seen() >= 3, 10000);
        // A failed poll does not stop polling.
        slave.set_fault(FaultySlave::Fault::exception_busy);
        // Counted from after the fault is set. The second further request can only go out once the
        // poll before it is over, which shows that a busy answer did not end the polling.
        const int before = slave.requests_seen();
        QTRY_VERIFY_WITH_TIMEOUT(slave.requests_seen() >= before + 2, 10000);
        slave.set_fault(FaultySlave::Fault::none);
        QTest::mouseClick(start, Qt::LeftButton);
        QCOMPARE(start->text(), QStringLiteral("Start"));
        QVERIFY(read->isEnabled());
        // A poll may still be under way when Stop is clicked. Without this wait its lines could be
        // missing from the log when they are counted against the slave's requests.
        wait_for_reads(w);

        const QStringList messages = messages_after_clear(w);
        QCOMPARE(messages.first(), QStringLiteral("Started sending with interval 100 ms"));
        // indexOf gives -1 when the message is missing, so the check for a position above 0 also
        // proves that it was logged, and after the start message.
        const int stopped = int(messages.indexOf(QStringLiteral("Stopped sending")));
        QVERIFY(stopped > 0);
        // A poll in flight at the click is told after it, and no other.
        QVERIFY(count_of(messages.mid(stopped), QStringLiteral("Read request: ")) <= 1);
        // Each request the slave saw has its line in the log and none is logged without being
        // sent, failed polls included.
        QCOMPARE(count_of(messages, QStringLiteral("Read request: ")), slave.requests_seen());
        QVERIFY(count_of(messages, QStringLiteral("Read successful")) >= 3);
        QVERIFY(count_of(messages, QStringLiteral("Read error: ")) >= 2);
    }

    void disconnect_while_polling_stops_first() {
        FaultySlave& slave = fixture->start_slave();
        ModbusClientWindow w;
        connect_window(w);
        w.toggle_timer();
        QTRY_VERIFY_WITH_TIMEOUT(slave.requests_seen() >= 1, 10000);
        QTest::mouseClick(child<QPushButton>(w, "disconnect_button"), Qt::LeftButton);
        wait_for_reads(w);
        const QStringList messages = messages_after_clear(w);
        const int stopped = int(messages.indexOf(QStringLiteral("Stopped sending")));
        QVERIFY(stopped > 0);
        // The two messages stand next to each other, so a poll in flight reports after both.
        // value() returns an empty string past the end of the list, so a missing message fails the
        // comparison instead of reading out of range.
        QCOMPARE(messages.value(stopped + 1), QStringLiteral("Disconnected"));
        // A poll in flight at the click is told after it, and no other.
        QVERIFY(count_of(messages.mid(stopped), QStringLiteral("Read request: ")) <= 1);
        QCOMPARE(count_of(messages, QStringLiteral("Read request: ")), slave.requests_seen());
        auto* start = child<QPushButton>(w, "start_button");
        QCOMPARE(start->text(), QStringLiteral("Start"));
        QVERIFY(!start->isEnabled());
        QVERIFY(!child<QPushButton>(w, "read_button")->isEnabled());
        QVERIFY(child<QPushButton>(w, "connect_button")->isEnabled());
        const int seen = slave.requests_seen();
        // 300 ms is three intervals of the default 100 ms, so a timer left running would have sent
        // further requests by then.
        QTest::qWait(300);
        QCOMPARE(slave.requests_seen(), seen);
    }

    void a_slow_read_is_followed_by_one_read_not_a_burst() {
        FaultySlave& slave = fixture->start_slave();
        // The request times compared below come from this recording, so it has to be on before
        // polling starts.
        slave.set_recording(true);
        ModbusClientWindow w;
        connect_window(w);
        slave.set_fault(FaultySlave::Fault::no_answer);
        w.toggle_timer();
        // The first poll waits out the 2-second time-out, while 20 ticks fall due.
        QTRY_VERIFY_WITH_TIMEOUT(
            count_of(messages_after_clear(w), QStringLiteral("Read error: ")) >= 1, 10000);
        slave.set_fault(FaultySlave::Fault::none);
        // Enough requests after the slow one for the spacing check to cover both the read that
        // follows at once and the return to the normal interval.
        QTRY_VERIFY_WITH_TIMEOUT(slave.requests_seen() >= 6, 10000);
        w.toggle_timer();
        wait_for_reads(w);

        // The times are in milliseconds. Requests at 0, 2000, 2005 and 2105 pass, since each run
        // of three has a gap of at least 50; 2000, 2005 and 2010 would fail with two gaps of 5.
        // The 50 is half the interval, which leaves room for jitter.
        const auto times = slave.request_times();
        // A read that took longer than the interval is followed by one read
        // at once, then the interval again; queued ticks would show as several
        // requests right behind each other. (Timers never fire early by more
        // than a few percent.)
        for (std::size_t i = 2; i < times.size(); ++i)
            QVERIFY2(times[i] - times[i - 1] >= 50 || times[i - 1] - times[i - 2] >= 50,
                     qPrintable(QStringLiteral("requests %1, %2 and %3 within %4 ms")
                                    .arg(i - 2)
                                    .arg(i - 1)
                                    .arg(i)
                                    .arg(times[i] - times[i - 2])));
        QCOMPARE(count_of(messages_after_clear(w), QStringLiteral("Read request: ")),
                 slave.requests_seen());
    }

    void a_vanishing_device_gives_read_errors_until_it_is_back() {
        fixture->start_slave();
        ModbusClientWindow w;
        connect_window(w);
        w.toggle_timer();
        QTRY_VERIFY_WITH_TIMEOUT(fixture->slave->requests_seen() >= 2, 10000);
        // The adapter is pulled out: its end of the line closes under the poll.
        fixture->slave->stop();
        // Five errors, not one: polling has to go on while the device is gone, each poll failing
        // in its turn.
        QTRY_VERIFY_WITH_TIMEOUT(
            count_of(messages_after_clear(w), QStringLiteral("Read error: ")) >= 5, 20000);
        QCOMPARE(status(w), QStringLiteral("Read error"));
        const QStringList messages = messages_after_clear(w);
        // Searched from the end, because the first error after the unplugging may come from an
        // exchange already under way and be worded differently. The wait above guarantees a match,
        // so the iterator can be dereferenced without a check.
        const QString last_error =
            *std::find_if(messages.rbegin(), messages.rend(), [](const QString& m) {
                return m.startsWith(QLatin1String("Read error: "));
            });
        QVERIFY2(last_error.contains(QLatin1String("serial port ")), qPrintable(last_error));

        // The window is still polling here, so disconnecting has to stop the timer as well as
        // close the port before the slave comes back.
        w.disconnect_modbus();
        QCOMPARE(status(w), QStringLiteral("Disconnected"));
        // Plugged in again.
        fixture->start_slave();
        w.connect_modbus();
        QCOMPARE(status(w), QStringLiteral("Connected successfully"));
        read_once(w);
        QCOMPARE(status(w), QStringLiteral("Read successful"));
    }

    void closing_the_window_stops_polling_at_once() {
        FaultySlave& slave = fixture->start_slave();
        // With no answer the first poll stays under way for up to 2 s, so the window is closed in
        // the middle of an exchange.
        slave.set_fault(FaultySlave::Fault::no_answer);
        ModbusClientWindow w;
        w.show();
        connect_window(w);
        // At 10 ms about ten ticks fall due in the 100 ms wait below, so a timer that survived the
        // closing would show.
        child<QLineEdit>(w, "interval_input")->setText(QStringLiteral("10"));
        w.toggle_timer();
        QTRY_COMPARE_WITH_TIMEOUT(slave.requests_seen(), 1, 10000);
        w.close();
        const int seen = slave.requests_seen();
        // Ticks that were due go nowhere once the window is closed.
        QTest::qWait(100);
        QCOMPARE(slave.requests_seen(), seen);
        // The port is free again: the link let go of it when the window closed.
        ModbusLink other(SerialSettings{QStringLiteral("COM1")}, response_timeout_ms);
        // The window object still exists here, so it is the closing and not the destructor that
        // must have released the port. A link still holding COM1 would make this open fail, as the
        // next test shows for two windows.
        QCOMPARE(outcome([&] { other.open(); }), QStringLiteral("(success)"));
    }

    void a_second_window_cannot_take_a_port_in_use() {
        fixture->start_slave();
        ModbusClientWindow first;
        connect_window(first);
        ModbusClientWindow second;
        // The reason goes to the diagnostics stream.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("in use by another connection")));
        // The expected warning is registered before this call because QtTest matches messages as
        // they arrive, and it fails the test if the warning never comes.
        second.connect_modbus();
        QCOMPARE(status(second), QStringLiteral("Connection failed"));
        // The log names only the port; the reason is in the status label's tooltip.
        QCOMPARE(shown_messages(second).last(), QStringLiteral("Failed to connect to COM1"));
        const QString reason = child<QLabel>(second, "status_label")->toolTip();
        QVERIFY2(reason.endsWith(QLatin1String(": in use by another connection of this program")),
                 qPrintable(reason));
        // Connecting must stay possible after a failure, since the port may become free later, as
        // it does below.
        QVERIFY(child<QPushButton>(second, "connect_button")->isEnabled());
        // The refused attempt must not have disturbed the connection that holds the port.
        read_once(first);
        QCOMPARE(status(first), QStringLiteral("Read successful"));
        first.disconnect_modbus();
        second.connect_modbus();
        QCOMPARE(status(second), QStringLiteral("Connected successfully"));
        // A successful connection clears the tooltip, so the reason for the earlier failure does
        // not linger.
        QCOMPARE(child<QLabel>(second, "status_label")->toolTip(), QString());
    }

    // Every refusal of the interval is in test_request_input; here Start
    // reports what the parser returns, and does not poll.
    void start_refuses_an_unusable_interval_data() {
        QTest::addColumn<QString>("interval");
        QTest::addColumn<QString>("message");
        QTest::newRow("text")
            << "fast"
            << "Input error: Send Interval must be a decimal number of milliseconds (1-1000)";
    }
    void start_refuses_an_unusable_interval() {
        QFETCH(QString, interval);
        QFETCH(QString, message);
        fixture->start_slave();
        ModbusClientWindow w;
        connect_window(w);
        child<QLineEdit>(w, "interval_input")->setText(interval);
        w.toggle_timer();
        QCOMPARE(status(w), QStringLiteral("Input error"));
        // The error is the only message, so "Started sending" was not logged for an interval that
        // was refused.
        QCOMPARE(messages_after_clear(w), QStringList{message});
        QCOMPARE(child<QPushButton>(w, "start_button")->text(), QStringLiteral("Start"));
        // The timer is looked up by object name. If the window's timer is renamed, findChild
        // returns null and this line crashes instead of failing the check.
        QVERIFY(!w.findChild<QTimer*>(QStringLiteral("timer"))->isActive());
    }
};

// QTEST_MAIN provides the QApplication that the widgets need. The moc output is included after it
// because the Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(TestReading)
#include "test_reading.moc"
