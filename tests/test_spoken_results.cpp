#include "spoken_results.h"

#include <QtTest>

#include <numeric>

using namespace std::chrono_literals;
using Clock = SpokenResults::Clock;

Q_DECLARE_METATYPE(std::vector<quint16>)

// What a listener is told of reads and failures: the values at once, while
// polling only what changed and not too often, and a failure's cause cut to
// what can be heard.
class TestSpokenResults : public QObject {
    Q_OBJECT

private slots:
    void a_read_is_said_with_its_first_values_data() {
        QTest::addColumn<int>("start");
        QTest::addColumn<std::vector<quint16>>("values");
        QTest::addColumn<QString>("said");
        QTest::newRow("three") << 0 << std::vector<quint16>{7, 1, 65535}
                               << "Read successful: 0000H 7, 0001H 1, 0002H 65535";
        std::vector<quint16> many(125);
        std::iota(many.begin(), many.end(), quint16(0));
        QTest::newRow("125 from FF00") << 0xFF00 << many
                                       << "Read successful: FF00H 0, FF01H 1, FF02H 2, "
                                          "FF03H 3, FF04H 4, FF05H 5, FF06H 6, FF07H 7, "
                                          "FF08H 8, FF09H 9, and 115 more";
    }
    void a_read_is_said_with_its_first_values() {
        QFETCH(int, start);
        QFETCH(std::vector<quint16>, values);
        QFETCH(QString, said);
        SpokenResults spoken;
        const auto now = Clock::now();
        QCOMPARE(spoken.read(start, values, false, now), std::optional<QString>(said));
        // Read by hand again, it is said again, changed or not.
        QCOMPARE(spoken.read(start, values, false, now), std::optional<QString>(said));
    }

    void polling_says_only_what_changed_and_not_too_often() {
        SpokenResults spoken;
        auto now = Clock::now();
        std::vector<quint16> values{1, 2, 3, 4};
        QCOMPARE(spoken.read(0x10, values, true, now),
                 std::optional<QString>("Read successful: 0010H 1, 0011H 2, 0012H 3, 0013H 4"));
        // Sooner than the gap: nothing, though a value changed.
        values[2] = 30;
        now += 300ms;
        QCOMPARE(spoken.read(0x10, values, true, now), std::nullopt);
        // Another change in the gap, and one back to what was said: after
        // the gap, what differs from what the listener last heard.
        values[0] = 10;
        values[1] = 20;
        now += 300ms;
        QCOMPARE(spoken.read(0x10, values, true, now), std::nullopt);
        values[1] = 2;
        now += SpokenResults::polling_gap;
        QCOMPARE(spoken.read(0x10, values, true, now),
                 std::optional<QString>("Changed: 0010H 10, 0012H 30"));
        // Nothing changed: nothing said, however long it has been.
        now += 10 * SpokenResults::polling_gap;
        QCOMPARE(spoken.read(0x10, values, true, now), std::nullopt);
        // Another block is a new reading, said whole at once.
        now += 1ms;
        QCOMPARE(spoken.read(0x11, values, true, now),
                 std::optional<QString>("Read successful: 0011H 10, 0012H 2, 0013H 30, 0014H 4"));
        // After a failure, the next read is said whole, even in the gap.
        spoken.forget();
        now += 1ms;
        QVERIFY(spoken.read(0x11, values, true, now)->startsWith("Read successful: "));
    }

    void a_failure_is_said_with_its_cause_cut_short_data() {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("said");
        QTest::newRow("short") << "no response from slave 7 within 2 s"
                               << "Read error: no response from slave 7 within 2 s";
        QTest::newRow("an aside that closes stays")
            << "slave 1 answered with exception 2 (illegal data address)"
            << "Read error: slave 1 answered with exception 2 (illegal data address)";
        QTest::newRow("an aside cut open goes whole")
            << "no response from slave 1 within 2 s (only a copy of the request came back; it "
               "may have been the line's echo or the slave's reply)"
            << "Read error: no response from slave 1 within 2 s";
        QTest::newRow("the first clause")
            << "the answer was damaged; the write may have taken effect"
            << "Read error: the answer was damaged";
        QTest::newRow("no cause") << ""
                                  << "Read error";
        QTest::newRow("long, cut at a word")
            << QString(40, 'x') + QStringLiteral(" ") + QString(200, 'y')
            << "Read error: " + QString(40, 'x') + " …";
    }
    void a_failure_is_said_with_its_cause_cut_short() {
        QFETCH(QString, cause);
        QFETCH(QString, said);
        QCOMPARE(SpokenResults::failure(QStringLiteral("Read error"), cause), said);
    }
};

QTEST_GUILESS_MAIN(TestSpokenResults)
#include "test_spoken_results.moc"
