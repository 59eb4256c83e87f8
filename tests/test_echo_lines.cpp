#include "prompt_thread.h"
#include "scripted_line.h"
#include "sim_fixture.h"

#include "modbus_link.h"

#include <QRegularExpression>

#include <future>

using namespace std::chrono_literals;
using Bytes = ScriptedLine::Bytes;

namespace {

// How an RS-485 adapter that echoes, and the slave behind it, answer a
// request, as a script writes them on the line.
enum class Echoing {
    // The echo at once; the reply after a slave's turnaround, more than the
    // 3.5 characters of silence that end the echo, as every real slave takes.
    echo_then_reply_after_turnaround,
    // The echo at once; a stray byte as the bus turns round; the reply 100 ms
    // later.
    echo_glitch_then_reply,
    // The same without the echo, which the link has always recovered from.
    glitch_then_reply,
    // An adapter that hands bytes over every 16 ms: the echo and the reply
    // come in one batch, after that latency.
    held_back_echo_and_reply,
};

// An adapter's transmitter hands each character back as it goes out on the
// wire, so the whole request is back no sooner than it takes to send it: eight
// characters of eleven bits at the line's speed.
void echo(const Bytes& request, ScriptedLine& line, int baudrate = 19200) {
    line.pause(std::chrono::microseconds(8 * 11 * 1000000LL / baudrate));
    line.send(request);
}

void answer(Echoing how, const Bytes& request, ScriptedLine& line, int baudrate = 19200) {
    const Bytes reply = line.reply_to(request);
    switch (how) {
    case Echoing::echo_then_reply_after_turnaround:
        echo(request, line, baudrate);
        // Five characters: more than the 3.5 that end the echo's frame.
        line.pause(std::max<std::chrono::microseconds>(
            10ms, std::chrono::microseconds(5 * 11 * 1000000LL / baudrate)));
        line.send(reply);
        return;
    case Echoing::echo_glitch_then_reply:
    case Echoing::glitch_then_reply:
        if (how == Echoing::echo_glitch_then_reply)
            echo(request, line, baudrate);
        line.send({0x00});
        line.pause(200ms);
        line.send(reply);
        return;
    case Echoing::held_back_echo_and_reply: {
        line.pause(16ms);
        Bytes both = request;
        both.insert(both.end(), reply.begin(), reply.end());
        line.send(both);
        return;
    }
    }
}

SerialSettings settings_at(int baudrate) {
    SerialSettings settings;
    settings.port = QStringLiteral("COM1");
    settings.baudrate = baudrate;
    return settings;
}

} // namespace

Q_DECLARE_METATYPE(Echoing)

// Lines whose adapter hands the master its own request back before the
// answer, as real ones do: the slave takes its time to answer, the bus
// glitches as it turns round, the adapter batches what it hands over.
class TestEchoLines : public QObject {
    Q_OBJECT

    std::unique_ptr<SimFixture> fixture;

private slots:
    void init() { fixture = std::make_unique<SimFixture>(); }
    void cleanup() { fixture.reset(); }

    // A write is confirmed exactly when its slave replied, whatever the
    // adapter did with the echo; a read shows the slave's values.
    void the_slave_answers_through_what_the_line_adds_data() {
        QTest::addColumn<Echoing>("how");
        QTest::addColumn<bool>("write");
        QTest::addColumn<QString>("expected"); // a kind, or "none" for success
        // A write's echo tells itself from the reply only by coming back
        // sooner than 12 characters after the request, and no sooner than the
        // 8 the request takes on the wire: at 1200 baud a window of 37 ms,
        // which a busy machine does not miss.
        QTest::addColumn<int>("baudrate");
        QTest::newRow("read, slave turnaround after the echo")
            << Echoing::echo_then_reply_after_turnaround << false << "none" << 19200;
        QTest::newRow("read, glitch without echo")
            << Echoing::glitch_then_reply << false << "none" << 19200;
        QTest::newRow("read, glitch after the echo")
            << Echoing::echo_glitch_then_reply << false << "none" << 19200;
        QTest::newRow("write, slave turnaround after the echo")
            << Echoing::echo_then_reply_after_turnaround << true << "none" << 1200;
        QTest::newRow("write, glitch after the echo")
            << Echoing::echo_glitch_then_reply << true << "none" << 1200;
        // An adapter that batches what it hands over holds the echo back past
        // the 12 characters that tell a write's echo from its reply. On the
        // first exchange, before any read has shown the line to echo, the
        // echo and the reply in one batch look like a slave that answered
        // twice: either way the slave replied, and the write is confirmed;
        // the line is not taken to echo, which a slave that answers twice
        // would make every later write fail.
        QTest::newRow("write, adapter latency, echo and reply")
            << Echoing::held_back_echo_and_reply << true << "none" << 19200;
    }
    void the_slave_answers_through_what_the_line_adds() {
        QFETCH(Echoing, how);
        QFETCH(bool, write);
        QFETCH(QString, expected);
        QFETCH(int, baudrate);
        ScriptedLine line;
        QVERIFY(line.start(QStringLiteral("COM1"),
                           [how, baudrate](const Bytes& request, ScriptedLine& l) {
                               answer(how, request, l, baudrate);
                           }));
        ModbusLink link(settings_at(baudrate), 500);
        LINK_OK(link.open());
        std::vector<quint16> values;
        const auto failure = failure_of([&] {
            if (write)
                link.write_register(0x10, 55, 1);
            else
                values = link.read_holding_registers(0x10, 3, 1);
        });
        QVERIFY2(kind_of(failure) == expected,
                 qPrintable(failure ? failure->description() : QStringLiteral("(success)")));
        if (!failure && !write)
            QCOMPARE(values, (std::vector<quint16>{0x10, 0x11, 0x12}));
    }

    // A software slave on a virtual null-modem answers at once: its reply to
    // a write is back before the request could have crossed any wire, so it
    // is no echo, at any speed, before or after a read. Each write goes out
    // once and is confirmed.
    void a_reply_back_before_a_wire_could_carry_the_request_is_the_reply_data() {
        QTest::addColumn<int>("baudrate");
        QTest::addColumn<bool>("read_first");
        for (const int baudrate : {1200, 19200, 115200})
            for (const bool read_first : {false, true})
                QTest::addRow("%d baud%s", baudrate, read_first ? ", after a read" : "")
                    << baudrate << read_first;
    }
    void a_reply_back_before_a_wire_could_carry_the_request_is_the_reply() {
        QFETCH(int, baudrate);
        QFETCH(bool, read_first);
        // The link stamps the reply when it reads it: starved by a busy
        // machine, it would read it only as late as an echo, and rightly
        // not take it for the reply.
        const PromptThread prompt;
        ScriptedLine line;
        QVERIFY(line.start(QStringLiteral("COM1"), [](const Bytes& request, ScriptedLine& l) {
            l.send(l.reply_to(request));
        }));
        ModbusLink link(settings_at(baudrate), 2000);
        link.set_retry_count(1);
        LINK_OK(link.open());
        if (read_first) {
            const auto read = failure_of([&] { link.read_holding_registers(0x10, 3, 1); });
            QVERIFY2(!read, qPrintable(read ? read->description() : QString()));
        }
        // Sent once each; a reply the busy machine saw only as late as an
        // echo may be read back.
        for (int i = 0; i < 3; ++i) {
            const int before = line.writes();
            const auto write = failure_of([&] { link.write_register(0x10, 55 + i, 1); });
            QVERIFY2(!write, qPrintable(write ? write->description() : QString()));
            QCOMPARE(line.written(0x10), 55 + i);
            QCOMPARE(line.writes(), before + 1);
        }
    }

    // A read's answer whose registers spell its own request begins with the
    // request's eight bytes; an adapter that hands it over in two batches
    // makes those bytes look like an echo. The line does not echo for that:
    // the writes after it are answered, and must be confirmed.
    void a_line_without_echo_is_not_taken_for_one() {
        ScriptedLine line;
        QVERIFY(line.start(QStringLiteral("COM1"), [](const Bytes& request, ScriptedLine& l) {
            if (request[1] == 3 && request[2] == 0x06) {
                // Three registers from 0x06nn: 0xnn00, 0x03 and the request's
                // CRC, then 0x??00.
                Bytes frame = ScriptedLine::with_crc(
                    {request[0], 3, 6, request[3], 0, 3, request[6], request[7], 0});
                l.send(Bytes(frame.begin(), frame.begin() + 8));
                l.pause(10ms);
                l.send(Bytes(frame.begin() + 8, frame.end()));
                return;
            }
            l.pause(10ms);
            l.send(l.reply_to(request));
        }));
        ModbusLink link(settings_at(19200), 500);
        LINK_OK(link.open());
        std::vector<quint16> values;
        if (!failure_of([&] { values = link.read_holding_registers(0x0612, 3, 1); }))
            QCOMPARE(values.front(), quint16(0x1200));
        for (int i = 0; i < 2; ++i) {
            const auto write = failure_of([&] { link.write_register(0x10, 55 + i, 1); });
            QVERIFY2(!write, qPrintable(write ? write->description() : QString()));
            QCOMPARE(line.written(0x10), 55 + i);
        }
    }

    // A software slave on a line without wire timing that is slow to answer
    // a write sends its reply back just when an adapter's echo would be:
    // before anything has shown what the line is, a lone copy and silence
    // cannot tell the two apart. The write is not sent again, for the slave
    // may have taken it; the register is read back instead, and that read,
    // answered without an echo, shows a line that does not echo: the copy
    // was the reply. The next write is confirmed by its reply alone.
    void a_lone_copy_that_may_be_a_slow_reply_is_settled_by_reading_back() {
        ScriptedLine line;
        QVERIFY(line.start(QStringLiteral("COM1"), [](const Bytes& request, ScriptedLine& l) {
            // At 1200 baud the request is on the wire for 72 ms, and 12
            // characters take 110 ms: this copy is back in between.
            l.pause(90ms);
            l.send(l.reply_to(request));
        }));
        ModbusLink link(settings_at(1200), 500);
        link.set_retry_count(1);
        LINK_OK(link.open());
        bool read_back = false;
        const auto write =
            failure_of([&] { read_back = link.write_register(0x10, 55, 1).has_value(); });
        QVERIFY2(!write, qPrintable(write ? write->description() : QString()));
        QVERIFY(read_back);
        QCOMPARE(line.requests(), 2);
        QCOMPARE(line.written(0x10), 55);

        const auto next =
            failure_of([&] { read_back = link.write_register(0x10, 56, 1).has_value(); });
        QVERIFY2(!next, qPrintable(next ? next->description() : QString()));
        QVERIFY(!read_back);
        QCOMPARE(line.written(0x10), 56);
        QCOMPARE(line.requests(), 3);
    }

    // A read asked for behind a write whose copy is in doubt waits while the
    // write listens on and reads the register back, which is within the
    // write's bounds, and then goes out: a poll is not lost to it.
    void a_read_waits_for_a_write_being_read_back() {
        ScriptedLine line;
        QVERIFY(line.start(QStringLiteral("COM1"), [](const Bytes& request, ScriptedLine& l) {
            l.pause(90ms);
            l.send(l.reply_to(request));
        }));
        ModbusLink link(settings_at(1200), 500);
        LINK_OK(link.open());
        ModbusLink::Turn write_turn = link.reserve_turn();
        ModbusLink::Turn read_turn = link.reserve_turn();
        auto write = std::async(std::launch::async, [&, turn = std::move(write_turn)]() mutable {
            const auto failure = failure_of([&] { link.write_register(0x10, 55, 1, turn); });
            turn = ModbusLink::Turn(); // given back as the write ends
            return failure;
        });
        std::vector<quint16> values;
        const auto read =
            failure_of([&] { values = link.read_holding_registers(0x10, 1, 1, read_turn); });
        QVERIFY2(!read, qPrintable(read ? read->description() : QString()));
        QCOMPARE(values, std::vector<quint16>{55});
        const auto written = write.get();
        QVERIFY2(!written, qPrintable(written ? written->description() : QString()));
        QCOMPARE(line.requests(), 3);
    }

    // A write's copy that is back sooner than any reply can be is its echo,
    // even with no reply after it. Once one has been, an echo and a reply
    // taken in at once (a busy machine reads the port late) are the echo and
    // the reply, not a slave that answered twice.
    void an_early_echo_tells_an_echo_and_reply_taken_in_together() {
        ScriptedLine line;
        QVERIFY(line.start(QStringLiteral("COM1"),
                           [requests = 0](const Bytes& request, ScriptedLine& l) mutable {
                               // The first write reaches no slave: its echo alone.
                               if (requests++ == 0) {
                                   echo(request, l, 1200);
                                   return;
                               }
                               Bytes both = request;
                               const Bytes reply = l.reply_to(request);
                               both.insert(both.end(), reply.begin(), reply.end());
                               // Later than an echo alone could be.
                               l.pause(200ms);
                               l.send(both);
                           }));
        // At 1200 baud the first echo is back after the 73 ms its request
        // takes on the wire, well under the 110 ms that tell it from a reply.
        ModbusLink link(settings_at(1200), 500);
        LINK_OK(link.open());
        // Its echo alone: the slave did not take it, and reading the
        // register back (registers read as their address) shows another
        // value.
        const auto unanswered = failure_of([&] { link.write_register(0x10, 54, 1); });
        QCOMPARE(kind_of(unanswered), QStringLiteral("unconfirmed"));
        QVERIFY2(unanswered->description().contains(QLatin1String("reads back as 16, not 54")),
                 qPrintable(unanswered->description()));
        for (int i = 0; i < 2; ++i) {
            const auto write = failure_of([&] { link.write_register(0x10, 55 + i, 1); });
            QVERIFY2(!write, qPrintable(write ? write->description() : QString()));
            QCOMPARE(line.written(0x10), 55 + i);
        }
    }

    // A line that does not echo, and a slave whose reply to a write comes
    // so late that it crosses the write sent again: the reply to the first
    // is back as soon as an echo would be, and the reply to the second
    // follows. That is no evidence of an echo, and the writes after it,
    // each answered once, are confirmed.
    void a_late_reply_crossing_a_retry_is_not_taken_for_an_echo() {
        ScriptedLine line;
        QVERIFY(line.start(QStringLiteral("COM1"),
                           [requests = 0](const Bytes& request, ScriptedLine& l) mutable {
                               const Bytes reply = l.reply_to(request);
                               ++requests;
                               if (requests == 1)
                                   return; // answered only as the retry goes out
                               if (requests == 2)
                                   echo(reply, l, 1200);
                               l.pause(200ms);
                               l.send(reply);
                           }));
        ModbusLink link(settings_at(1200), 500);
        link.set_retry_count(1);
        LINK_OK(link.open());
        // The first write's reply after the retry's is two copies: either
        // may be taken for the reply, so the write is not held against it.
        failure_of([&] { link.write_register(0x10, 54, 1); });
        for (int i = 0; i < 2; ++i) {
            const auto write = failure_of([&] { link.write_register(0x10, 55 + i, 1); });
            QVERIFY2(!write, qPrintable(write ? write->description() : QString()));
            QCOMPARE(line.written(0x10), 55 + i);
        }
    }

    // Through an adapter that holds the echo back, only a read's echo
    // followed by its answer shows that the line echoes; until then its
    // writes fail. A read's answer never looks like its request, so a late
    // answer to anything that went before cannot pass for the read's echo:
    // a failure before the read does not keep the line from being known,
    // and the writes after it are confirmed.
    void a_read_shows_the_line_echoes_whatever_went_before_data() {
        QTest::addColumn<QString>("before");
        QTest::newRow("nothing") << "nothing";
        QTest::newRow("a write whose echo and reply came at once") << "write";
        QTest::newRow("a read that only its echo answered") << "unanswered read";
    }
    void a_read_shows_the_line_echoes_whatever_went_before() {
        QFETCH(QString, before);
        ScriptedLine line;
        QVERIFY(line.start(QStringLiteral("COM1"), [](const Bytes& request, ScriptedLine& l) {
            if (request[1] == 6)
                answer(Echoing::held_back_echo_and_reply, request, l);
            else if (request[0] == 2)
                echo(request, l); // slave 2 is not on the bus
            else
                answer(Echoing::echo_then_reply_after_turnaround, request, l);
        }));
        ModbusLink link(settings_at(19200), 500);
        LINK_OK(link.open());
        // Its echo and reply in one batch are confirmed, and teach nothing.
        if (before == QLatin1String("write"))
            QCOMPARE(kind_of(failure_of([&] { link.write_register(0x10, 54, 1); })),
                     QStringLiteral("none"));
        else if (before == QLatin1String("unanswered read"))
            QCOMPARE(kind_of(failure_of([&] { link.read_holding_registers(0x10, 3, 2); })),
                     QStringLiteral("no_answer"));
        const auto read = failure_of([&] { link.read_holding_registers(0x10, 3, 1); });
        QVERIFY2(!read, qPrintable(read ? read->description() : QString()));
        for (int i = 0; i < 2; ++i) {
            const auto write = failure_of([&] { link.write_register(0x10, 55 + i, 1); });
            QVERIFY2(!write, qPrintable(write ? write->description() : QString()));
            QCOMPARE(line.written(0x10), 55 + i);
        }
    }

    // A plain line, and a slave that answers a write a second time, so late
    // that its second answer crosses the next write, the same again: that
    // copy is back as soon as an echo would be. The writes after it, each
    // answered once, are still confirmed.
    void a_second_answer_crossing_the_next_write_is_not_taken_for_an_echo_data() {
        QTest::addColumn<int>("second_after_ms");
        QTest::newRow("60 ms") << 60;
        QTest::newRow("90 ms") << 90;
        QTest::newRow("120 ms") << 120;
    }
    void a_second_answer_crossing_the_next_write_is_not_taken_for_an_echo() {
        QFETCH(int, second_after_ms);
        ScriptedLine line;
        QVERIFY(line.start(
            QStringLiteral("COM1"),
            [requests = 0, second_after_ms](const Bytes& request, ScriptedLine& l) mutable {
                const Bytes reply = l.reply_to(request);
                l.pause(150ms);
                l.send(reply);
                if (requests++ == 0) {
                    l.pause(std::chrono::milliseconds(second_after_ms));
                    l.send(reply);
                }
            }));
        ModbusLink link(settings_at(1200), 500);
        LINK_OK(link.open());
        for (int i = 0; i < 4; ++i) {
            const auto write = failure_of([&] { link.write_register(0x10, 55, 1); });
            // The write the second answer crossed may be refused for it;
            // none after it.
            if (i == 1)
                continue;
            QVERIFY2(!write, qPrintable(QStringLiteral("write %1: %2")
                                            .arg(i)
                                            .arg(write ? write->description() : QString())));
        }
    }

    // An adapter whose latency varies, and no slave on the bus: the first
    // write's echo is held back past the 12 characters that tell an echo from
    // a reply, the next ones are back at once. A copy back after its request
    // has crossed the wire is what an echo is; that one came late shows
    // nothing about the wire, and the later writes, whose copies are back
    // sooner than any reply could be, got only their echo: none of them is
    // reported as written.
    void an_echo_held_back_once_does_not_turn_later_echoes_into_replies() {
        ScriptedLine line;
        QVERIFY(line.start(QStringLiteral("COM1"),
                           [requests = 0](const Bytes& request, ScriptedLine& l) mutable {
                               // At 1200 baud the request is on the wire for
                               // 73 ms; this echo is back after about 125 ms,
                               // past the 110 ms of 12 characters and short
                               // of the 145 ms that a request and a reply take.
                               if (requests++ == 0)
                                   l.pause(52ms);
                               echo(request, l, 1200);
                           }));
        ModbusLink link(settings_at(1200), 500);
        LINK_OK(link.open());
        // A lone copy held back this long may be the reply: the register
        // read back gets only its echo, so nobody is there.
        const auto first = failure_of([&] { link.write_register(0x10, 54, 1); });
        QVERIFY2(kind_of(first) == QLatin1String("no_slave"),
                 qPrintable(first ? first->description() : QStringLiteral("written")));
        for (int i = 0; i < 2; ++i) {
            const auto write = failure_of([&] { link.write_register(0x10, 55 + i, 1); });
            QVERIFY2(kind_of(write) == QLatin1String("no_answer"),
                     qPrintable(write ? write->description()
                                      : QStringLiteral("write %1 reported as written").arg(i)));
        }
    }

    // A stray byte as the bus turns round, a pause no frame has, and then the
    // slave's answer: the byte is noise whatever its value, also when it
    // happens to equal the slave's address (a character the driver cut
    // short reads as 0xF0). With no slave there, the request is sent again.
    void a_stray_byte_equal_to_the_address_is_noise_data() {
        QTest::addColumn<int>("slave");
        QTest::addColumn<bool>("write");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<QString>("expected"); // a kind, or "none" for success
        QTest::newRow("slave 240, read") << 240 << false << true << "none";
        QTest::newRow("slave 240, write") << 240 << true << true << "none";
        QTest::newRow("slave 1, read") << 1 << false << true << "none";
        QTest::newRow("slave 240, no slave there, one retry")
            << 240 << false << false << "no_answer";
    }
    void a_stray_byte_equal_to_the_address_is_noise() {
        QFETCH(int, slave);
        QFETCH(bool, write);
        QFETCH(bool, answered);
        QFETCH(QString, expected);
        ScriptedLine line;
        QVERIFY(
            line.start(QStringLiteral("COM1"), [answered](const Bytes& request, ScriptedLine& l) {
                l.send({request[0]});
                l.pause(100ms);
                if (answered)
                    l.send(l.reply_to(request));
            }));
        ModbusLink link(settings_at(19200), 500);
        link.set_retry_count(1);
        LINK_OK(link.open());
        std::vector<quint16> values;
        const auto failure = failure_of([&] {
            if (write)
                link.write_register(0x10, 55, slave);
            else
                values = link.read_holding_registers(0x10, 3, slave);
        });
        QVERIFY2(kind_of(failure) == expected,
                 qPrintable(failure ? failure->description() : QStringLiteral("(success)")));
        if (!failure && !write)
            QCOMPARE(values, (std::vector<quint16>{0x10, 0x11, 0x12}));
        if (!answered)
            QCOMPARE(line.requests(), 2);
    }

    // Bytes that pour in right after an answer, more than the link hands
    // libmodbus at once: the slave or the line is at fault, not the port.
    void a_flood_after_an_answer_is_not_a_port_error() {
        ScriptedLine line;
        QVERIFY(line.start(QStringLiteral("COM1"), [](const Bytes& request, ScriptedLine& l) {
            l.send(l.reply_to(request));
            const Bytes junk(1024, 0x55);
            for (int i = 0; i < 400; ++i)
                while (!l.send(junk))
                    if (!l.pause(100us))
                        return;
        }));
        ModbusLink link(settings_at(1200), 2000);
        LINK_OK(link.open());
        const auto failure = failure_of([&] { link.read_holding_registers(0x10, 3, 1); });
        QVERIFY2(QRegularExpression(QStringLiteral("^(bytes_after_answer|incomplete_answer)$"))
                     .match(kind_of(failure))
                     .hasMatch(),
                 qPrintable(failure ? failure->description() : QStringLiteral("(success)")));
    }
};

QTEST_GUILESS_MAIN(TestEchoLines)
#include "test_echo_lines.moc"
