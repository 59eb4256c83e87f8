#include "read_worker.h"

#include <QMetaType>

ReadThread::ReadThread(std::shared_ptr<ModbusLink> link, int start_address, int register_count,
                       int slave, QObject* parent)
    : QThread(parent), client(std::move(link)), first(start_address), count(register_count),
      slave_id(slave), turn(client->reserve_turn()) {
    // By the name the signal spells it with: Qt 5 would register the type
    // of its own accord under another (std::vector<ushort>).
    qRegisterMetaType<std::vector<quint16>>("std::vector<quint16>");
}

void ReadThread::run() {
    try {
        const std::vector<quint16> values = client->read_holding_registers(
            first, count, slave_id, turn, [this] { emit turn_signal(); });
        emit values_signal(values);
    } catch (const ModbusError& error) {
        // A read refused, stopped, closed or given up before its turn is
        // told in its place among the exchanges, not in the middle of one:
        // every exchange is told whole, in the order they were asked for.
        client->wait_for_turn(turn);
        emit error_signal(error.description(), error.kind() == ModbusError::Kind::stopped);
    } catch (const std::exception& error) {
        client->wait_for_turn(turn);
        emit error_signal(QString::fromLocal8Bit(error.what()), false);
    }
    // Given back only now that the outcome is told.
    turn = ModbusLink::Turn();
    ran_to_end.store(true, std::memory_order_release);
}

ReadThread::~ReadThread() {
    const bool ended = ran_to_end.load(std::memory_order_acquire);
    Q_ASSERT(ended || !isRunning());
    Q_UNUSED(ended);
}
