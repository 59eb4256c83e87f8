#pragma once

#include "main_window.h"

#include <QAbstractItemModel>
#include <QAbstractScrollArea>
#include <QLabel>
#include <QRegularExpression>
#include <QtTest>

// Reads the window the way automation would: controls by object name, the
// log through the model its view offers.
template <typename T> T* child(ModbusClientWindow& window, const char* name) {
    T* found = window.findChild<T*>(QLatin1String(name));
    if (!found)
        qFatal("no control named %s", name);
    return found;
}

inline QAbstractItemModel* log_model(ModbusClientWindow& window) {
    auto* view = child<QAbstractScrollArea>(window, "result_text");
    auto* model = view->findChild<QAbstractItemModel*>();
    if (!model)
        qFatal("the log view offers no model");
    return model;
}

// The rows the log view shows, exactly.
inline QStringList shown_rows(ModbusClientWindow& window) {
    QAbstractItemModel* model = log_model(window);
    QStringList rows;
    for (int row = 0; row < model->rowCount(); ++row)
        rows << model->data(model->index(row, 0)).toString();
    return rows;
}

// The rows the log view shows, with each message's timestamp checked and removed.
inline QStringList shown_messages(ModbusClientWindow& window) {
    static const QRegularExpression stamped(
        QStringLiteral("^\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\] (.*)$"));
    QStringList messages;
    for (const QString& row : shown_rows(window)) {
        const auto match = stamped.match(row);
        messages << (match.hasMatch() ? match.captured(1) : row);
    }
    return messages;
}

inline QString status(ModbusClientWindow& window) {
    return child<QLabel>(window, "status_label")->text();
}

// Connects to the simulated slave and clears the log, leaving "Log cleared" first.
inline void connect_window(ModbusClientWindow& window) {
    window.connect_modbus();
    QCOMPARE(status(window), QStringLiteral("Connected successfully"));
    window.clear_results();
}

// The messages shown after the "Log cleared" that connect_window() leaves.
inline QStringList messages_after_clear(ModbusClientWindow& window) {
    return shown_messages(window).mid(1);
}
