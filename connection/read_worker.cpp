#include "read_worker.h"

ReadThread::ReadThread(std::shared_ptr<ModbusLink> link, int start_address, int register_count,
                       int slave, QObject* parent)
    : QThread(parent), client(std::move(link)), first(start_address), count(register_count),
      slave_id(slave), turn(client->reserve_turn()) {}

void ReadThread::run() {
    try {
        std::vector<quint16> read = client->read_holding_registers(
            first, count, slave_id, turn, [this] { emit turn_signal(); },
            [this](std::chrono::milliseconds longest) { emit held_signal(int(longest.count())); });
        {
            std::lock_guard<std::mutex> lock(values_mutex);
            values = std::move(read);
        }
        emit values_signal();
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

std::vector<quint16> ReadThread::take_values() {
    std::lock_guard<std::mutex> lock(values_mutex);
    return std::move(values);
}

ReadThread::~ReadThread() {
    const bool ended = ran_to_end.load(std::memory_order_acquire);
    Q_ASSERT(ended || !isRunning());
    Q_UNUSED(ended);
}
