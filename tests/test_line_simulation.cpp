#include "line_history.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QtTest>

#include <random>

// The link's exchange on a virtual line, over many random histories: slaves
// slow and fast, silent, answering twice or in pieces, noise, echoes,
// batching adapters, a master that looks late, every baud rate. After each
// history, what must hold whatever the line does is checked; a history that
// breaks it is shrunk to a short one and printed with its seed.
//
// LINE_HISTORIES sets how many (20000 unless set); LINE_SEED the first seed
// (1 unless set; "random" picks one and prints it).
class TestLineSimulation : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // A million histories say a great deal; the verdict is what counts.
        QLoggingCategory::setFilterRules(QStringLiteral("modbus.link.debug=false"));
    }

    void histories_keep_the_invariants() {
        const QByteArray count_text = qgetenv("LINE_HISTORIES");
        const long count = count_text.isEmpty() ? 20000 : count_text.toLong();
        QVERIFY2(count > 0, "LINE_HISTORIES must be a positive number");
        const QByteArray seed_text = qgetenv("LINE_SEED");
        const std::uint64_t first = seed_text == "random" ? std::random_device()()
                                    : seed_text.isEmpty() ? 1
                                                          : seed_text.toULongLong();

        QElapsedTimer timer;
        timer.start();
        HistoryVerdict total;
        for (long i = 0; i < count; ++i) {
            const std::uint64_t seed = first + std::uint64_t(i);
            const LineHistory history = LineHistory::random(seed);
            const HistoryVerdict verdict = play(history);
            if (!verdict.violation.isEmpty()) {
                const LineHistory shrunk = shrink(history);
                play(shrunk, true);
                const QString message =
                    QStringLiteral("history of seed %1: %2\nshrunk to (%3):\n%4")
                        .arg(seed)
                        .arg(verdict.violation, play(shrunk).violation, shrunk.describe());
                QFAIL(qPrintable(message));
            }
            total.exchanges += verdict.exchanges;
            total.sends += verdict.sends;
            total.successes += verdict.successes;
            total.failures += verdict.failures;
            for (const auto& [what, times] : verdict.limits)
                total.limits[what] += times;
        }
        qInfo().noquote() << QStringLiteral(
                                 "%1 histories from seed %2 in %3 s: %4 exchanges (%5 answered, "
                                 "%6 failed), %7 requests sent, 0 invariants broken")
                                 .arg(count)
                                 .arg(first)
                                 .arg(timer.elapsed() / 1000.0, 0, 'f', 1)
                                 .arg(total.exchanges)
                                 .arg(total.successes)
                                 .arg(total.failures)
                                 .arg(total.sends);
        for (const auto& [what, times] : total.limits)
            qInfo().noquote() << QStringLiteral("  limit, %1 time(s): %2").arg(times).arg(what);
    }
};

QTEST_GUILESS_MAIN(TestLineSimulation)
#include "test_line_simulation.moc"
