#pragma once

#include "modbus_link.h"

#include <QThread>

#include <atomic>
#include <memory>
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

    const std::shared_ptr<ModbusLink>& link() const { return client; }
    int start_address() const { return first; }

signals:
    // The read's turn has come: its request goes out now. A read refused
    // or stopped before its turn never sends this.
    void turn_signal();
    void values_signal(const std::vector<quint16>& values);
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
    // Set as run() ends; see WriteThread.
    std::atomic<bool> ran_to_end{false};
};
