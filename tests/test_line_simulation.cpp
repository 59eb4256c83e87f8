#include "line_history.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QtTest>

#include <QRegularExpression>

#include <map>
#include <random>

// The link's exchange on a virtual line, over many random histories: slaves
// slow and fast, silent, answering twice or in pieces, noise, echoes,
// batching adapters, a master that looks late, every baud rate. After each
// history, what must hold whatever the line does is checked; a history that
// breaks it is shrunk to a short one and printed with its seed, told step by
// step.
//
// LINE_HISTORIES sets how many (20000 unless set); LINE_SEED the first seed
// (1 unless set; "random" picks one, which every failure prints). LINE_TALLY
// counts the histories that break an invariant, by the invariant, rather
// than stopping at the first: to compare one link with another.

class TestLineSimulation : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // A million histories say a great deal; the verdict is what counts.
        QLoggingCategory::setFilterRules(QStringLiteral("modbus.link.debug=false"));
        timer_.start();
    }

    // In slices, each well within the time a test function may take.
    void histories_keep_the_invariants_data() {
        QTest::addColumn<quint64>("first");
        QTest::addColumn<qint64>("count");
        const QByteArray count_text = qgetenv("LINE_HISTORIES");
        const qint64 count = count_text.isEmpty() ? 20000 : count_text.toLongLong();
        QVERIFY2(count > 0, "LINE_HISTORIES must be a positive number");
        const QByteArray seed_text = qgetenv("LINE_SEED");
        first_ = seed_text == "random" ? std::random_device()()
                 : seed_text.isEmpty() ? 1
                                       : seed_text.toULongLong();
        count_ = count;
        constexpr qint64 slice = 50000;
        for (qint64 done = 0; done < count; done += slice) {
            const quint64 from = first_ + quint64(done);
            QTest::addRow("seeds %llu to %llu", from,
                          from + quint64(std::min(slice, count - done)) - 1)
                << from << std::min(slice, count - done);
        }
    }

    void histories_keep_the_invariants() {
        QFETCH(quint64, first);
        QFETCH(qint64, count);
        for (qint64 i = 0; i < count; ++i) {
            const std::uint64_t seed = first + std::uint64_t(i);
            const LineHistory history = LineHistory::random(seed);
            const HistoryVerdict verdict = play(history);
            if (!verdict.violation.isEmpty() && tally_) {
                static const QRegularExpression numbers(QStringLiteral("[0-9.]+( ms)?"));
                ++broken_[QString(verdict.violation).replace(numbers, QStringLiteral("N"))];
                continue;
            }
            if (!verdict.violation.isEmpty()) {
                const LineHistory shrunk = shrink(history);
                play(shrunk, true);
                const QString message =
                    QStringLiteral("history of seed %1: %2\nshrunk to (%3):\n%4")
                        .arg(seed)
                        .arg(verdict.violation, play(shrunk).violation, shrunk.describe());
                QFAIL(qPrintable(message));
            }
            total_.exchanges += verdict.exchanges;
            total_.sends += verdict.sends;
            total_.successes += verdict.successes;
            total_.failures += verdict.failures;
            // Counted by history: how often a run meets each limit.
            for (const auto& limit : verdict.limits)
                ++total_.limits[limit.first];
            for (const auto& right : verdict.counts)
                ++total_.counts[right.first];
        }
        played_ += count;
    }

    void cleanupTestCase() {
        qInfo().noquote() << QStringLiteral(
                                 "%1 of %2 histories from seed %3 played in %4 s: %5 exchanges "
                                 "(%6 answered, %7 failed), %8 requests sent, %9")
                                 .arg(played_)
                                 .arg(count_)
                                 .arg(first_)
                                 .arg(timer_.elapsed() / 1000.0, 0, 'f', 1)
                                 .arg(total_.exchanges)
                                 .arg(total_.successes)
                                 .arg(total_.failures)
                                 .arg(total_.sends)
                                 .arg(broken_.empty() ? QStringLiteral("no invariant broken")
                                                      : QStringLiteral("invariants broken"));
        for (const auto& [what, times] : total_.limits)
            qInfo().noquote()
                << QStringLiteral("  limit, in %1 histories: %2").arg(times).arg(what);
        for (const auto& [what, times] : total_.counts)
            qInfo().noquote()
                << QStringLiteral("  right, in %1 histories: %2").arg(times).arg(what);
        for (const auto& [what, times] : broken_)
            qInfo().noquote()
                << QStringLiteral("  broken, in %1 histories: %2").arg(times).arg(what);
    }

private:
    QElapsedTimer timer_;
    quint64 first_ = 1;
    qint64 count_ = 0;
    qint64 played_ = 0;
    HistoryVerdict total_;
    const bool tally_ = qEnvironmentVariableIsSet("LINE_TALLY");
    std::map<QString, int> broken_;
};

QTEST_GUILESS_MAIN(TestLineSimulation)
#include "test_line_simulation.moc"
