#pragma once

#include "modbus_link.h"

#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

// Reads holding registers (function 3) off the GUI thread, so that a slave
// that never answers holds no window. It talks back only through its
// signals, emitted before its turn is given back: the exchange behind it is
// told after it. Like a write, it shares the link and never owns it, and
// takes its place in the link's queue when it is made, so that reads and
// writes reach the line in the order the operator asked for them.
class ReadThread : public QThread {
    Q_OBJECT

public:
    ReadThread(std::shared_ptr<ModbusLink> client, int start, int count, int slave_id,
               QObject* parent = nullptr);
    ~ReadThread() override;

    // The registers read, once values_signal has come.
    std::vector<quint16> take_values();

signals:
    // The read's turn has come: its request goes out now. A read refused
    // or stopped before its turn never sends this.
    void turn_signal();
    // Its request is held back for at most this long, for an earlier
    // request's answer that may still come.
    void held_signal(int milliseconds);
    // The registers are in: take_values() has them.
    void values_signal();
    // The link's description, and whether the operator stopped the read.
    void error_signal(const QString& description, bool stopped);

protected:
    void run() override;

private:
    const std::shared_ptr<ModbusLink> client;
    const int first;
    const int count;
    const int slave_id;
    ModbusLink::Turn turn;
    // Handed over under a lock of its own rather than as the signal's
    // argument: the report may be delivered outside the event loop (before
    // Disconnect is told), where only the lock orders the copy.
    std::mutex values_mutex;
    std::vector<quint16> values;
    // Set as run() ends; see WriteThread.
    std::atomic<bool> ran_to_end{false};
};
