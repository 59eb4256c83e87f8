#include "scripted_line.h"
#include "serial_line.h"
#include "sim_fixture.h"

#include "modbus_link.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <memory>

using namespace std::chrono_literals;
using Bytes = ScriptedLine::Bytes;

namespace {

std::vector<quint16> counting(int start, int count) {
    std::vector<quint16> values;
    for (int i = 0; i < count; ++i)
        values.push_back(quint16(start + i));
    return values;
}

SerialSettings settings_of(const QString& port, int baudrate) {
    SerialSettings settings;
    settings.port = port;
    settings.baudrate = baudrate;
    return settings;
}

// A slave written from scratch behind the timed line at 9600 baud (8N2),
// which sends every answer twice: the copy `copy_after` after the original
// has crossed the wire. It takes each request only once it has sent both, as
// a slave with one transmitter does.
class DoublingSlave {
public:
    bool start(std::chrono::milliseconds copy_after) {
        if (!slave_.start(
                QStringLiteral("COM1"), [copy_after](const Bytes& request, ScriptedLine& line) {
                    const Bytes reply = ScriptedLine::answer_to(request);
                    const auto on_the_wire =
                        std::chrono::microseconds(std::int64_t(reply.size()) * 11 * 1000000 / 9600);
                    line.pause(10ms);
                    line.send(reply);
                    line.pause(on_the_wire + copy_after);
                    line.send(reply);
                }))
            return false;
        QString error;
        if (!line_.start(slave_.device_path(), LineSettings(), &error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        return true;
    }
    QString master_device() const { return line_.master_device(); }

private:
    ScriptedLine slave_;
    SerialLine line_;
};

} // namespace

// The link on real pseudo-terminals and the timed line, where the line
// misleads: a slave that answers twice, an echoing adapter with nobody
// behind it, one device reached under two names. Real time: each row takes
// seconds, bounded only to catch a hang.
class TestMisleadingLines : public QObject {
    Q_OBJECT

    std::unique_ptr<SimFixture> fixture;

private slots:
    void init() { fixture = std::make_unique<SimFixture>(); }
    void cleanup() { fixture.reset(); }

    // Each read asks for another block, so a table shows whose answer it is.
    // A copy that comes as the next read goes out is sooner than any answer
    // to it could be: it is never shown, whether the reads follow at once or
    // a poll interval apart.
    void a_slave_that_answers_twice_never_shows_another_reads_table_data() {
        QTest::addColumn<int>("copy_after_ms");
        QTest::addColumn<int>("interval_ms");
        for (const int copy_after : {6, 15, 40})
            for (const int interval : {0, 100})
                QTest::addRow("copy %d ms after, polled every %d ms", copy_after, interval)
                    << copy_after << interval;
    }
    void a_slave_that_answers_twice_never_shows_another_reads_table() {
        QFETCH(int, copy_after_ms);
        QFETCH(int, interval_ms);
        DoublingSlave slave;
        QVERIFY(slave.start(std::chrono::milliseconds(copy_after_ms)));
        ModbusLink link(settings_of(slave.master_device(), 9600), 300);
        LINK_OK(link.open());
        int shown = 0;
        QStringList wrong;
        for (int i = 0; i < 12; ++i) {
            const int start = 0x100 + 0x10 * i;
            std::vector<quint16> values;
            if (!failure_of([&] { values = link.read_holding_registers(start, 10, 1); })) {
                ++shown;
                if (values != counting(start, 10))
                    wrong << QStringLiteral("read %1 showed %2").arg(i).arg(values.front(), 0, 16);
            }
            QTest::qWait(interval_ms);
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("; "))));
        qInfo("%d of 12 reads shown", shown);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        // Slowed by a sanitizer, the timed line's thread can stall inside a
        // frame as no real line does, and break it in two.
        const int at_least = 1;
#else
        const int at_least = 4;
#endif
        QVERIFY2(shown >= at_least, qPrintable(QStringLiteral("%1 of 12 reads shown").arg(shown)));
    }

    // Nobody at the address: a read gets only its copy back, which shows the
    // line echoes. No write after it is then reported written, however fast
    // the line and however late the adapter hands the copy over.
    void an_echoing_adapter_with_nobody_behind_it_confirms_no_write_data() {
        QTest::addColumn<int>("baudrate");
        QTest::addColumn<int>("latency_ms");
        for (const int baudrate : {9600, 19200, 57600, 115200})
            for (const int latency : {0, 16})
                QTest::addRow("%d baud, adapter hands over every %d ms", baudrate, latency)
                    << baudrate << latency;
    }
    void an_echoing_adapter_with_nobody_behind_it_confirms_no_write() {
        QFETCH(int, baudrate);
        QFETCH(int, latency_ms);
        LineSettings line;
        line.echo = true;
        line.adapter_latency_ms = latency_ms;
        FaultySlave& slave = fixture->start_slave(QStringLiteral("COM1"), 1, line);
        slave.set_fault(FaultySlave::Fault::no_answer);
        ModbusLink link(settings_of(QStringLiteral("COM1"), baudrate), 200);
        LINK_OK(link.open());
        QCOMPARE(kind_of(failure_of([&] { link.read_holding_registers(0x10, 2, 1); })),
                 QStringLiteral("no_answer"));
        for (int value = 1; value <= 3; ++value) {
            const auto failure = failure_of([&] { link.write_register(0x10, quint16(value), 1); });
            QVERIFY2(failure, qPrintable(QStringLiteral("write %1 reported written").arg(value)));
        }
        QCOMPARE(slave.register_value(0x10), quint16(0x10));
    }

    // The device a closed link's late answer is still crossing, opened again
    // by another name: the new link's read waits for that answer to pass and
    // shows its own block.
    void one_device_under_another_name_waits_for_the_old_links_answer() {
        FaultySlave& slave = fixture->start_slave(QStringLiteral("COM1"), 1, LineSettings());
        // Another name for the same device, as a link by id would be.
        const QString target = QFileInfo(slave.link_path()).symLinkTarget();
        const QString other = QDir(QFileInfo(slave.link_path()).path()).filePath("by-id-adapter");
        QVERIFY(QFile::link(target, other));
        auto old_link =
            std::make_unique<ModbusLink>(settings_of(QStringLiteral("COM1"), 1200), 400);
        LINK_OK(old_link->open());
        slave.set_late_delay_ms(450);
        slave.set_fault(FaultySlave::Fault::late_answer);
        QVERIFY(failure_of([&] { old_link->read_holding_registers(0x100, 125, 1); }));
        slave.set_fault(FaultySlave::Fault::none);
        old_link->close();

        ModbusLink link(settings_of(other, 1200), 2000);
        LINK_OK(link.open());
        link.take_over_line_from(*old_link);
        // A read may fail on a line still settling (or, slowed by a
        // sanitizer, on a frame the timed line's thread broke in two); none
        // may show the old block's values.
        int shown = 0;
        for (int i = 0; i < 3; ++i) {
            std::vector<quint16> values;
            const auto failure =
                failure_of([&] { values = link.read_holding_registers(0x300, 125, 1); });
            if (failure) {
                QVERIFY2(failure->kind() != ModbusError::Kind::not_open,
                         qPrintable(failure->description()));
                continue;
            }
            QCOMPARE(values, counting(0x300, 125));
            ++shown;
        }
        QVERIFY(shown >= 1);
    }
};

QTEST_GUILESS_MAIN(TestMisleadingLines)
#include "test_misleading_lines.moc"
