#pragma once

#include "modbus_link.h"
#include "simulated_slave.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <optional>

// A number from the environment, for the length and seed of randomised tests.
inline qint64 env_number(const char* name, qint64 fallback) {
    bool ok = false;
    const qint64 value = qEnvironmentVariable(name).toLongLong(&ok);
    return ok ? value : fallback;
}

// A seed from the environment, or a fresh one; printed so that a failure can be replayed.
inline unsigned env_seed(const char* name) {
    return unsigned(env_number(name, QRandomGenerator::global()->generate()));
}

// A private runtime directory, so that COM links made by one test never
// reach another test or the user's own, and a simulated slave on a real
// pseudo-terminal pair attached to a COM name there.
class SimFixture {
public:
    SimFixture() { qputenv("XDG_RUNTIME_DIR", runtime_dir.path().toLocal8Bit()); }

    SimulatedSlave& start_slave(const QString& com_name = QStringLiteral("COM1"),
                                int slave_id = 1) {
        slave = std::make_unique<SimulatedSlave>(slave_id, false);
        QString error;
        if (!slave->start(&error) || !slave->link_as(com_name, &error))
            qFatal("cannot start the simulated slave: %s", qPrintable(error));
        return *slave;
    }

    QTemporaryDir runtime_dir;
    std::unique_ptr<SimulatedSlave> slave;
};

// The failure an exchange ended in, or none when it succeeded.
inline std::optional<ModbusError> failure_of(const std::function<void()>& exchange) {
    try {
        exchange();
        return std::nullopt;
    } catch (const ModbusError& error) {
        return error;
    }
}

// What an exchange came to, as one text: its failure, or "(success)".
inline QString outcome(const std::function<void()>& exchange) {
    const auto failure = failure_of(exchange);
    return failure ? failure->description() : QStringLiteral("(success)");
}

// A failure's kind by name, as a test compares it.
inline QString kind_of(const std::optional<ModbusError>& failure) {
    return failure ? QString::fromLatin1(kind_name(failure->kind())) : QStringLiteral("none");
}
