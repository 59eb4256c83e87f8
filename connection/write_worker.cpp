#include "write_worker.h"

#include "essential_phrases.h"
#include "modbus_link.h"
#include "request_checks.h"
#include "rtu_preview.h"
#include "timeouts.h"

#include <optional>

WriteThread::WriteThread(std::shared_ptr<ModbusLink> link, int register_address,
                         IntegerText register_value, int slave, QObject* parent)
    : QThread(parent), client(std::move(link)), address(register_address),
      value(std::move(register_value)), slave_id(slave), turn(client->reserve_turn()) {}

void WriteThread::run() {
    try {
        write();
    } catch (const ModbusError& error) {
        emit status_signal(QStringLiteral("Write error"), error.description());
        emit log_signal(essential::write_error + error.description(), true);
    } catch (const std::exception& error) {
        emit status_signal(QStringLiteral("Write error"), QString::fromLocal8Bit(error.what()));
        emit log_signal(essential::write_error + QString::fromLocal8Bit(error.what()), true);
    }
    // Given back only now that this write's outcome is told, whether or not
    // it reached the link: the next write's messages come after it, and the
    // exchanges queued behind it go on.
    turn = ModbusLink::Turn();
    ran_to_end.store(true, std::memory_order_release);
}

WriteThread::~WriteThread() {
    // Only a thread that never started, or has ended, is destroyed.
    const bool ended = ran_to_end.load(std::memory_order_acquire);
    Q_ASSERT(ended || !isRunning());
    Q_UNUSED(ended);
}

void WriteThread::write() {
    // Nothing is reported before this write's turn has come, so that the log
    // tells the writes in the order they were clicked, as the line sees them.
    client->wait_for_turn(turn);
    // A link closed by Disconnect is never opened again, and a write queued
    // behind it was never sent: its one line says so, in the link's words.
    if (client->is_closed()) {
        client->write_register(address, value.low16(), slave_id, turn);
        return;
    }
    emit log_signal(QStringLiteral("Writing to address=%1, value=%2, slave_id=%3")
                        .arg(address)
                        .arg(input_for_log(value.to_string()))
                        .arg(slave_id));
    if (!client->is_open()) {
        emit log_signal(QStringLiteral("Socket is not open, attempting to reconnect"));
        try {
            client->open();
        } catch (const ModbusError&) {
            // The exchange below reports the link as not open; the reason
            // is in the diagnostics.
        }
    }
    client->set_response_timeout(response_timeout_ms);
    client->set_retry_count(1);
    emit log_signal(QStringLiteral("Raw request: %1")
                        .arg(format_frame(build_write_request(slave_id, address, value.low16()))));
    emit log_signal(QStringLiteral("Sending write request"));

    // The preview shows the low 16 bits, as the frame bytes would; nothing
    // truncated is ever written. Refusals keep the order the log has always
    // had: a value past 64 bits first, then a slave no one answers at, then
    // any other value a register cannot hold.
    const QString slave_problem =
        value.to_int64() ? slave_address_problem(IntegerText::from_int64(slave_id)) : QString();
    for (const QString& problem : {slave_problem, register_value_problem(value)}) {
        if (!problem.isEmpty())
            throw ModbusError(ModbusError::Kind::bad_request, problem);
    }
    const QString register_text =
        QStringLiteral("%1H").arg(address, 4, 16, QLatin1Char('0')).toUpper();
    std::optional<QString> read_back;
    try {
        read_back = client->write_register(
            address, quint16(*value.to_int64()), slave_id, turn,
            [this](std::chrono::milliseconds longest) { emit log_signal(held_back_text(longest)); },
            [&] {
                // Only the register can tell an adapter's echo from the
                // slave's reply before the line has shown which it has.
                emit log_signal(QStringLiteral("Only a copy of the write request came back, "
                                               "which may not have been the slave's reply; "
                                               "reading register %1 back to confirm the write")
                                    .arg(register_text));
                emit log_signal(QStringLiteral("Read-back request (sent by this program to "
                                               "confirm the write): %1")
                                    .arg(format_frame(build_read_request(slave_id, address, 1))));
            });
    } catch (const ModbusError& error) {
        if (error.kind() != ModbusError::Kind::exception)
            throw;
        // The slave answered, with a refusal: the request did complete.
        emit log_signal(essential::write_completed, true);
        emit status_signal(QStringLiteral("Write error"), error.description());
        emit log_signal(essential::write_error + error.description(), true);
        return;
    }
    emit log_signal(essential::write_completed, true);
    emit status_signal(QStringLiteral("Write successful"));
    emit log_signal(QStringLiteral("Wrote %1 to register %2%3")
                        .arg(value.to_string(), register_text,
                             read_back
                                 ? QStringLiteral(", confirmed by reading it back") + *read_back
                                 : QString()));
}
