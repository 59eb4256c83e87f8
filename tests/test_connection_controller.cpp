#include "sim_fixture.h"
#include "window_probe.h"

#include "connection_controller.h"
#include "read_worker.h"
#include "write_worker.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

int count_of(const QStringList& lines, const QString& prefix) {
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const QString& line) { return line.startsWith(prefix); }));
}

// A generous bound for what the window does at once: far below the seconds
// an exchange with a silent slave takes, far above any scheduling delay.
constexpr int at_once_ms = 1500;

SerialSettings com1() {
    SerialSettings settings;
    settings.port = QStringLiteral("COM1");
    return settings;
}

// What a controller told of its reads, one line per signal.
struct Told {
    QStringList events;
    void attach(ConnectionController& c) {
        QObject::connect(&c, &ConnectionController::read_started,
                         [this](int slave, int start, int) {
                             events << QStringLiteral("req %1/%2").arg(slave).arg(start);
                         });
        QObject::connect(
            &c, &ConnectionController::read_succeeded,
            [this](int start, const std::vector<quint16>& values, bool) {
                events
                    << QStringLiteral("ok %1=%2").arg(start).arg(values.empty() ? -1 : values[0]);
            });
        QObject::connect(&c, &ConnectionController::read_failed,
                         [this](const QString& description, bool) {
                             events << QStringLiteral("err ") + description;
                         });
        QObject::connect(&c, &ConnectionController::read_stopped,
                         [this](const QString& description) {
                             events << QStringLiteral("stop ") + description;
                         });
    }
};

bool reads_told(ConnectionController& c) {
    return c.findChildren<ReadThread*>().isEmpty();
}

} // namespace

Q_DECLARE_METATYPE(std::vector<int>)

// The connection and its exchanges, as the window drives them: no exchange
// holds the window, Stop and Disconnect end the exchange in flight, and only
// the settings not in force can be edited.
class TestConnectionController : public QObject {
    Q_OBJECT

    std::unique_ptr<SimFixture> fixture;

private slots:
    void init() { fixture = std::make_unique<SimFixture>(); }
    void cleanup() { fixture.reset(); }

    void polling_a_silent_slave_never_holds_the_window() {
        FaultySlave& slave = fixture->start_slave();
        slave.set_fault(FaultySlave::Fault::no_answer);
        ModbusClientWindow w;
        w.show();
        connect_window(w);
        // Once before any write, and once after one has set the link's retry.
        for (const bool after_write : {false, true}) {
            if (after_write) {
                child<QLineEdit>(w, "write_input")->setText(QStringLiteral("5"));
                w.write_registers();
            }
            const qint64 gap = longest_event_loop_gap([&] {
                w.toggle_timer();
                QTest::qWait(3000);
                w.toggle_timer();
            });
            QVERIFY2(gap < at_once_ms,
                     qPrintable(QStringLiteral("the window was held for %1 ms").arg(gap)));
            QTRY_VERIFY_WITH_TIMEOUT(w.findChildren<WriteThread*>().isEmpty(), 30000);
            wait_for_reads(w);
        }
        // Ticks that fell due while a read was in flight were let go: each
        // request was told, and told once.
        const QStringList shown = messages_after_clear(w);
        QCOMPARE(count_of(shown, QStringLiteral("Read request: ")),
                 count_of(shown, QStringLiteral("Read error: ")) +
                     count_of(shown, QStringLiteral("Read stopped ")));
        QVERIFY2(count_of(shown, QStringLiteral("Read request: ")) <= 4,
                 qPrintable(shown.join(QLatin1Char('\n'))));
    }

    // Each action ends a read that its slave leaves unanswered at once, with
    // the link's words, and leaves the status line to what the operator did.
    // Stop tells it as stopped, not as an error of the slave's.
    void stop_and_disconnect_end_the_read_in_flight_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("errors");
        QTest::addColumn<QString>("status");
        QTest::newRow("Stop") << "start_button"
                              << QStringList{"Read stopped before slave 1 answered"}
                              << "Connected successfully";
        // Disconnect stops polling, then closes the link: whichever the read
        // sees first ends it.
        QTest::newRow("Disconnect")
            << "disconnect_button"
            << QStringList{"Read stopped before slave 1 answered", "Read error: the connection to "}
            << "Disconnected";
    }
    void stop_and_disconnect_end_the_read_in_flight() {
        QFETCH(QString, action);
        QFETCH(QStringList, errors);
        QFETCH(QString, status);
        FaultySlave& slave = fixture->start_slave();
        slave.set_fault(FaultySlave::Fault::no_answer);
        ModbusClientWindow w;
        w.show();
        connect_window(w);
        w.toggle_timer();
        QTRY_VERIFY_WITH_TIMEOUT(slave.requests_seen() >= 1 &&
                                     count_of(shown_messages(w), QStringLiteral("Read request: ")),
                                 10000);
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(child<QPushButton>(w, qPrintable(action)), Qt::LeftButton);
        QCOMPARE(child<QPushButton>(w, "start_button")->text(), QStringLiteral("Start"));
        QTRY_VERIFY_WITH_TIMEOUT(w.findChildren<ReadThread*>().isEmpty(), at_once_ms);
        QVERIFY2(clock.elapsed() < at_once_ms, qPrintable(QString::number(clock.elapsed())));
        const QStringList shown = messages_after_clear(w);
        const QString log = shown.join(QLatin1Char('\n'));
        QCOMPARE(count_of(shown, QStringLiteral("Read request: ")), 1);
        QCOMPARE(count_of(shown, QStringLiteral("Read error: ")) +
                     count_of(shown, QStringLiteral("Read stopped ")),
                 1);
        QVERIFY2(std::any_of(errors.begin(), errors.end(),
                             [&](const QString& error) { return count_of(shown, error) == 1; }),
                 qPrintable(log));
        QCOMPARE(::status(w), status);
        // Nothing more goes out.
        const int seen = slave.requests_seen();
        QTest::qWait(300);
        QCOMPARE(slave.requests_seen(), seen);
    }

    // A healthy slave (30 ms to answer, 9600 baud on a line that takes real
    // time) polled every 100 ms, Start and Stop toggled 20 times: a read in
    // flight at Stop has its answer on the way and is told as usual, and the
    // next Start's read goes out at once. No error is logged.
    void stop_lets_a_healthy_poll_finish() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        // Slowed by a sanitizer, the timed line's thread can stall inside a
        // frame as no real line does, and break a healthy answer in two. The
        // runs without one hold the check.
        QSKIP("the timed line cannot keep every frame whole under a sanitizer");
#endif
        LineSettings line;
        FaultySlave& slave = fixture->start_slave(QStringLiteral("COM1"), 1, line);
        slave.set_answer_delay_ms(30);
        ModbusClientWindow w;
        child<QComboBox>(w, "baud_combo")->setCurrentText(QStringLiteral("9600"));
        connect_window(w);
        child<QLineEdit>(w, "interval_input")->setText(QStringLiteral("100"));
        for (int round = 0; round < 20; ++round) {
            w.toggle_timer();
            QTest::qWait(150);
            w.toggle_timer();
            wait_for_reads(w);
        }
        const QStringList shown = messages_after_clear(w);
        const QString log = shown.join(QLatin1Char('\n'));
        QCOMPARE(count_of(shown, QStringLiteral("Read error: ")), 0);
        QVERIFY2(count_of(shown, QStringLiteral("Read successful")) >= 18, qPrintable(log));
        QCOMPARE(count_of(shown, QStringLiteral("Read request: ")),
                 count_of(shown, QStringLiteral("Read successful")) +
                     count_of(shown, QStringLiteral("Read stopped ")));
    }

    // A read stopped while its answer may still come does not let the next
    // request out under that answer: the next read waits for it.
    void a_stopped_read_leaves_the_next_read_its_own_answer() {
        FaultySlave& slave = fixture->start_slave();
        slave.set_recording(true);
        slave.set_late_delay_ms(1000);
        slave.set_fault(FaultySlave::Fault::late_answer);
        ModbusClientWindow w;
        connect_window(w);
        child<QLineEdit>(w, "count_input")->setText(QStringLiteral("1"));
        w.toggle_timer();
        QTRY_VERIFY_WITH_TIMEOUT(slave.requests_seen() >= 1, 10000);
        w.toggle_timer();
        wait_for_reads(w);
        slave.set_fault(FaultySlave::Fault::none);
        read_once(w);
        QCOMPARE(status(w), QStringLiteral("Read successful"));
        const auto times = slave.request_times();
        // The simulated slave answers at once on a virtual line, sooner than
        // any wire could carry an answer, as a second answer to the stopped
        // read could come: the link may ask once more to tell.
        QVERIFY2(times.size() == 2 || times.size() == 3, qPrintable(QString::number(times.size())));
        QVERIFY2(times[1] - times[0] >= 1000,
                 qPrintable(QStringLiteral("the next read went out %1 ms after the stopped one, "
                                           "before its answer")
                                .arg(times[1] - times[0])));
        QCOMPARE(slave.late_answers_sent(), 1);
    }

    // Every read is told as its request, then its one outcome, in the order
    // asked for, whatever ends it.
    void each_read_is_told_whole_in_the_order_asked_data() {
        QTest::addColumn<QString>("end");
        QTest::addColumn<std::vector<int>>("slaves");
        QTest::newRow("gives up behind a silent slave") << "wait" << std::vector<int>{1, 1};
        QTest::newRow("refused before its turn") << "wait" << std::vector<int>{1, 0};
        QTest::newRow("Stop") << "stop" << std::vector<int>{1, 1, 1, 1};
        QTest::newRow("Disconnect") << "close" << std::vector<int>{1, 1, 1, 1};
    }
    void each_read_is_told_whole_in_the_order_asked() {
        QFETCH(QString, end);
        QFETCH(std::vector<int>, slaves);
        FaultySlave& slave = fixture->start_slave();
        slave.set_fault(FaultySlave::Fault::no_answer);
        ConnectionController c;
        Told told;
        told.attach(c);
        c.open_link(com1());
        for (std::size_t i = 0; i < slaves.size(); ++i)
            c.read(int(i) + 1, 1, slaves[i]);
        QTRY_VERIFY_WITH_TIMEOUT(slave.requests_seen() >= 1, 10000);
        if (end == QLatin1String("stop")) {
            c.start_polling(100000);
            c.stop_polling();
        } else if (end == QLatin1String("close")) {
            c.close_link();
        }
        QTRY_VERIFY_WITH_TIMEOUT(reads_told(c), 30000);
        const QString log = told.events.join(QLatin1Char('\n'));
        QCOMPARE(told.events.size(), int(2 * slaves.size()));
        for (std::size_t i = 0; i < slaves.size(); ++i) {
            QVERIFY2(told.events[int(2 * i)] ==
                         QStringLiteral("req %1/%2").arg(slaves[i]).arg(i + 1),
                     qPrintable(log));
            QVERIFY2(!told.events[int(2 * i + 1)].startsWith(QLatin1String("req")),
                     qPrintable(log));
        }
    }

    // Reads asked for just before Stop are stopped. The first may have gone
    // out before the click (its thread starts at once); then it is told as
    // sent, and only then did the slave see it. None behind it ever goes out.
    void reads_asked_for_just_before_stop_go_out_only_as_told() {
        FaultySlave& slave = fixture->start_slave();
        ConnectionController c;
        Told told;
        told.attach(c);
        c.open_link(com1());
        for (int i = 1; i <= 3; ++i)
            c.read(i, 1, 1);
        c.start_polling(100000);
        c.stop_polling();
        QTRY_VERIFY_WITH_TIMEOUT(reads_told(c), 30000);
        const QString log = told.events.join(QLatin1Char('\n'));
        const QString unsent = QStringLiteral("stop stopped before it was sent");
        QVERIFY2(told.events.size() == 6, qPrintable(log));
        for (int read = 0; read < 3; ++read)
            QVERIFY2(told.events[2 * read] == QStringLiteral("req 1/%1").arg(read + 1),
                     qPrintable(log));
        QVERIFY2(told.events[3] == unsent && told.events[5] == unsent, qPrintable(log));
        QVERIFY2(told.events[1] == unsent ||
                     told.events[1] == QLatin1String("stop stopped before slave 1 answered") ||
                     told.events[1].startsWith(QLatin1String("ok 1=")),
                 qPrintable(log));
        const int sent = told.events[1] == unsent ? 0 : 1;
        // A request the slave has not yet taken in is on its way to it; a
        // while later, none more has come.
        QTRY_COMPARE_WITH_TIMEOUT(slave.requests_seen(), sent, 10000);
        QTest::qWait(300);
        QCOMPARE(slave.requests_seen(), sent);
    }

    // An answer in before Disconnect, whose report the window had not yet
    // handled, is told before "Disconnected", which the status keeps.
    void an_answer_in_before_disconnect_is_told_before_it() {
        fixture->start_slave();
        ModbusClientWindow w;
        connect_window(w);
        w.read_registers();
        const QList<ReadThread*> workers = w.findChildren<ReadThread*>();
        QCOMPARE(workers.size(), 1);
        // The answer is in; the window has not handled its report yet.
        QVERIFY(workers[0]->wait(10000));
        w.disconnect_modbus();
        wait_for_reads(w);
        QCOMPARE(status(w), QStringLiteral("Disconnected"));
        QCOMPARE(messages_after_clear(w).last(), QStringLiteral("Disconnected"));
    }

    // A read ended by Disconnect may still be answered; a read on the next
    // connection to the same line must not take that answer for its own.
    void the_next_connection_never_takes_a_closed_reads_answer() {
        FaultySlave& slave = fixture->start_slave();
        slave.set_register(0x10, 16);
        slave.set_register(0x20, 32);
        slave.set_late_delay_ms(1000);
        slave.set_fault(FaultySlave::Fault::late_answer);
        ConnectionController c;
        Told told;
        told.attach(c);
        c.open_link(com1());
        c.read(0x10, 1, 1);
        QTRY_VERIFY_WITH_TIMEOUT(slave.requests_seen() >= 1, 10000);
        c.close_link();
        slave.set_fault(FaultySlave::Fault::none);
        c.open_link(com1());
        c.read(0x20, 1, 1);
        QTRY_VERIFY_WITH_TIMEOUT(reads_told(c), 30000);
        const QString log = told.events.join(QLatin1Char('\n'));
        QVERIFY2(told.events.contains(QStringLiteral("ok 32=32")), qPrintable(log));
        QCOMPARE(slave.late_answers_sent(), 1);
    }

    void closing_the_window_ends_its_exchanges_at_once() {
        FaultySlave& slave = fixture->start_slave();
        slave.set_fault(FaultySlave::Fault::no_answer);
        QElapsedTimer clock;
        {
            ModbusClientWindow w;
            w.show();
            connect_window(w);
            for (int i = 0; i < 3; ++i)
                w.write_registers();
            w.toggle_timer();
            QTRY_VERIFY_WITH_TIMEOUT(slave.requests_seen() >= 1, 10000);
            clock.start();
            w.close();
        }
        QVERIFY2(clock.elapsed() < at_once_ms, qPrintable(QString::number(clock.elapsed())));
    }

    void only_settings_not_in_force_can_be_edited() {
        fixture->start_slave();
        ModbusClientWindow w;
        const QList<QComboBox*> settings = {
            child<QComboBox>(w, "com_combo"), child<QComboBox>(w, "baud_combo"),
            child<QComboBox>(w, "data_bits_combo"), child<QComboBox>(w, "parity_combo"),
            child<QComboBox>(w, "stop_bits_combo")};
        auto* interval = child<QLineEdit>(w, "interval_input");
        const auto check = [&](bool serial, bool poll) {
            for (QComboBox* box : settings) {
                QVERIFY2(box->isEnabled() == serial, qPrintable(box->objectName()));
                QVERIFY2(box->toolTip().isEmpty() == serial, qPrintable(box->toolTip()));
            }
            QCOMPARE(interval->isEnabled(), poll);
            QCOMPARE(interval->toolTip().isEmpty(), poll);
        };

        // A port that does not open leaves everything to edit.
        child<QComboBox>(w, "com_combo")->setCurrentText(QStringLiteral("COM7"));
        w.connect_modbus();
        QCOMPARE(status(w), QStringLiteral("Connection failed"));
        check(true, true);

        child<QComboBox>(w, "com_combo")->setCurrentText(QStringLiteral("COM1"));
        connect_window(w);
        check(false, true);
        QVERIFY(settings[0]->toolTip().contains(QLatin1String("Disconnect")));
        w.toggle_timer();
        check(false, false);
        QVERIFY(interval->toolTip().contains(QLatin1String("Stop")));
        w.toggle_timer();
        check(false, true);
        w.toggle_timer();
        w.disconnect_modbus();
        check(true, true);
        wait_for_reads(w);
    }

    // Writes still queued when the link is closed were never sent: each is
    // told in one line, and the status keeps "Disconnected".
    void writes_queued_at_disconnect_end_in_one_line_each() {
        FaultySlave& slave = fixture->start_slave();
        slave.set_fault(FaultySlave::Fault::no_answer);
        ModbusClientWindow w;
        connect_window(w);
        for (int i = 1; i <= 5; ++i) {
            child<QLineEdit>(w, "write_input")->setText(QString::number(i));
            w.write_registers();
        }
        // The first write is told as sent, and waits for its answer.
        QTRY_VERIFY_WITH_TIMEOUT(
            slave.requests_seen() >= 1 &&
                shown_messages(w).contains(QStringLiteral("Sending write request")),
            10000);
        w.disconnect_modbus();
        QTRY_VERIFY_WITH_TIMEOUT(w.findChildren<WriteThread*>().isEmpty(), at_once_ms);
        const QStringList shown = messages_after_clear(w);
        const QString log = shown.join(QLatin1Char('\n'));
        QCOMPARE(count_of(shown, QStringLiteral("Writing to ")), 1);
        QCOMPARE(count_of(shown, QStringLiteral("Write error: ")), 5);
        QVERIFY2(!log.contains(QLatin1String("reconnect")), qPrintable(log));
        const int disconnected = int(shown.indexOf(QStringLiteral("Disconnected")));
        QVERIFY(disconnected > 0);
        for (const QString& line : shown.mid(disconnected + 1))
            QVERIFY2(line.startsWith(QLatin1String("Write error: ")), qPrintable(log));
        QVERIFY2(shown.last().endsWith(QLatin1String(" was closed; nothing was sent")),
                 qPrintable(log));
        QCOMPARE(status(w), QStringLiteral("Disconnected"));
        QCOMPARE(slave.requests_seen(), 1);
    }

    // A read and a write asked for one after the other are told in that
    // order, each whole, as they went out.
    void a_read_and_a_write_are_told_in_the_order_asked() {
        FaultySlave& slave = fixture->start_slave();
        slave.set_recording(true);
        ModbusClientWindow w;
        connect_window(w);
        child<QLineEdit>(w, "count_input")->setText(QStringLiteral("1"));
        child<QLineEdit>(w, "write_input")->setText(QStringLiteral("7"));
        for (int i = 0; i < 5; ++i) {
            w.read_registers();
            w.write_registers();
        }
        wait_for_reads(w);
        QTRY_VERIFY_WITH_TIMEOUT(w.findChildren<WriteThread*>().isEmpty(), 30000);
        QStringList told;
        for (const QString& line : messages_after_clear(w)) {
            if (line == QLatin1String("Read successful") ||
                line.startsWith(QLatin1String("Wrote ")))
                told << line.left(4);
        }
        QCOMPARE(told, QStringList({"Read", "Wrot", "Read", "Wrot", "Read", "Wrot", "Read", "Wrot",
                                    "Read", "Wrot"}));
    }
};

QTEST_MAIN(TestConnectionController)
#include "test_connection_controller.moc"
