// Bare libmodbus as a reference master beside the link, on the same lines: a
// slave written from scratch that answers as a script says, directly on a
// pseudo-terminal or behind the timed line. Each row says what libmodbus
// gets and what the link must get: the slave's values or its confirmation
// wherever libmodbus gets them, and a failure with its reason wherever
// libmodbus shows wrong values. docs/peers.md tabulates the rows.

#include "scripted_line.h"
#include "serial_line.h"
#include "sim_fixture.h"

#include "modbus_link.h"

#include <QRegularExpression>
#include <QtTest>

#include <modbus.h>

#include <cerrno>
#include <future>
#include <memory>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
using Bytes = ScriptedLine::Bytes;

namespace {

// What carries the bytes between the master and the slave.
enum class Line {
    // A pseudo-terminal: every byte at once.
    instant,
    // The timed line: each byte takes its character time at the baud rate.
    paced,
    // The timed line through a USB adapter that hands bytes over every 16 ms.
    adapter,
    // The timed line through an RS-485 adapter that hands the master its own
    // request back as it goes out, as a transmitter does.
    echoing,
    // Both: the echo and the answer held back in the adapter's batches.
    echoing_adapter,
};

// How the slave answers the first request; later ones it answers at once.
enum class Answer {
    at_once,
    // The first part of the frame, a pause, the rest.
    in_two_pieces,
    // After a pause, longer than the master's time-out.
    late,
    // Two bytes of noise as the slave sets to work, its answer 100 ms later.
    after_noise,
    // At once, but bytes of noise reached the master before the request.
    noise_before_request,
};

enum class Request { read_12, read_125, write };

constexpr int written_register = 7;
constexpr quint16 written_value = 1234;
// The exchange after the row's, which shows whether the line was left clean.
constexpr int next_start = 100;
constexpr int next_count = 12;

std::vector<quint16> counting(int start, int count) {
    std::vector<quint16> values;
    for (int i = 0; i < count; ++i)
        values.push_back(quint16(start + i));
    return values;
}

QString values_outcome(const std::vector<quint16>& got, int start, int count) {
    return got == counting(start, count) ? QStringLiteral("values")
                                         : QStringLiteral("wrong values");
}

// The scripted slave and, unless the line is instant, the timed line in
// front of it. The slave tells when it has put its first answer on the line.
class ScriptedSetup {
public:
    bool start(Line kind, Answer answer, int pause_ms) {
        if (!slave_.start(QStringLiteral("COM1"),
                          [this, answer, pause_ms](const Bytes& request, ScriptedLine& line) {
                              respond(answer, pause_ms, request, line);
                          }))
            return false;
        if (kind == Line::instant)
            return true;
        LineSettings settings;
        settings.echo = kind == Line::echoing || kind == Line::echoing_adapter;
        settings.adapter_latency_ms =
            kind == Line::adapter || kind == Line::echoing_adapter ? 16 : 0;
        line_ = std::make_unique<SerialLine>();
        // Its traffic tells when the slave's first answer reaches the master.
        line_->set_recording(true);
        QString error;
        if (!line_->start(slave_.device_path(), settings, &error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        return true;
    }

    QString master_device() const { return line_ ? line_->master_device() : slave_.device_path(); }
    ScriptedLine& slave() { return slave_; }
    // Waits until the slave's first answer, however late, has begun to reach
    // the master; false if it never does within a bound only a hang exceeds.
    bool wait_for_first_answer() {
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        if (first_answer_.wait_until(give_up) != std::future_status::ready)
            return false;
        // On a timed line the answer is still crossing. A read begun before
        // its first byte can be read finds a silent line and talks over the
        // answer, as on any line; the line hands a byte over later than its
        // character ended on a busy machine, and the terminal passes it on
        // later still. Two characters after the first, the first is in.
        while (line_) {
            int answer_bytes = 0;
            for (const SerialLine::Delivery& delivery : line_->deliveries())
                if (!delivery.echo && ++answer_bytes == 3)
                    return true;
            if (std::chrono::steady_clock::now() >= give_up)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

private:
    void respond(Answer answer, int pause_ms, const Bytes& request, ScriptedLine& line) {
        const Bytes reply = line.reply_to(request);
        const bool first = answered_ == 0;
        const auto pause = std::chrono::milliseconds(pause_ms);
        if (first && answer == Answer::in_two_pieces) {
            const auto half = reply.begin() + std::ptrdiff_t(reply.size() / 2);
            if (!line.send(Bytes(reply.begin(), half)) || !line.pause(pause))
                return;
            line.send(Bytes(half, reply.end()));
        } else if (first && answer == Answer::late) {
            if (!line.pause(pause))
                return;
            line.send(reply);
        } else if (first && answer == Answer::after_noise) {
            if (!line.send({0x00, 0xFF}) || !line.pause(100ms))
                return;
            line.send(reply);
        } else {
            line.send(reply);
        }
        if (++answered_ == 1)
            told_.set_value();
    }

    // Declared before the slave, whose thread runs the script, so that they
    // outlive it.
    int answered_ = 0;
    std::promise<void> told_;
    std::future<void> first_answer_ = told_.get_future();
    ScriptedLine slave_;
    std::unique_ptr<SerialLine> line_;
};

// The two masters as the rows drive them: each exchange comes to "values",
// "wrong values", "written" or a failure.

// libmodbus as an application uses it, with its default time-outs.
class LibmodbusMaster {
public:
    LibmodbusMaster(const QString& device, int baudrate)
        : ctx_(modbus_new_rtu(device.toLocal8Bit().constData(), baudrate, 'N', 8, 2)) {
        if (!ctx_ || modbus_set_slave(ctx_, 1) != 0 || modbus_connect(ctx_) != 0)
            qFatal("libmodbus cannot open %s", qPrintable(device));
    }
    ~LibmodbusMaster() {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    LibmodbusMaster(const LibmodbusMaster&) = delete;
    LibmodbusMaster& operator=(const LibmodbusMaster&) = delete;

    QString read(int start, int count) {
        std::vector<quint16> got(static_cast<std::size_t>(count));
        if (modbus_read_registers(ctx_, start, count, got.data()) != count)
            return failed();
        return values_outcome(got, start, count);
    }
    QString write(int address, quint16 value) {
        if (modbus_write_register(ctx_, address, value) != 1)
            return failed();
        return QStringLiteral("written");
    }

private:
    // Its reasons are its own, and change between releases: the rows hold
    // that it failed, and the log says why, for the table in the docs.
    static QString failed() {
        qInfo().noquote() << "libmodbus:" << QString::fromLocal8Bit(modbus_strerror(errno));
        return QStringLiteral("fails");
    }

    modbus_t* ctx_;
};

// The link with the time-out the window uses; a failure is told by its kind,
// its description logged for the table in the docs.
class LinkMaster {
public:
    // Throws ModbusError when the link cannot open the line.
    LinkMaster(const QString& device, int baudrate) {
        SerialSettings settings;
        settings.port = device;
        settings.baudrate = baudrate;
        link_ = std::make_unique<ModbusLink>(settings, 2000);
        link_->open();
    }

    QString read(int start, int count) {
        std::vector<quint16> got;
        const auto failure =
            failure_of([&] { got = link_->read_holding_registers(start, count, 1); });
        return failure ? failed(*failure) : values_outcome(got, start, count);
    }
    QString write(int address, quint16 value) {
        const auto failure = failure_of([&] { link_->write_register(address, value, 1); });
        return failure ? failed(*failure) : QStringLiteral("written");
    }

private:
    static QString failed(const ModbusError& error) {
        qInfo().noquote() << "the link:" << error.description();
        return QStringLiteral("fails: %1").arg(kind_of(error));
    }

    std::unique_ptr<ModbusLink> link_;
};

struct Outcomes {
    QString open_failure; // why the master could not open the line; empty when it did
    QString first;
    QString next;
    int writes = 0; // applied by the slave
};

} // namespace

Q_DECLARE_METATYPE(Line)
Q_DECLARE_METATYPE(Answer)
Q_DECLARE_METATYPE(Request)

class TestReferenceMaster : public QObject {
    Q_OBJECT

    std::unique_ptr<SimFixture> fixture;

    // One master on a fresh line: the row's exchange, then, once the slave
    // has answered it however late, a read of other registers.
    template <typename M> Outcomes run_on_fresh_line() {
        QFETCH(Line, line);
        QFETCH(int, baudrate);
        QFETCH(Answer, answer);
        QFETCH(int, pause_ms);
        QFETCH(Request, request);
        ScriptedSetup setup;
        if (!setup.start(line, answer, pause_ms))
            qFatal("cannot start the scripted line");
        auto result = std::async(std::launch::async, [&] {
            Outcomes outcomes;
            // Caught here: on this thread an exception would end the test
            // program; the test fails with the reason instead.
            std::optional<M> master;
            outcomes.open_failure =
                unexpected_failure([&] { master.emplace(setup.master_device(), baudrate); });
            if (!master)
                return outcomes;
            if (answer == Answer::noise_before_request)
                setup.slave().send({0xFF, 0x00, 0xFF});
            switch (request) {
            case Request::read_12:
                outcomes.first = master->read(0, 12);
                break;
            case Request::read_125:
                outcomes.first = master->read(0, 125);
                break;
            case Request::write:
                outcomes.first = master->write(written_register, written_value);
                break;
            }
            if (!setup.wait_for_first_answer())
                qFatal("the scripted slave never answered");
            outcomes.next = master->read(next_start, next_count);
            outcomes.writes = setup.slave().writes();
            return outcomes;
        });
        // A generous bound that only a hang would exceed.
        if (result.wait_for(60s) != std::future_status::ready)
            qFatal("a master hung on the scripted line");
        return result.get();
    }

private slots:
    void init() { fixture = std::make_unique<SimFixture>(); }
    void cleanup() { fixture.reset(); }

    // The rows lean on libmodbus's defaults: it waits 0.5 s for an answer to
    // begin, and then 0.5 s at most between its bytes.
    void libmodbus_waits_half_a_second() {
        modbus_t* ctx = modbus_new_rtu("/dev/null", 19200, 'N', 8, 2);
        QVERIFY(ctx);
        uint32_t seconds = 0, microseconds = 0;
        modbus_get_response_timeout(ctx, &seconds, &microseconds);
        QCOMPARE(seconds * 1000000 + microseconds, 500000u);
        modbus_get_byte_timeout(ctx, &seconds, &microseconds);
        QCOMPARE(seconds * 1000000 + microseconds, 500000u);
        modbus_free(ctx);
    }

    void both_masters_on_the_same_lines_data() {
        QTest::addColumn<Line>("line");
        QTest::addColumn<int>("baudrate");
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<int>("pause_ms");
        QTest::addColumn<Request>("request");
        // What each master gets: its exchange, then the read after it. The
        // link's failures by their kind.
        QTest::addColumn<QString>("libmodbus_first");
        QTest::addColumn<QString>("libmodbus_next");
        QTest::addColumn<QString>("link_first");
        QTest::addColumn<QString>("link_next");
        const QString values = QStringLiteral("values");
        const QString written = QStringLiteral("written");
        const QString wrong = QStringLiteral("wrong values");
        const QString fails = QStringLiteral("fails");

        QTest::newRow("instant, read") << Line::instant << 19200 << Answer::at_once << 0
                                       << Request::read_12 << values << values << values << values;
        // A software slave answers within a millisecond, sooner than a line's
        // echo could come back: on a line that has never echoed, its reply
        // is the reply.
        QTest::newRow("instant, write") << Line::instant << 19200 << Answer::at_once << 0
                                        << Request::write << written << values << written << values;
        QTest::newRow("paced, 19200 baud, write")
            << Line::paced << 19200 << Answer::at_once << 0 << Request::write << written << values
            << written << values;
        // The answer takes 2.3 s to cross, more than the 2 s time-out; it
        // began in time.
        QTest::newRow("paced, 1200 baud, 125 registers")
            << Line::paced << 1200 << Answer::at_once << 0 << Request::read_125 << values << values
            << values << values;
        QTest::newRow("paced, 115200 baud, 125 registers")
            << Line::paced << 115200 << Answer::at_once << 0 << Request::read_125 << values
            << values << values << values;
        QTest::newRow("USB adapter latency, read")
            << Line::adapter << 19200 << Answer::at_once << 0 << Request::read_12 << values
            << values << values << values;
        QTest::newRow("USB adapter latency, write")
            << Line::adapter << 19200 << Answer::at_once << 0 << Request::write << written << values
            << written << values;
        QTest::newRow("in pieces 20 ms apart")
            << Line::instant << 19200 << Answer::in_two_pieces << 20 << Request::read_12 << values
            << values << values << values;
        // Complete long before the time-out, with a pause shorter than the
        // byte time-out libmodbus allows within a frame.
        QTest::newRow("in pieces 0.15 s apart")
            << Line::instant << 19200 << Answer::in_two_pieces << 150 << Request::read_12 << values
            << values << values << values;
        QTest::newRow("in pieces 0.4 s apart")
            << Line::instant << 19200 << Answer::in_two_pieces << 400 << Request::read_12 << values
            << values << values << values;
        // libmodbus takes the echo for the answer: a read's is no answer at
        // all, and the real answer then spoils the next read.
        QTest::newRow("echo, read") << Line::echoing << 19200 << Answer::at_once << 0
                                    << Request::read_12 << fails << fails << values << values;
        // libmodbus confirms a write by its echo, which it would do with no
        // slave on the line, and the slave's reply then spoils its next read.
        // The link tells the echo by how soon it came back: no sooner than the
        // request took on the wire, and sooner than any reply could. At 1200
        // baud that window is 37 ms wide, which a busy machine does not miss.
        QTest::newRow("echo, 1200 baud, write")
            << Line::echoing << 1200 << Answer::at_once << 0 << Request::write << written << fails
            << written << values;
        QTest::newRow("batched echo, read")
            << Line::echoing_adapter << 19200 << Answer::at_once << 0 << Request::read_12 << fails
            << fails << values << values;
        // libmodbus again confirms by the echo. Held back past the time that
        // tells an echo from a reply, the echo and the reply come in one
        // batch, as from a slave that answered twice: either way the slave
        // replied, and the link confirms the write (see test_echo_lines);
        // where a batch ends between them, the echo is held for the reply
        // that follows it. The link's older outcomes stay allowed: where the
        // adapter's batches fall is chance, and neither way shows a value
        // that is not the slave's.
        QTest::newRow("batched echo, write")
            << Line::echoing_adapter << 19200 << Answer::at_once << 0 << Request::write << written
            << fails << QStringLiteral("fails: bytes_after_answer|written")
            << QStringLiteral("values|fails: bytes_after_answer");
        // After libmodbus's 0.5 s, within the link's 2 s. libmodbus reads the
        // late answer as the next read's: the registers from 0 shown for 100.
        QTest::newRow("late by 1 s") << Line::instant << 19200 << Answer::late << 1000
                                     << Request::read_12 << fails << wrong << values << values;
        // After both time-outs. The link listens on and says the answer came
        // late, and it never passes for the next read's.
        QTest::newRow("late by 3 s")
            << Line::instant << 19200 << Answer::late << 3000 << Request::read_12 << fails << wrong
            << QStringLiteral("fails: late_answer") << values;
        // After the link has stopped listening for a late answer: the next
        // read finds the line carrying the 2.3 s answer, and waits it out.
        QTest::newRow("late by 4.2 s, 1200 baud, 125 registers")
            << Line::paced << 1200 << Answer::late << 4200 << Request::read_125 << fails << fails
            << QStringLiteral("fails: no_answer") << values;
        // libmodbus reads the noise as the start of the answer, and the
        // answer itself as the next read's.
        QTest::newRow("noise before the request")
            << Line::instant << 19200 << Answer::noise_before_request << 0 << Request::read_12
            << fails << wrong << values << values;
        // Two bytes and a pause no frame has: a bus turning round, not an
        // answer.
        QTest::newRow("noise while the slave works")
            << Line::instant << 19200 << Answer::after_noise << 0 << Request::read_12 << fails
            << fails << values << values;
    }
    void both_masters_on_the_same_lines() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        // The late answer at 1200 baud is 2.3 s of bytes that the timed line's
        // thread hands over one by one; slowed by a sanitizer, it can stall
        // for longer than the silence that ends a frame (seen under
        // ThreadSanitizer, and under AddressSanitizer on Debian 13), and the
        // frame breaks in two as no real line's does. The runs without one
        // hold the row.
        if (QByteArray(QTest::currentDataTag()).startsWith("late by 4.2 s"))
            QSKIP("the timed line cannot keep a long frame whole under a sanitizer");
#endif
        QFETCH(QString, libmodbus_first);
        QFETCH(QString, libmodbus_next);
        QFETCH(QString, link_first);
        QFETCH(QString, link_next);
        QFETCH(Request, request);

        const Outcomes libmodbus = run_on_fresh_line<LibmodbusMaster>();
        const Outcomes link = run_on_fresh_line<LinkMaster>();
        QVERIFY2(link.open_failure.isEmpty(), qPrintable(link.open_failure));
        qInfo().noquote() << "libmodbus:" << libmodbus.first << "/" << libmodbus.next
                          << "- the link:" << link.first << "/" << link.next;
        QCOMPARE(libmodbus.first, libmodbus_first);
        QCOMPARE(libmodbus.next, libmodbus_next);
        // The link's outcomes as patterns: a row may allow more than one.
        const auto matches = [](const QString& got, const QString& allowed) {
            return QRegularExpression(QRegularExpression::anchoredPattern(allowed))
                .match(got)
                .hasMatch();
        };
        QVERIFY2(matches(link.first, link_first), qPrintable(link.first));
        QVERIFY2(matches(link.next, link_next), qPrintable(link.next));
        // A confirmed write was applied once: the link never sends it again
        // after its reply came.
        if (request == Request::write && link.first == QLatin1String("written"))
            QCOMPARE(link.writes, 1);
    }
};

QTEST_GUILESS_MAIN(TestReferenceMaster)
#include "test_reference_master.moc"
