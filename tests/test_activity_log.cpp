#include "activity_log.h"
#include "log_view.h"
#include "register_table.h"

#include <QAbstractItemModel>
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QtTest>

class TestActivityLog : public QObject {
    Q_OBJECT

private slots:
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
            {ActivityLog::Kind::log, QStringLiteral("[t] read successful"), false},
            {ActivityLog::Kind::log, QStringLiteral("[t] Ünïcødé ✓ ßtring"), false},
            {ActivityLog::Kind::log, big, false},
            {ActivityLog::Kind::data, QString(), true},
            {ActivityLog::Kind::log, QStringLiteral("[t] after the big one"), false},
        };
        for (const auto& e : entries)
            log.append(e.kind, e.text);
        QCOMPARE(log.size(), std::size(entries));
        for (std::size_t i = 0; i < log.size(); ++i) {
            QCOMPARE(log.kind(i), entries[i].kind);
            QCOMPARE(log.text(i), entries[i].text);
            QCOMPARE(log.essential(i), entries[i].essential);
        }
        log.clear();
        QVERIFY(log.empty());
        log.append(ActivityLog::Kind::data, QStringLiteral("again"));
        QCOMPARE(log.text(0), QStringLiteral("again"));
    }

    void outcomes_and_errors_are_essential_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("essential");
        const struct {
            const char* message;
            bool essential;
        } messages[] = {
            {"Read successful", true},
            {"Write request completed", true},
            {"Read error: no response from slave 1 within 2 s", true},
            {"Write error: slave 1 answered with exception 2 (illegal data address)", true},
            {"Input error: Send Interval must be a decimal number of milliseconds (1-1000)", true},
            {"Connection error: cannot open the port", true},
            {"Not connected", true},
            {"Failed to connect to COM2", true},
            {"Copy incomplete: copied the first 100000 of 6000000 selected rows; select fewer "
             "rows to copy the rest",
             true},
            {"Connecting to COM1, baudrate=19200, parity=N, stopbits=2, bytesize=8", false},
            {"Connected to COM1", false},
            {"Disconnected", false},
            {"Read request: 01 03 00 00 00 01 84 0a", false},
            {"Started sending with interval 100 ms", false},
            {"Stopped sending", false},
            {"Writing to address=16, value=1, slave_id=1", false},
            {"Socket is not open, attempting to reconnect", false},
            {"Raw request: 01 06 00 10 00 01 49 cf", false},
            {"Sending write request", false},
            {"Wrote 1 to register 0010H", false},
            {"Log cleared", false},
        };
        for (const auto& m : messages)
            QTest::newRow(m.message) << QString::fromUtf8(m.message) << m.essential;
    }
    void outcomes_and_errors_are_essential() {
        QFETCH(QString, message);
        QFETCH(bool, essential);
        ActivityLog log;
        log.append(ActivityLog::Kind::log, QStringLiteral("[2024-05-06 07:08:09] ") + message);
        QCOMPARE(log.essential(0), essential);
        QCOMPARE(log.essential_count(), std::size_t(essential ? 1 : 0));
    }

    void tables_are_kept_as_values_and_read_as_lines_data() {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("count");
        QTest::newRow("one") << 0 << 1;
        QTest::newRow("ten") << 0x10 << 10;
        QTest::newRow("eleven") << 0x10 << 11;
        QTest::newRow("twelve") << 0x10 << 12;
        QTest::newRow("last three") << 0xFFFD << 3;
        QTest::newRow("full") << 0xFF83 << 125;
    }
    void tables_are_kept_as_values_and_read_as_lines() {
        QFETCH(int, start);
        QFETCH(int, count);
        std::vector<quint16> values;
        for (int i = 0; i < count; ++i)
            values.push_back(quint16(i * 7919 % 65536));
        const QStringList lines = format_register_table(start, values);
        ActivityLog log;
        log.append(ActivityLog::Kind::log, QStringLiteral("[t] Read successful"));
        log.append_table(start, values);
        log.append(ActivityLog::Kind::log, QStringLiteral("[t] after"));
        QCOMPARE(log.size(), std::size_t(lines.size() + 2));
        for (int row = 0; row < lines.size(); ++row) {
            const std::size_t i = std::size_t(row) + 1;
            QCOMPARE(log.text(i), lines[row]);
            QCOMPARE(log.text_size(i), std::size_t(lines[row].size()));
            QCOMPARE(log.kind(i), ActivityLog::Kind::data);
            QVERIFY(log.essential(i));
        }
        QCOMPARE(log.text(log.size() - 1), QStringLiteral("[t] after"));
    }

    void view_model_follows_appends_and_filter() {
        ActivityLog log;
        LogView view;
        view.set_log(&log);
        QAbstractItemModel* model = view.model();
        QCOMPARE(model->parent(), &view);
        // Checks every change the view announces against what the model reports.
        QAbstractItemModelTester tester(model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);

        const auto add = [&](ActivityLog::Kind kind, const QString& text) {
            log.append(kind, text);
            view.entries_appended();
        };
        add(ActivityLog::Kind::log, QStringLiteral("a"));
        add(ActivityLog::Kind::log, QStringLiteral("Read successful"));
        add(ActivityLog::Kind::data, QStringLiteral("d"));
        QCOMPARE(inserted.count(), 3);
        QCOMPARE(model->rowCount(), 3);

        view.rebuild(true);
        QCOMPARE(model->rowCount(), 2);
        add(ActivityLog::Kind::log, QStringLiteral("hidden"));
        add(ActivityLog::Kind::data, QStringLiteral("e"));
        QCOMPARE(model->rowCount(), 3);
        QCOMPARE(model->data(model->index(2, 0)).toString(), QStringLiteral("e"));
        QCOMPARE(view.row_text(0), QStringLiteral("Read successful"));

        // Several entries at once, as a result table adds them.
        log.append(ActivityLog::Kind::log, QStringLiteral("hidden too"));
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
        QSignalSpy cut_short(&view, &LogView::copy_cut_short);
        view.copy_selection();

        const QString copied = QApplication::clipboard()->text();
        const QStringList lines = copied.split(QLatin1Char('\n'));
        const int start = view.selection_first();
        QVERIFY(lines.size() <= LogView::max_copy_rows);
        // Whole rows from the first selected, in order.
        QCOMPARE(lines.first(), view.row_text(start));
        QCOMPARE(lines.last(), view.row_text(start + lines.size() - 1));
        QCOMPARE(lines[lines.size() / 2], view.row_text(start + lines.size() / 2));
        if (lines.size() == selected) {
            QCOMPARE(cut_short.count(), 0);
            return;
        }
        // Cut short only where a bound stopped it, and said so.
        const bool row_bound = lines.size() == LogView::max_copy_rows;
        const bool size_bound = copied.size() + 1 + view.row_text(start + lines.size()).size() >
                                LogView::max_copy_chars;
        QVERIFY(copied.size() <= LogView::max_copy_chars);
        QVERIFY(row_bound || size_bound);
        QCOMPARE(cut_short.count(), 1);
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
        view.verticalScrollBar()->setValue(0);
        const int line = view.fontMetrics().lineSpacing();
        QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(5, line + line / 2));
        QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ShiftModifier,
                          QPoint(5, 3 * line + line / 2));
        QCOMPARE(view.selected_text(), QStringLiteral("row 1\nrow 2\nrow 3"));
        QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("row 1\nrow 2\nrow 3"));
    }
};

QTEST_MAIN(TestActivityLog)
#include "test_activity_log.moc"
