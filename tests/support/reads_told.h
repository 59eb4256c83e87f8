#pragma once

#include "main_window.h"
#include "read_worker.h"

#include <QCoreApplication>
#include <QTimer>

// Reads run on workers and are told through the event loop: runs the loop
// until every read the window asked for has been told, or `limit_ms` has
// passed. False in the second case.
inline bool run_until_reads_told(ModbusClientWindow& window, int limit_ms = 30000) {
    const auto told = [&window] { return window.findChildren<ReadThread*>().isEmpty(); };
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (told())
            QCoreApplication::exit(0);
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    check.start(5);
    limit.start(limit_ms);
    return told() || QCoreApplication::exec() == 0;
}
