/*
 * Drives the client window and reads back what it shows, for tests on the GUI thread. The log
 * readers build on each other, from the model to its rows to messages without timestamps, and the
 * waiting helpers keep the event loop running so that results from workers can arrive. The checks
 * inside are QtTest macros: a failed one marks the test as failed but returns from the helper
 * alone, so the calling test runs on unless it looks.
 */
#include "window_probe.h"

#include "read_worker.h"

#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>

#include <algorithm>

QAbstractItemModel* log_model(ModbusClientWindow& window) {
    auto* view = child<QAbstractScrollArea>(window, "result_text");
    // Found as a child object of the view, so the model must have the view among its QObject
    // ancestors.
    auto* model = view->findChild<QAbstractItemModel*>();
    if (!model)
        qFatal("the log view offers no model");
    return model;
}

QStringList shown_rows(ModbusClientWindow& window) {
    QAbstractItemModel* model = log_model(window);
    QStringList rows;
    for (int row = 0; row < model->rowCount(); ++row)
        rows << model->data(model->index(row, 0)).toString();
    return rows;
}

QStringList shown_messages(ModbusClientWindow& window) {
    static const QRegularExpression stamped(
        QStringLiteral("^\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\] (.*)$"));
    QStringList messages;
    for (const QString& row : shown_rows(window)) {
        const auto match = stamped.match(row);
        // A row without a well-formed timestamp is kept whole, so a wrong stamp shows up as a
        // mismatch in the test.
        messages << (match.hasMatch() ? match.captured(1) : row);
    }
    return messages;
}

QString status(ModbusClientWindow& window) {
    return child<QLabel>(window, "status_label")->text();
}

void connect_window(ModbusClientWindow& window) {
    window.connect_modbus();
    // Compared with no wait between, so the status must be set by the time connect_modbus()
    // returns.
    QCOMPARE(status(window), QStringLiteral("Connected successfully"));
    window.clear_results();
}

qint64 longest_event_loop_gap(const std::function<void()>& body) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longest = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        // `last` starts at 0, so the time before the first tick counts as a gap too.
        longest = std::max(longest, now - last);
        last = now;
    });
    probe.start(10);
    body();
    // Adds the stretch since the last tick. A body that blocks for 400 ms without running the
    // event loop sees no tick at all, and gives 400 here.
    return std::max(longest, clock.elapsed() - last);
}

void wait_for_reads(ModbusClientWindow& window) {
    // A read counts as pending while its ReadThread is still a descendant of the window.
    QTRY_VERIFY_WITH_TIMEOUT(window.findChildren<ReadThread*>().isEmpty(), 30000);
}

void read_once(ModbusClientWindow& window) {
    window.read_registers();
    wait_for_reads(window);
}

void connect_window_for_writes(ModbusClientWindow& window) {
    // Chosen before connecting, so that the connection is made at this rate.
    child<QComboBox>(window, "baud_combo")->setCurrentText(QStringLiteral("115200"));
    connect_window(window);
}

QStringList messages_after_clear(ModbusClientWindow& window) {
    // Drops the first row whatever it says, so it fits only a log that connect_window() has
    // cleared.
    return shown_messages(window).mid(1);
}

void check_buttons(ModbusClientWindow& w, const Buttons& expected) {
    QCOMPARE(child<QPushButton>(w, "connect_button")->isEnabled(), expected.connect);
    QCOMPARE(child<QPushButton>(w, "read_button")->isEnabled(), expected.read);
    QCOMPARE(child<QPushButton>(w, "start_button")->isEnabled(), expected.start);
    QCOMPARE(child<QPushButton>(w, "start_button")->text(), expected.start_text);
    QCOMPARE(child<QPushButton>(w, "write_button")->isEnabled(), expected.write);
    QCOMPARE(child<QPushButton>(w, "disconnect_button")->isEnabled(), expected.disconnect);
    QVERIFY(child<QPushButton>(w, "clear_button")->isEnabled());
    QVERIFY(child<QCheckBox>(w, "hide_checkbox")->isEnabled());
}
