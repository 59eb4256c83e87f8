#pragma once

#include "modbus_link.h"
#include "simulated_slave.h"

#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <optional>

// Once for every test: a fault as a column of a table of cases.
Q_DECLARE_METATYPE(SimulatedSlave::Fault)

// A private runtime directory, so that COM links made by one test never
// reach another test or the user's own, and a simulated slave on a real
// pseudo-terminal pair attached to a COM name there.
class SimFixture {
public:
    SimFixture();

    // Fails the test program if the slave cannot be started. With line
    // settings, the slave answers over a line that takes real time.
    SimulatedSlave& start_slave(const QString& com_name = QStringLiteral("COM1"), int slave_id = 1,
                                const std::optional<LineSettings>& line = std::nullopt);

    QTemporaryDir runtime_dir;
    std::unique_ptr<SimulatedSlave> slave;
};

// The failure an exchange ended in, or none when it succeeded.
std::optional<ModbusError> failure_of(const std::function<void()>& exchange);

// What an exchange came to, as one text: its failure, or "(success)".
QString outcome(const std::function<void()>& exchange);

// A failure's kind by name, as a test compares it.
QString kind_of(const std::optional<ModbusError>& failure);
