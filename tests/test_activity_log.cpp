/*
 * Checks that a log returns what was appended to it and that a view over the log shows, filters,
 * selects and copies the same rows. The scenario functions feed a Reference, which sends each
 * entry to the log and keeps its own plain record, and one data-driven test then compares the two
 * entry by entry. Other tests use small hand-written logs with expected values spelled out, or put
 * a LogView on a log and inspect its model, its signals and the clipboard. Random data comes from
 * generators with fixed seeds, so a failing scenario fails again in the same way. Where a view
 * already watches a log, entries are appended first and the view is told afterwards.
 */
#include "activity_log.h"
#include "log_view.h"
#include "register_table.h"

#include <QAbstractItemModel>
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QLocale>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTimeZone>
#include <QtTest>

#include <vector>

namespace {

// What a log should give back, kept the plain way: every text as appended
// (a table as the lines the formatter makes), with its kind, and the indices
// of the essential entries.
struct Reference {
    // Held by reference, so the log has to outlive the Reference. Entries appended to it directly
    // would shift the indices recorded here.
    ActivityLog& log;
    QStringList texts;
    std::vector<ActivityLog::Kind> kinds;
    // Ascending by construction, as each index is the length of texts just before the entry is
    // added; the binary search in the comparison relies on that.
    std::vector<std::size_t> essential;

    // Data entries count as essential even when the flag is false, so the reference expects the
    // log to treat them so. The index is taken before the text is added: with 7 texts recorded,
    // the new entry is number 7.
    void message(ActivityLog::Kind kind, const QString& text, bool essential_message = false) {
        log.append(kind, text, essential_message);
        if (kind == ActivityLog::Kind::data || essential_message)
            essential.push_back(std::size_t(texts.size()));
        texts << text;
        kinds.push_back(kind);
    }
    // As the window writes a message: its wall-clock time first.
    void stamped(const QDateTime& when, const QString& text, bool essential_message = false) {
        // The C locale keeps the stamp the same on any machine. Both parts go in with one
        // two-argument arg() call, so a "%1" inside the message text is left as it stands.
        message(ActivityLog::Kind::log,
                QStringLiteral("[%1] %2").arg(
                    QLocale::c().toString(when, QStringLiteral("yyyy-MM-dd HH:mm:ss")), text),
                essential_message);
    }
    // One call to the log stands for as many entries as the formatter returns lines, each of them
    // an essential data entry.
    void table(int start, const std::vector<quint16>& values) {
        log.append_table(start, values);
        for (const QString& line : format_register_table(start, values)) {
            essential.push_back(std::size_t(texts.size()));
            texts << line;
            kinds.push_back(ActivityLog::Kind::data);
        }
    }
    // What a read adds.
    void poll(const QDateTime& when, int start, const std::vector<quint16>& values) {
        // The request line is not essential and the result line is, so with the filter on, a poll
        // shows its result and its table but not its request.
        stamped(when, QStringLiteral("Read request: 01 03 00 00 00 7d 85 eb"));
        stamped(when, QStringLiteral("Read successful"), true);
        table(start, values);
    }
};

// A moment in UTC. From Qt 6.5 on the zone is passed as such; later
// releases deprecate passing Qt::UTC in its place.
QDateTime utc(QDate date, QTime time) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    return QDateTime(date, time, QTimeZone::UTC);
#else
    return QDateTime(date, time, Qt::UTC);
#endif
}

// Polling at 100 ms from a wall-clock time that has no daylight-saving jumps.
QDateTime poll_time(int n) {
    // Ten consecutive values of n fall in the same second. The year turns at n = 6000, 600 seconds
    // after the start; the timestamps scenario gets past that point, the ones that pass plain loop
    // counters do not.
    return utc(QDate(2024, 12, 31), QTime(23, 50)).addMSecs(qint64(n) * 100);
}

// The bound is exclusive, so the values cover 0 to 65535.
std::vector<quint16> random_values(QRandomGenerator& random, std::size_t count) {
    std::vector<quint16> values(count);
    for (quint16& value : values)
        value = quint16(random.bounded(65536));
    return values;
}

// The values are drawn once, before the loop, so the 500 tables differ in nothing and only the
// messages around them move on in time.
void identical_tables(Reference& ref, QRandomGenerator& random) {
    const std::vector<quint16> values = random_values(random, 125);
    for (int n = 0; n < 500; ++n)
        ref.poll(poll_time(n), 0, values);
}

// A counter that wraps, the one change from a table to the next.
void one_register_changing(Reference& ref, QRandomGenerator& random) {
    std::vector<quint16> values = random_values(random, 125);
    // Starts close enough to the top to wrap inside the loop: after 236 steps 65300 becomes 0, and
    // the last table appended holds 263.
    values[64] = 65300;
    for (int n = 0; n < 500; ++n, ++values[64])
        ref.poll(poll_time(n), 0, values);
}

// Draws a fresh table for each poll, so hardly a register carries over from the one before.
void every_register_changing(Reference& ref, QRandomGenerator& random) {
    for (int n = 0; n < 400; ++n)
        ref.poll(poll_time(n), 0, random_values(random, 125));
}

// Registers jumping between the ends of their range, or moving by a step or
// by a lot, a random few or many at a time.
void changes_of_every_size(Reference& ref, QRandomGenerator& random) {
    std::vector<quint16> values(125, 0);
    const quint16 jumps[] = {0, 1, 2, 63, 64, 127, 128, 8191, 8192, 32767, 32768, 65534, 65535};
    for (int n = 0; n < 500; ++n) {
        // Every third table changes two registers at most, the others 0 to 125 draws. The same
        // register may be drawn twice, and a draw may leave its value as it was.
        const int changing = n % 3 == 0 ? 2 : int(random.bounded(126));
        for (int k = 0; k < changing; ++k) {
            quint16& value = values[random.bounded(125)];
            // Either sets the register to one of the jumps or adds one to it. The sum is cut back
            // to 16 bits, so the large jumps also serve as steps down: 8192 + 65535 gives 8191.
            value = random.bounded(2)
                        ? jumps[random.bounded(int(std::size(jumps)))]
                        : quint16(value + jumps[random.bounded(int(std::size(jumps)))]);
        }
        ref.poll(poll_time(n), 0, values);
    }
}

// Tables of one block with others in between: the same start with another
// count, the same count from another start, and more blocks at once than the
// log tells changes against.
void blocks_interleaved(Reference& ref, QRandomGenerator& random) {
    struct Block {
        int start;
        std::vector<quint16> values;
    };
    // The third and fourth blocks each differ from the first in one respect, the count or the
    // start. The fifth is the single register at the very end of the address range.
    std::vector<Block> blocks = {{0, random_values(random, 125)},
                                 {200, random_values(random, 10)},
                                 {0, random_values(random, 124)},
                                 {1, random_values(random, 125)},
                                 {0xFFFF, random_values(random, 1)}};
    // Twelve more blocks, 17 in all. Their ranges overlap, since the starts are one apart and each
    // holds 11 registers.
    for (int start = 300; start < 312; ++start)
        blocks.push_back({start, random_values(random, 11)});
    // In each group of four rounds, the first draws from all 17 blocks and the next three take
    // blocks 1, 0 and 1. The two leading blocks thus keep coming back with others in between.
    for (int n = 0; n < 1500; ++n) {
        // Mostly the first few, now and then any of them.
        Block& block =
            blocks[n % 4 ? std::size_t(n % 2) : std::size_t(random.bounded(int(blocks.size())))];
        // The block is a reference, so the change stays in it: a table differs from the last one
        // of the same block by one register, however many other blocks came between.
        block.values[std::size_t(random.bounded(int(block.values.size())))] += 1;
        ref.poll(poll_time(n), block.start, block.values);
    }
}

// Every size of table, empty ones too, some read twice in a row.
void tables_of_every_size(Reference& ref, QRandomGenerator& random) {
    for (int round = 0; round < 3; ++round)
        for (std::size_t count = 0; count <= 125; ++count) {
            // The bound shrinks with the count so that the table stays inside the 16-bit address
            // range: with 125 registers the start is at most 65410 and the last register 65534.
            const int start = int(random.bounded(0x10000 - int(count)));
            std::vector<quint16> values = random_values(random, count);
            ref.table(start, values);
            // An empty table has no middle register to change, hence the check on count. The XOR
            // always alters the value, so the second table differs from the first in exactly one
            // register.
            if (count % 3 == 0 && count > 0) {
                values[count / 2] ^= 0x5555;
                ref.table(start, values);
            }
        }
}

// Texts the log keeps whole: more different ones than a segment holds,
// repeated in any order, with and without a timestamp, empty, beyond ASCII,
// one longer than a storage block, and data entries.
void texts(Reference& ref, QRandomGenerator& random) {
    QStringList seen;
    // 2 << 20 characters, which is 2097152 and as many bytes in UTF-8.
    const QString big(2 << 20, QLatin1Char('y'));
    for (int n = 0; n < 2000; ++n) {
        // Of the ten picks, 0 to 2 make a new text, 3 to 7 repeat an earlier one, 8 gives the
        // common phrase and 9 leaves the text empty. Until there is a text to repeat, any pick
        // makes a new one.
        const int pick = int(random.bounded(10));
        QString text;
        if (pick < 3 || seen.isEmpty()) {
            // The loop counter makes each of these texts different. The check mark takes three
            // bytes in UTF-8, so a size counted in characters would not match.
            text = QStringLiteral("Wrote %1 to register %2H ✓").arg(n).arg(n * 7, 4, 16);
            seen << text;
        } else if (pick < 8) {
            text = seen[int(random.bounded(seen.size()))];
        } else if (pick == 8) {
            text = QStringLiteral("Read successful");
        }
        // Replaces whatever was picked, after the list of seen texts was updated, so the big text
        // is never drawn again as a repeat.
        if (n == 1000)
            text = big;
        const bool essential = random.bounded(3) == 0;
        // About a quarter of the texts go in without a timestamp, half of those as data entries,
        // which count as essential whatever was drawn above.
        if (random.bounded(4) == 0)
            ref.message(random.bounded(2) ? ActivityLog::Kind::data : ActivityLog::Kind::log, text,
                        essential);
        else
            ref.stamped(poll_time(n), text, essential);
        // Puts a table between the texts at n = 0, 50, 100 and so on, 40 in all.
        if (n % 50 == 0)
            ref.table(0, random_values(random, 20));
    }
}

// Timestamps across the ends of days, months and years, leap days and
// centuries, a clock set back, years between two messages; and texts that
// begin like one, valid or not, which must come back as they were.
void timestamps(Reference& ref, QRandomGenerator& random) {
    // Deliberately not in order of time, so going from one moment to the next also moves the clock
    // back. 2024 and 2000 have a 29 February, 2023 and 2100 do not. The last moment of 9999 starts
    // at second 50, so that adding four seconds stays within four-digit years.
    const QDateTime moments[] = {
        utc(QDate(2024, 2, 28), QTime(23, 59, 58)),
        utc(QDate(2023, 2, 28), QTime(23, 59, 58)),
        utc(QDate(2100, 2, 28), QTime(23, 59, 58)),
        utc(QDate(2000, 2, 28), QTime(23, 59, 58)),
        utc(QDate(2024, 12, 31), QTime(23, 59, 58)),
        utc(QDate(2024, 4, 30), QTime(23, 59, 58)),
        utc(QDate(1970, 1, 1), QTime(0, 0)),
        utc(QDate(1969, 12, 31), QTime(23, 59, 58)),
        utc(QDate(1, 1, 1), QTime(0, 0)),
        utc(QDate(9999, 12, 31), QTime(23, 59, 50)),
        utc(QDate(2031, 6, 15), QTime(12, 0)),
        utc(QDate(2024, 6, 15), QTime(12, 0)),
    };
    // Five seconds from 23:59:58 give 58, 59, 00, 01 and 02, so midnight falls between the second
    // and the third message.
    for (const QDateTime& moment : moments)
        for (int second = 0; second < 5; ++second) {
            ref.stamped(moment.addSecs(second), QStringLiteral("Read successful"));
            ref.table(0, random_values(random, 3));
        }
    // Most break a single rule of the stamp: 29 February fails only because 2023 is no leap year.
    // The one that ends in a blank after the bracket is a complete stamp of 22 characters with an
    // empty message behind it.
    const char* lookalikes[] = {
        "[0000-01-01 00:00:00] year nought",
        "[2023-02-29 10:00:00] no such day",
        "[2024-04-31 10:00:00] no such day",
        "[2024-13-01 10:00:00] no such month",
        "[2024-00-01 10:00:00] no such month",
        "[2024-01-00 10:00:00] no such day",
        "[2024-01-01 24:00:00] no such hour",
        "[2024-01-01 23:60:00] no such minute",
        "[2024-12-31 23:59:60] a leap second",
        "[2024-1-01 10:00:00] short",
        "[2024-01-01 10:00:00]no blank",
        "[2024-01-01T10:00:00] a T",
        "(2024-01-01 10:00:00) round brackets",
        "[2024-01-01 10:00:00] ",
        "[2024-01-01 10:00:00]",
        "[2024-01-01 10:00:0",
        "[+024-01-01 10:00:00] a sign",
        "[２０２４-01-01 10:00:00] wide digits",
    };
    // Three rounds, so that each text also comes back as a repeat. The conversion from UTF-8
    // matters for the wide digits, which are not ASCII.
    for (int round = 0; round < 3; ++round)
        for (const char* text : lookalikes)
            ref.message(ActivityLog::Kind::log, QString::fromUtf8(text));
    // Polls on, seconds apart, then a long run of them.
    for (int n = 0; n < 3000; ++n)
        ref.stamped(poll_time(n * 13), QStringLiteral("Read successful"));
}

// The position in this table is the test's data value and also goes into the random seed, so
// reordering the rows changes the data they run with. A feeder must add its entries through the
// Reference, or log and record no longer agree.
const struct {
    const char* name;
    void (*feed)(Reference&, QRandomGenerator&);
} scenarios[] = {
    {"identical consecutive tables", identical_tables},
    {"one register changing", one_register_changing},
    {"every register changing", every_register_changing},
    {"changes of every size", changes_of_every_size},
    {"blocks interleaved", blocks_interleaved},
    {"tables of every size", tables_of_every_size},
    {"texts", texts},
    {"timestamps", timestamps},
};

} // namespace

// QtTest runs each private slot as a test. A slot whose name ends in _data fills the rows for the
// slot named without that ending, which then runs once per row and gets its values through QFETCH.
class TestActivityLog : public QObject {
    Q_OBJECT

private slots:
    // Mixes kinds, an empty text, non-ASCII text and one very large text, with an ordinary entry
    // after the large one to show that the entries behind it are still found.
    void entries_keep_kind_text_and_order() {
        ActivityLog log;
        const QString big(3 << 20, QLatin1Char('x')); // larger than a storage block
        const struct {
            ActivityLog::Kind kind;
            QString text;
            bool essential;
        } entries[] = {
            {ActivityLog::Kind::log, QStringLiteral("[t] Connected to COM1"), false},
            {ActivityLog::Kind::log, QStringLiteral("[t] Read successful"), true},
            {ActivityLog::Kind::data, QStringLiteral("0000H:     1"), true},
            {ActivityLog::Kind::log, QStringLiteral("[t] Write request completed"), true},
            {ActivityLog::Kind::log, QStringLiteral("[t] Ünïcødé ✓ ßtring"), false},
            {ActivityLog::Kind::log, big, false},
            {ActivityLog::Kind::data, QString(), true},
            {ActivityLog::Kind::log, QStringLiteral("[t] after the big one"), false},
        };
        for (const auto& e : entries)
            log.append(e.kind, e.text, e.essential);
        QCOMPARE(log.size(), std::size(entries));
        for (std::size_t i = 0; i < log.size(); ++i) {
            QCOMPARE(log.kind(i), entries[i].kind);
            QCOMPARE(log.text(i), entries[i].text);
            QCOMPARE(log.essential(i), entries[i].essential);
        }
        // After a clear the numbering starts again, so the next entry is number 0.
        log.clear();
        QVERIFY(log.empty());
        log.append(ActivityLog::Kind::data, QStringLiteral("again"));
        QCOMPARE(log.text(0), QStringLiteral("again"));
    }

    // The window tells the log the time and whether a message is essential;
    // the log shows the time as the timestamp, whatever the message says.
    void a_message_is_told_with_its_time_and_filter_data() {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("essential");
        QTest::addColumn<QString>("shown");
        QTest::newRow("leap day, last second")
            << QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59)) << "Read successful" << true
            << "[2024-02-29 23:59:59] Read successful";
        QTest::newRow("new year") << QDateTime(QDate(2027, 1, 1), QTime(0, 0, 0)) << "Log cleared"
                                  << false << "[2027-01-01 00:00:00] Log cleared";
        QTest::newRow("an essential phrase, told not essential")
            << QDateTime(QDate(1999, 12, 31), QTime(12, 0, 1)) << "Read error: x" << false
            << "[1999-12-31 12:00:01] Read error: x";
        // The stamp inside the message has to survive as plain text behind the real one, not
        // replace it.
        QTest::newRow("a message that looks stamped")
            << QDateTime(QDate(2026, 12, 16), QTime(14, 30, 0)) << "[2020-01-01 00:00:00] x"
            << false << "[2026-12-16 14:30:00] [2020-01-01 00:00:00] x";
    }
    void a_message_is_told_with_its_time_and_filter() {
        QFETCH(QDateTime, time);
        QFETCH(QString, message);
        QFETCH(bool, essential);
        QFETCH(QString, shown);
        ActivityLog log;
        // Twice, so that the second is kept as a repeat of the first.
        log.append_message(time, message, essential);
        // 61 seconds change both the minute and the second, and for the leap day row the date too:
        // 23:59:59 on 29 February becomes 00:01:00 on 1 March.
        log.append_message(time.addSecs(61), message, essential);
        QCOMPARE(log.text(0), shown);
        // 22 is the length of the stamp with its brackets and the blank after it, so this is the
        // message alone.
        QCOMPARE(log.text(1).mid(22), message);
        QCOMPARE(log.text(1).left(22),
                 QLocale::c().toString(time.addSecs(61), QStringLiteral("[yyyy-MM-dd HH:mm:ss] ")));
        QCOMPARE(log.kind(0), ActivityLog::Kind::log);
        QCOMPARE(log.essential(0), essential);
        // Both messages carry the same flag, so the filter counts two or none.
        QCOMPARE(log.essential_count(), std::size_t(essential ? 2 : 0));
    }

    void tables_are_kept_as_values_and_read_as_lines_data() {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("count");
        QTest::newRow("one") << 0 << 1;
        QTest::newRow("ten") << 0x10 << 10;
        QTest::newRow("eleven") << 0x10 << 11;
        QTest::newRow("twelve") << 0x10 << 12;
        // Ends exactly on the last register, 0xFFFF, as does the full table below: 0xFF83 + 125 is
        // 0x10000, one past the end.
        QTest::newRow("last three") << 0xFFFD << 3;
        QTest::newRow("full") << 0xFF83 << 125;
    }
    void tables_are_kept_as_values_and_read_as_lines() {
        QFETCH(int, start);
        QFETCH(int, count);
        std::vector<quint16> values;
        // The multiplier is odd, so no two registers of a table hold the same value and a swapped
        // pair would show. The ninth is 63352; the tenth passes 65535 and becomes 71271 - 65536 =
        // 5735.
        for (int i = 0; i < count; ++i)
            values.push_back(quint16(i * 7919 % 65536));
        // Taken from the formatter itself, so this test compares the log with the formatter and
        // does not check the layout of the lines.
        const QStringList lines = format_register_table(start, values);
        ActivityLog log;
        log.append(ActivityLog::Kind::log, QStringLiteral("[t] Read successful"), true);
        log.append_table(start, values);
        log.append(ActivityLog::Kind::log, QStringLiteral("[t] after"));
        QCOMPARE(log.size(), std::size_t(lines.size() + 2));
        for (int row = 0; row < lines.size(); ++row) {
            // Entry 0 is the message before the table, so row 0 of the table is entry 1.
            const std::size_t i = std::size_t(row) + 1;
            QCOMPARE(log.text(i), lines[row]);
            QCOMPARE(log.text_size(i), std::size_t(lines[row].size()));
            QCOMPARE(log.kind(i), ActivityLog::Kind::data);
            QVERIFY(log.essential(i));
        }
        QCOMPARE(log.text(log.size() - 1), QStringLiteral("[t] after"));
    }

    // Whatever the log keeps, it gives back what was appended, read in any
    // order: every entry with its text, size, kind and filter, and the
    // filter's n-th entry. Then again after a clear, from where the log was.
    void every_entry_reads_as_appended_data() {
        QTest::addColumn<int>("scenario");
        for (int i = 0; i < int(std::size(scenarios)); ++i)
            QTest::newRow(scenarios[i].name) << i;
    }
    void every_entry_reads_as_appended() {
        QFETCH(int, scenario);
        // Declared outside the rounds, so the second round goes on with new random numbers instead
        // of repeating the first.
        QRandomGenerator random(20241231u + unsigned(scenario));
        ActivityLog log;
        for (int round = 0; round < 2; ++round) {
            log.clear();
            Reference ref{log, {}, {}, {}};
            scenarios[scenario].feed(ref, random);
            const std::size_t n = std::size_t(ref.texts.size());
            QCOMPARE(log.size(), n);
            QCOMPARE(log.essential_count(), ref.essential.size());
            std::size_t widest = 0;
            std::size_t widest_essential = 0;
            // Each entry once, each far from the one before.
            const std::size_t stride = 7919;
            // Also stops the test when a scenario added nothing, as 0 % stride is 0. A new
            // scenario must not end on a multiple of 7919 entries.
            QVERIFY(n % stride != 0);
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t i = k * stride % n;
                const QString& text = ref.texts[int(i)];
                // Compared by hand so that a failure prints at most 80 characters of each text;
                // some texts are millions long.
                if (log.text(i) != text)
                    QFAIL(qPrintable(QStringLiteral("entry %1 reads \"%2\", not \"%3\"")
                                         .arg(i)
                                         .arg(log.text(i).left(80), text.left(80))));
                // Sizes are counted in UTF-8 bytes, not in characters, and the widest entries
                // below are found by the same measure.
                const auto size = std::size_t(text.toUtf8().size());
                QCOMPARE(log.text_size(i), size);
                QCOMPARE(log.kind(i), ref.kinds[i]);
                const bool essential =
                    std::binary_search(ref.essential.begin(), ref.essential.end(), i);
                QCOMPARE(log.essential(i), essential);
                widest = std::max(widest, size);
                if (essential)
                    widest_essential = std::max(widest_essential, size);
            }
            // Entry e of the filter must be the e-th essential index in the order of the log, and
            // it is asked for out of order here too.
            for (std::size_t k = 0; k < ref.essential.size(); ++k) {
                const std::size_t e = k * stride % ref.essential.size();
                QCOMPARE(log.essential_entry(e), ref.essential[e]);
            }
            QCOMPARE(log.widest(), widest);
            QCOMPARE(log.widest_essential(), widest_essential);
        }
    }

    void view_model_follows_appends_and_filter() {
        // Declared before the view, so it is destroyed after it; the view is given a pointer to
        // it.
        ActivityLog log;
        LogView view;
        view.set_log(&log);
        QAbstractItemModel* model = view.model();
        QCOMPARE(model->parent(), &view);
        // Checks every change the view announces against what the model reports.
        QAbstractItemModelTester tester(model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);

        // The order matters: the entry has to be in the log before the view is told to look for
        // new ones.
        const auto add = [&](ActivityLog::Kind kind, const QString& text, bool essential = false) {
            log.append(kind, text, essential);
            view.entries_appended();
        };
        add(ActivityLog::Kind::log, QStringLiteral("a"));
        add(ActivityLog::Kind::log, QStringLiteral("Read successful"), true);
        add(ActivityLog::Kind::data, QStringLiteral("d"));
        QCOMPARE(inserted.count(), 3);
        QCOMPARE(model->rowCount(), 3);

        // With the filter on, the plain "a" drops out and two rows remain: the essential message
        // and the data entry.
        view.rebuild(true);
        QCOMPARE(model->rowCount(), 2);
        add(ActivityLog::Kind::log, QStringLiteral("hidden"));
        add(ActivityLog::Kind::data, QStringLiteral("e"));
        QCOMPARE(model->rowCount(), 3);
        QCOMPARE(model->data(model->index(2, 0)).toString(), QStringLiteral("e"));
        QCOMPARE(view.row_text(0), QStringLiteral("Read successful"));

        // Several entries at once, as a result table adds them.
        log.append(ActivityLog::Kind::log, QStringLiteral("hidden too"));
        // Three registers make three rows here, so one notice covers four new entries, of which
        // the filter shows three: 3 + 3 = 6 rows. Without the filter there are 9, the three hidden
        // messages included.
        log.append_table(0, {1, 2, 3});
        view.entries_appended();
        QCOMPARE(model->rowCount(), 6);
        QCOMPARE(model->data(model->index(5, 0)).toString(), QStringLiteral("0002H:     3"));
        view.rebuild(false);
        QCOMPARE(model->rowCount(), 9);
    }

    void copies_of_huge_selections_are_bounded_and_say_so_data() {
        QTest::addColumn<int>("values"); // registers per read
        QTest::addColumn<int>("reads");  // reads in the log
        QTest::addColumn<int>("first");  // selected rows; -1: all
        QTest::addColumn<int>("last");
        QTest::newRow("a thousand rows, all copied") << 10 << 100 << -1 << -1;
        QTest::newRow("two million short rows") << 10 << 200000 << -1 << -1;
        QTest::newRow("two million full-width rows") << 125 << 200000 << -1 << -1;
        // Both ends are included, so this selects exactly 1000000 rows.
        QTest::newRow("a million rows from the middle") << 10 << 200000 << 500000 << 1499999;
    }
    void copies_of_huge_selections_are_bounded_and_say_so() {
        QFETCH(int, values);
        QFETCH(int, reads);
        QFETCH(int, first);
        QFETCH(int, last);
        ActivityLog log;
        std::vector<quint16> read(std::size_t(values), 0);
        for (int n = 0; n < reads; ++n) {
            // Changes the first register from read to read, so neighbouring tables differ. The
            // value starts over after 65536 reads, which the long rows exceed.
            read[0] = quint16(n);
            log.append_table(0, read);
        }
        LogView view;
        view.set_log(&log);
        if (first < 0)
            view.select_all();
        else
            view.select_rows(first, last);
        const int selected = view.selection_last() - view.selection_first() + 1;
        // Has to be watching before the copy, as a spy records only what is emitted after it was
        // made.
        QSignalSpy cut_short(&view, &LogView::copy_cut_short);
        view.copy_selection();

        const QString copied = QApplication::clipboard()->text();
        const QStringList lines = copied.split(QLatin1Char('\n'));
        const int start = view.selection_first();
        // Holds for complete copies as well as for those cut short.
        QVERIFY(lines.size() <= LogView::max_copy_rows);
        // Whole rows from the first selected, in order.
        QCOMPARE(lines.first(), view.row_text(start));
        QCOMPARE(lines.last(), view.row_text(start + lines.size() - 1));
        QCOMPARE(lines[lines.size() / 2], view.row_text(start + lines.size() / 2));
        // The whole selection was copied, so no signal may come. Past this point fewer rows were
        // copied than selected, and start + lines.size() is therefore still a selected row.
        if (lines.size() == selected) {
            QCOMPARE(cut_short.count(), 0);
            return;
        }
        // Cut short only where a bound stopped it, and said so.
        const bool row_bound = lines.size() == LogView::max_copy_rows;
        // The copy would have passed the limit with one more row: the 1 is the line break that
        // would go before it.
        const bool size_bound = copied.size() + 1 + view.row_text(start + lines.size()).size() >
                                LogView::max_copy_chars;
        QVERIFY(copied.size() <= LogView::max_copy_chars);
        QVERIFY(row_bound || size_bound);
        QCOMPARE(cut_short.count(), 1);
        // The signal carries the number of rows copied and then the number selected.
        QCOMPARE(cut_short[0][0].toInt(), lines.size());
        QCOMPARE(cut_short[0][1].toInt(), selected);
    }

    void selection_copies_the_selected_rows() {
        ActivityLog log;
        LogView view;
        view.resize(640, 400);
        view.set_log(&log);
        for (int i = 0; i < 5; ++i) {
            log.append(ActivityLog::Kind::data, QStringLiteral("row %1").arg(i));
            view.entries_appended();
        }
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // The click positions below count lines from the top, so row 0 has to be the first one
        // visible.
        view.verticalScrollBar()->setValue(0);
        const int line = view.fontMetrics().lineSpacing();
        // Clicks land in the middle of a row: with a line spacing of 16, y = 24 lies in row 1 and
        // y = 56 in row 3. The second click holds Shift and so extends the selection over the rows
        // between.
        QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(5, line + line / 2));
        QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ShiftModifier,
                          QPoint(5, 3 * line + line / 2));
        QCOMPARE(view.selected_text(), QStringLiteral("row 1\nrow 2\nrow 3"));
        // The key has to put the same text on the clipboard that selected_text() returns, without
        // a line break at the end.
        QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("row 1\nrow 2\nrow 3"));
    }
};

// Supplies main() with a QApplication, which the view and the clipboard need. The moc output is
// included below because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_MAIN(TestActivityLog)
#include "test_activity_log.moc"
