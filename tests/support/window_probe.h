#pragma once

#include "main_window.h"

#include <QAbstractItemModel>
#include <QAbstractScrollArea>
#include <QLabel>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QtTest>

#include <functional>

// Reads the window the way automation would: controls by object name, the
// log through the model its view offers.
template <typename T> T* child(ModbusClientWindow& window, const char* name) {
    T* found = window.findChild<T*>(QLatin1String(name));
    if (!found)
        qFatal("no control named %s", name);
    return found;
}

QAbstractItemModel* log_model(ModbusClientWindow& window);

// The rows the log view shows, exactly.
QStringList shown_rows(ModbusClientWindow& window);

// The rows the log view shows, with each message's timestamp checked and removed.
QStringList shown_messages(ModbusClientWindow& window);

QString status(ModbusClientWindow& window);

// Connects to the simulated slave and clears the log, leaving "Log cleared" first.
void connect_window(ModbusClientWindow& window);

// Connects as connect_window() does, at 115200 baud. A software slave on a
// virtual line, slowed by a busy machine, can send a write's reply back as
// late as a line's echo would come at 19200 baud and below; until a read has
// shown that the line has no wire timing, the link then reports that the
// write may have taken effect rather than guess. Tests of what the window
// does with writes connect where timing tells nothing; the echo itself is
// test_echo_lines' concern.
void connect_window_for_writes(ModbusClientWindow& window);

// The longest the event loop went without running a timer due every 10 ms
// while `body` ran: how long the window was held. A slave that never answers
// holds an exchange for 4 s (8 s once a write has set a retry); a window
// that waited for one would show a gap that long.
qint64 longest_event_loop_gap(const std::function<void()>& body);

// Reads run on workers: waits until every read asked for has been told,
// failing the test only past a bound that a hang alone reaches.
void wait_for_reads(ModbusClientWindow& window);
// Reads as the Read button does, and waits until the outcome is told.
void read_once(ModbusClientWindow& window);

// The messages shown after the "Log cleared" that connect_window() leaves.
QStringList messages_after_clear(ModbusClientWindow& window);

// Which of the window's buttons can be pressed, and what Start/Stop says.
struct Buttons {
    bool connect, read, start, write, disconnect;
    QString start_text;
};

// Fails the current test unless the buttons are as expected; Clear and the
// filter box can always be used.
void check_buttons(ModbusClientWindow& window, const Buttons& expected);
