#pragma once

#include "integer_text.h"

#include "modbus_link.h"

#include <QThread>

#include <atomic>
#include <memory>

// Writes one holding register (function 6) off the GUI thread. It talks back
// only through its two signals; the window delivers them as queued calls.
// The link is shared with the window and other workers, never owned: holding
// it keeps it alive until this write is over, even after a Disconnect. The
// write's place in the link's queue is taken when the worker is made, so
// writes reach the line in the order the operator asked for them, however
// their threads happen to be scheduled.
class WriteThread : public QThread {
    Q_OBJECT

public:
    WriteThread(std::shared_ptr<ModbusLink> client, int address, IntegerText value, int slave_id,
                QObject* parent = nullptr);
    ~WriteThread() override;

signals:
    // A line for the log; an essential one (the outcome, or a failure)
    // stays in view while the others are hidden.
    void log_signal(const QString& message, bool essential = false);
    // The outcome for the status line, and for a failure its cause.
    void status_signal(const QString& status, const QString& cause = QString());

protected:
    void run() override;

private:
    void write();

    const std::shared_ptr<ModbusLink> client;
    const int address;
    const IntegerText value;
    const int slave_id;
    ModbusLink::Turn turn;
    // Set as run() ends. What run() changed (the turn) is then the
    // destructor's to see: QThread::wait() on a thread that has already
    // finished orders nothing a sanitizer can see.
    std::atomic<bool> ran_to_end{false};
};
