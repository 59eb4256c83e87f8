// No stale answers, ever: the program polls fast while writes run, the slave
// answers every read with the read's own start address and request number and
// injects a fault into about one exchange in a hundred. Every table shown must
// belong to its own request, every confirmed write must really have been
// written, and every fault must be reported as a failure or recovered by a retry.
//
// SOAK_SECONDS sets the length (default 30); scripts/soak runs it for hours.

#include "sim_fixture.h"
#include "test_environment.h"
#include "window_probe.h"

#include "modbus_link.h"
#include "write_worker.h"

#include <QLineEdit>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

#include <map>
#include <set>

class TestSoak : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SimFixture> fixture;

private slots:
    void init() { fixture = std::make_unique<SimFixture>(); }
    void cleanup() { fixture.reset(); }

    void polling_and_writing_through_faults_never_shows_a_wrong_answer() {
        const int seconds = int(env_number("SOAK_SECONDS", 30));
        const unsigned seed = env_seed("SOAK_SEED");
        const int per_thousand = int(env_number("SOAK_FAULTS_PER_THOUSAND", 10));
        // On a line that takes real time, a late or doubled answer is still
        // arriving when the next exchange begins.
        const bool timed = env_number("SOAK_TIMED_LINE", 0) != 0;
        qInfo("soak: %d s, seed %u, faults in %d of 1000 exchanges, %s", seconds, seed,
              per_thousand, timed ? "timed line" : "instant line");

        FaultySlave& slave = fixture->start_slave(
            QStringLiteral("COM1"), 1,
            timed ? std::optional<LineSettings>(LineSettings()) : std::nullopt);
        slave.set_tagging(true);
        slave.set_recording(true);
        slave.set_late_delay_ms(2300);
        slave.set_random_faults(per_thousand, seed);
        QRandomGenerator random(seed);

        ModbusClientWindow w;
        w.connect_modbus();
        QCOMPARE(status(w), QStringLiteral("Connected successfully"));
        auto* reg = child<QLineEdit>(w, "reg_input");
        auto* count = child<QLineEdit>(w, "count_input");
        auto* interval = child<QLineEdit>(w, "interval_input");
        interval->setText(QStringLiteral("5"));
        count->setText(QStringLiteral("10"));

        // After every poll, the next one asks for another block of the same
        // size: a late answer to one fits the next exactly, and only its
        // contents can tell.
        auto* timer = w.findChild<QTimer*>(QStringLiteral("timer"));
        connect(timer, &QTimer::timeout, &w,
                [&] { reg->setText(QString::number(random.bounded(0x7000), 16)); });
        QTimer writer;
        connect(&writer, &QTimer::timeout, &w, [&] {
            child<QLineEdit>(w, "write_reg_input")
                ->setText(QString::number(0x8000 + random.bounded(256), 16));
            child<QLineEdit>(w, "write_input")->setText(QString::number(random.bounded(65536)));
            w.write_registers();
        });
        w.toggle_timer();
        writer.start(25);
        QTest::qWait(seconds * 1000);
        writer.stop();
        w.toggle_timer();
        // Writes still queued behind faults drain at their own pace; the
        // bound only catches a hang, on a machine as busy as it may be.
        QTRY_COMPARE_WITH_TIMEOUT(w.findChildren<WriteThread*>().size(), 0, 180000);

        // What the slave received, by request number.
        const auto journal = slave.journal();
        std::map<int, const FaultySlave::JournalEntry*> by_seq;
        for (const auto& entry : journal)
            by_seq[entry.seq] = &entry;
        int faults = 0;
        std::map<FaultySlave::Fault, int> by_kind;
        std::set<std::pair<int, int>> really_written;
        for (const auto& entry : journal) {
            faults += entry.fault != FaultySlave::Fault::none;
            if (entry.fault != FaultySlave::Fault::none)
                ++by_kind[entry.fault];
            // The slave stores a write whenever it gets as far as answering,
            // even with an answer that is late or broken on the way.
            using F = FaultySlave::Fault;
            const bool applied =
                entry.fault != F::no_answer && entry.fault != F::babble &&
                entry.fault != F::wrong_echo && entry.fault != F::exception_illegal_address &&
                entry.fault != F::exception_busy && entry.fault != F::exception_code;
            if (entry.request[1] == 6 && applied)
                really_written.insert({(entry.request[2] << 8) | entry.request[3],
                                       (entry.request[4] << 8) | entry.request[5]});
        }

        // What the window showed, in order.
        static const QRegularExpression stamp(QStringLiteral("^\\[[^]]*\\] "));
        static const QRegularExpression cell(QStringLiteral("([0-9A-F]{4})H: +(\\d+)"));
        static const QRegularExpression wrote(
            QStringLiteral("^Wrote (\\d+) to register ([0-9A-F]{4})H$"));
        // Read row by row through the log view's model: an hour's log is too
        // large to copy whole.
        QAbstractItemModel* model = log_model(w);
        const auto row_text = [model](int row) {
            return model->data(model->index(row, 0)).toString();
        };
        int reads = 0, read_failures = 0, writes = 0, write_failures = 0, wrong = 0, held_up = 0;
        int stopped = 0;
        int last_seq = 0;
        for (int i = 0; i < model->rowCount(); ++i) {
            QString line = row_text(i);
            line.remove(stamp);
            if (line.startsWith(QLatin1String("Read request: "))) {
                const QStringList bytes = line.mid(14).split(QLatin1Char(' '));
                const int start = bytes[2].toInt(nullptr, 16) << 8 | bytes[3].toInt(nullptr, 16);
                const int n = bytes[4].toInt(nullptr, 16) << 8 | bytes[5].toInt(nullptr, 16);
                // Stop clicked while the poll was in flight is told as the
                // click came, before the poll's outcome; a poll held back for
                // an earlier answer says so first.
                int at = i + 1;
                QString outcome = row_text(at).remove(stamp);
                while (outcome == QLatin1String("Stopped sending") ||
                       outcome.startsWith(QLatin1String("Waiting up to ")))
                    outcome = row_text(++at).remove(stamp);
                ++reads;
                // The poll in flight when polling stopped at the end.
                if (outcome.startsWith(QLatin1String("Read stopped before"))) {
                    ++stopped;
                    continue;
                }
                if (outcome.startsWith(QLatin1String("Read error: "))) {
                    // Refused unsent behind an exchange that a fault holds
                    // up: that fault's doing, and one fault may hold up
                    // several polls.
                    if (outcome.endsWith(QLatin1String("this one was not sent")))
                        ++held_up;
                    else
                        ++read_failures;
                    continue;
                }
                QCOMPARE(outcome, QStringLiteral("Read successful"));
                // Cells in register order: down each column of ten, then across.
                std::map<int, int> cells;
                for (int row = 0; row < std::min(n, 10); ++row) {
                    auto it = cell.globalMatch(row_text(at + 1 + row));
                    while (it.hasNext()) {
                        const auto m = it.next();
                        cells[m.captured(1).toInt(nullptr, 16)] = m.captured(2).toInt();
                    }
                }
                // The slave's number is 16 bits wide; it only ever grows, so
                // the full number is the next one above the last with these bits.
                int seq = -1;
                if (cells.count(start + 1)) {
                    seq = (last_seq & ~0xFFFF) | cells[start + 1];
                    if (seq <= last_seq)
                        seq += 0x10000;
                }
                const auto request = by_seq.find(seq);
                const bool own =
                    int(cells.size()) == n && cells.count(start) && cells[start] == start &&
                    request != by_seq.end() && request->second->request[1] == 3 &&
                    ((request->second->request[2] << 8) | request->second->request[3]) == start &&
                    seq > last_seq;
                if (!own && ++wrong <= 20) {
                    qWarning("read of %d at %04X showed another request's answer (number %d)", n,
                             start, seq);
                }
                for (int k = 2; k < n; ++k)
                    if (cells[start + k] != start + k)
                        ++wrong;
                if (own)
                    last_seq = seq;
            } else if (line.startsWith(QLatin1String("Write error: "))) {
                ++write_failures;
            } else if (const auto m = wrote.match(line); m.hasMatch()) {
                ++writes;
                const std::pair<int, int> write{m.captured(2).toInt(nullptr, 16),
                                                m.captured(1).toInt()};
                if (!really_written.count(write) && ++wrong <= 20) {
                    qWarning("write of %d to %04X confirmed but never written", write.second,
                             write.first);
                }
            }
        }
        qInfo("soak: %d exchanges, %d faults injected, %d reads (%d failed, %d held up behind "
              "a fault), %d writes confirmed (%d failed), %d wrong answers",
              int(journal.size()), faults, reads, read_failures, held_up, writes, write_failures,
              wrong);
        QString kinds;
        for (const auto& [kind, n] : by_kind)
            kinds +=
                QStringLiteral(" %1=%2").arg(QLatin1String(FaultySlave::fault_name(kind))).arg(n);
        qInfo("soak: faults by kind:%s", qPrintable(kinds));
        QCOMPARE(wrong, 0);
        QVERIFY(reads > 0 && writes > 0);
        // A fault is either reported or, for a write that got no answer, retried;
        // failures are never reported without a fault behind them.
        QVERIFY(read_failures + write_failures <= faults);
        QVERIFY(stopped <= 1);
        QVERIFY(read_failures + write_failures > 0 || faults == 0);
    }
};

QTEST_MAIN(TestSoak)
#include "test_soak.moc"
