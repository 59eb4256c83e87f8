#include "scripted_line.h"
#include "sim_fixture.h"
#include "window_probe.h"

#include "modbus_link.h"
#include "write_worker.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

#include <future>

using namespace std::chrono_literals;
using Bytes = ScriptedLine::Bytes;

namespace {

// What a broken device or line does with a request.
enum class Misdeed {
    hang_up_before_answering,
    hang_up_after_one_byte,
    hang_up_half_way,
    byte_count_255,
    babble_after_answer,
};

void misbehave(Misdeed misdeed, const Bytes& request, ScriptedLine& line) {
    const Bytes answer = ScriptedLine::answer_to(request);
    switch (misdeed) {
    case Misdeed::hang_up_before_answering:
        line.hang_up();
        return;
    // The hang-up comes within the pause a frame may have (50 ms), so that the
    // answer is still arriving when the device goes.
    case Misdeed::hang_up_after_one_byte:
        line.send(Bytes(answer.begin(), answer.begin() + 1));
        line.pause(20ms);
        line.hang_up();
        return;
    case Misdeed::hang_up_half_way:
        line.send(Bytes(answer.begin(), answer.begin() + long(answer.size() / 2)));
        line.pause(20ms);
        line.hang_up();
        return;
    case Misdeed::byte_count_255: {
        // A function-3 answer whose byte count no frame can hold.
        Bytes frame{request[0], 3, 0xFF};
        frame.resize(3 + 255, 0);
        line.send(ScriptedLine::with_crc(frame));
        return;
    }
    case Misdeed::babble_after_answer:
        // A correct answer, then a byte every 5 ms for 1.5 s: the line never
        // stays quiet for the 32 ms of 3.5 characters at 1200 baud.
        line.send(answer);
        for (int i = 0; i < 300; ++i) {
            if (!line.pause(5ms) || !line.send({0xFF}))
                return;
        }
        return;
    }
}

SerialSettings settings_for(const QString& port, int baudrate = 19200) {
    SerialSettings settings;
    settings.port = port;
    settings.baudrate = baudrate;
    return settings;
}

} // namespace

Q_DECLARE_METATYPE(Misdeed)

class TestBadLines : public QObject {
    Q_OBJECT

    // A runtime directory of its own for every test, where its line gets
    // its COM name.
    std::unique_ptr<SimFixture> fixture;

private slots:
    void init() { fixture = std::make_unique<SimFixture>(); }
    void cleanup() { fixture.reset(); }

    // The error names what happened on the line, not something else.
    void each_fault_is_named_for_what_happened_data() {
        QTest::addColumn<Misdeed>("misdeed");
        QTest::addColumn<bool>("write");
        QTest::addColumn<int>("baudrate");
        QTest::addColumn<QString>("kind");        // matched against the kind's whole name
        QTest::addColumn<QString>("description"); // matched against the whole text
        QTest::newRow("hang-up before the answer")
            << Misdeed::hang_up_before_answering << false << 19200 << "port_lost"
            << ".*is gone.*";
        QTest::newRow("hang-up after the first byte of a read answer")
            << Misdeed::hang_up_after_one_byte << false << 19200 << "port_lost"
            << ".*is gone.*";
        QTest::newRow("hang-up half-way through a read answer")
            << Misdeed::hang_up_half_way << false << 19200 << "port_lost"
            << ".*is gone.*";
        QTest::newRow("hang-up half-way through a write answer")
            << Misdeed::hang_up_half_way << true << 19200 << "port_lost"
            << ".*is gone.*";
        // The slave's answer is at fault, not the serial port.
        QTest::newRow("read answered with byte count 255")
            << Misdeed::byte_count_255 << false << 19200 << "malformed_answer"
            << "response from slave 1 rejected: .*byte count 255.*";
        QTest::newRow("write answered with byte count 255")
            << Misdeed::byte_count_255 << true << 19200
            << "malformed_answer|bad_crc|bytes_after_answer"
            << "response from slave 1 rejected: .*";
        // The request went out and was answered: whatever is said, it is not
        // that nothing was sent (a write has been applied). Bytes that keep
        // coming right after the answer cannot be told from its own tail.
        QTest::newRow("busy line after a read answer")
            << Misdeed::babble_after_answer << false << 1200
            << "bytes_after_answer|incomplete_answer"
            << "(?!.*nothing was sent)(?!\\(success\\)).+";
        QTest::newRow("busy line after a write answer")
            << Misdeed::babble_after_answer << true << 1200
            << "bytes_after_answer|incomplete_answer"
            << "(?!.*nothing was sent)(?!\\(success\\)).+";
    }
    void each_fault_is_named_for_what_happened() {
        QFETCH(Misdeed, misdeed);
        QFETCH(bool, write);
        QFETCH(int, baudrate);
        QFETCH(QString, kind);
        QFETCH(QString, description);
        ScriptedLine line;
        QVERIFY(
            line.start(QStringLiteral("COM1"), [misdeed](const Bytes& request, ScriptedLine& l) {
                misbehave(misdeed, request, l);
            }));
        ModbusLink link(settings_for(QStringLiteral("COM1"), baudrate), 400);
        LINK_OK(link.open());
        const auto failure = failure_of([&] {
            if (write)
                link.write_register(7, 1234, 1);
            else
                link.read_holding_registers(7, 4, 1);
        });
        const QString got = failure ? failure->description() : QStringLiteral("(success)");
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(kind))
                     .match(kind_of(failure))
                     .hasMatch(),
                 qPrintable(kind_of(failure)));
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(description))
                     .match(got)
                     .hasMatch(),
                 qPrintable(got));
        QCOMPARE(line.requests(), 1);
        if (write)
            QCOMPARE(line.written(7), 1234);
    }

    // Bytes that come just within the gap allowed inside a frame keep an
    // answer going for many seconds; Disconnect and closing the window must
    // still end the exchange at once.
    void close_ends_an_answer_that_trickles_in_data() {
        QTest::addColumn<bool>("write");
        QTest::newRow("read of 60 registers") << false;
        QTest::newRow("write answered with a long function-3 frame") << true;
    }
    void close_ends_an_answer_that_trickles_in() {
        QFETCH(bool, write);
        ScriptedLine line;
        QVERIFY(line.start(QStringLiteral("COM1"), [](const Bytes& request, ScriptedLine& l) {
            Bytes frame{request[0], 3, 120};
            frame.resize(3 + 120, 0x11);
            // 30 ms a byte: within what a frame may pause; about 4 s for
            // the whole answer.
            l.send(request[1] == 3 ? ScriptedLine::answer_to(request)
                                   : ScriptedLine::with_crc(frame),
                   30ms);
        }));
        auto link = std::make_shared<ModbusLink>(settings_for(QStringLiteral("COM1")), 400);
        LINK_OK(link->open());
        auto exchange = std::async(std::launch::async, [link, write] {
            return failure_of([&] {
                if (write)
                    link->write_register(3, 9, 1);
                else
                    link->read_holding_registers(0, 60, 1);
            });
        });
        QTRY_COMPARE(line.requests(), 1);
        QTest::qWait(500); // the answer is coming in
        QElapsedTimer closing;
        closing.start();
        link->close();
        const qint64 close_took = closing.elapsed();
        QVERIFY(exchange.wait_for(30s) == std::future_status::ready);
        const qint64 exchange_ended = closing.elapsed();
        const auto failure = exchange.get();
        const QString got = failure ? failure->description() : QStringLiteral("(success)");
        // Generous bounds, far below the 4 s the answer takes.
        QVERIFY2(close_took < 3000,
                 qPrintable(QStringLiteral("close() took %1 ms").arg(close_took)));
        QVERIFY2(exchange_ended < 3000,
                 qPrintable(QStringLiteral("the exchange ended %1 ms after close(): %2")
                                .arg(exchange_ended)
                                .arg(got)));
        // Closed, or given up as incomplete when twice the time-out passed
        // (on a loaded machine the close may come that late).
        QVERIFY2(kind_of(failure) == QLatin1String("closed") ||
                     kind_of(failure) == QLatin1String("incomplete_answer"),
                 qPrintable(kind_of(failure) + QStringLiteral(": ") + got));
    }

    // An answer that trickles in must not hold the link (and the window, for
    // a read) for many times the response time-out.
    void a_trickling_answer_ends_within_a_bound_of_the_time_out() {
        ScriptedLine line;
        QVERIFY(line.start(QStringLiteral("COM1"), [](const Bytes& request, ScriptedLine& l) {
            l.send(ScriptedLine::answer_to(request), 80ms); // 125 bytes: 10 s
        }));
        ModbusLink link(settings_for(QStringLiteral("COM1")), 400);
        LINK_OK(link.open());
        QElapsedTimer took;
        took.start();
        const QString got = outcome([&] { return link.read_holding_registers(0, 60, 1); });
        // Ten times the time-out: at 19200 baud the whole frame takes 70 ms.
        QVERIFY2(took.elapsed() < 4000,
                 qPrintable(QStringLiteral("the read took %1 ms with a 0.4 s time-out: %2")
                                .arg(took.elapsed())
                                .arg(got)));
    }

    // Writes queued to a slave that does not answer: the operator clicks
    // Write three times, then Read. The window may be held for the read's own
    // exchange and the one in flight, not for the whole queue (while it
    // waits, the window cannot even be disconnected or closed).
    void a_read_does_not_hold_the_window_for_every_queued_write() {
        ScriptedLine line;
        QVERIFY(line.start(QStringLiteral("COM1"), [](const Bytes&, ScriptedLine&) {}));
        ModbusClientWindow w;
        connect_window(w);
        QElapsedTimer held;
        held.start();
        for (int i = 0; i < 3; ++i)
            QTest::mouseClick(child<QPushButton>(w, "write_button"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(w, "read_button"), Qt::LeftButton);
        const qint64 window_held = held.elapsed();
        QTRY_COMPARE_WITH_TIMEOUT(w.findChildren<WriteThread*>().size(), 0, 60000);
        // One exchange with its retry and the listening for late answers
        // takes about 8 s; the three writes and the read take 32 s.
        QVERIFY2(window_held < 20000,
                 qPrintable(QStringLiteral("the window was held for %1 ms").arg(window_held)));
    }

    // A write runs on a thread of its own: clicking Write while another write
    // waits for its answer must not hold the window until that one is over.
    void a_write_click_does_not_wait_for_the_write_in_flight() {
        ScriptedLine line;
        QVERIFY(line.start(QStringLiteral("COM1"), [](const Bytes&, ScriptedLine&) {}));
        ModbusClientWindow w;
        connect_window(w);
        QTest::mouseClick(child<QPushButton>(w, "write_button"), Qt::LeftButton);
        QTRY_COMPARE(line.requests(), 1); // the first write waits for its answer
        QElapsedTimer click;
        click.start();
        QTest::mouseClick(child<QPushButton>(w, "write_button"), Qt::LeftButton);
        const qint64 click_took = click.elapsed();
        QTRY_COMPARE_WITH_TIMEOUT(w.findChildren<WriteThread*>().size(), 0, 60000);
        // The exchange in flight lasts about 8 s.
        QVERIFY2(click_took < 4000,
                 qPrintable(QStringLiteral("the click held the window for %1 ms").arg(click_took)));
    }

    // Writes reach the line in the order they were clicked, and the log tells
    // them in that order too: each write's messages, from "Writing to" on.
    void writes_are_logged_in_the_order_they_were_clicked() {
        FaultySlave& slave = fixture->start_slave();
        ModbusClientWindow w;
        connect_window_for_writes(w);
        child<QLineEdit>(w, "write_reg_input")->setText(QStringLiteral("20"));
        QStringList clicked;
        for (int i = 1; i <= 40; ++i) {
            clicked << QString::number(i);
            child<QLineEdit>(w, "write_input")->setText(clicked.last());
            QTest::mouseClick(child<QPushButton>(w, "write_button"), Qt::LeftButton);
        }
        QTRY_COMPARE_WITH_TIMEOUT(w.findChildren<WriteThread*>().size(), 0, 60000);
        QStringList writing, raw, wrote;
        for (const QString& message : messages_after_clear(w)) {
            if (message.startsWith(QLatin1String("Writing to address=32, value=")))
                writing
                    << message.section(QLatin1String("value="), 1).section(QLatin1Char(','), 0, 0);
            else if (message.startsWith(QLatin1String("Raw request: 01 06 00 20 ")))
                raw << QString::number(
                    message.mid(25, 5).remove(QLatin1Char(' ')).toInt(nullptr, 16));
            else if (message.startsWith(QLatin1String("Wrote ")))
                wrote << message.section(QLatin1Char(' '), 1, 1);
        }
        QCOMPARE(wrote, clicked);
        QCOMPARE(slave.register_value(0x20), quint16(40));
        QCOMPARE(writing, clicked);
        QCOMPARE(raw, clicked);
    }
    // Two simulated slaves started on one COM name: when the first stops, the
    // name must not be left pointing nowhere while the second still serves it.
    void stopping_a_simulated_slave_leaves_the_port_of_another_alone() {
        FaultySlave first(1, false);
        FaultySlave second(1, false);
        QVERIFY(first.start());
        QVERIFY(first.link_as(QStringLiteral("COM7")));
        QVERIFY(second.start());
        const bool second_took_the_name = second.link_as(QStringLiteral("COM7"));
        first.stop();
        const QString device = device_for_port(QStringLiteral("COM7"));
        if (second_took_the_name)
            QCOMPARE(device, second.device_path());
        else
            QVERIFY2(device != first.device_path(), qPrintable(device));
    }
};

QTEST_MAIN(TestBadLines)
#include "test_bad_lines.moc"
