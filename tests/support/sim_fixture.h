#pragma once

#include "faulty_slave.h"
#include "modbus_link.h"

#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// Once for every test: a fault as a column of a table of cases.
Q_DECLARE_METATYPE(FaultySlave::Fault)

// A private runtime directory, so that COM links made by one test never
// reach another test or the user's own, and a simulated slave on a real
// pseudo-terminal pair attached to a COM name there.
class SimFixture {
public:
    SimFixture();

    // Fails the test program if the slave cannot be started. With line
    // settings, the slave answers over a line that takes real time.
    FaultySlave& start_slave(const QString& com_name = QStringLiteral("COM1"), int slave_id = 1,
                             const std::optional<LineSettings>& line = std::nullopt);

    QTemporaryDir runtime_dir;
    std::unique_ptr<FaultySlave> slave;
};

// The failure an exchange ended in, or none when it succeeded.
std::optional<ModbusError> failure_of(const std::function<void()>& exchange);

// What an exchange came to, as one text: its failure, or "(success)".
QString outcome(const std::function<void()>& exchange);

// A failure's kind by name, as a test compares it.
QString kind_of(const std::optional<ModbusError>& failure);

// What went wrong in a call that should have succeeded, as a test tells it:
// the link's failure by kind and description, or another exception's
// message; empty when the call succeeded.
QString unexpected_failure(const std::function<void()>& call);

// Runs a call that should succeed, on the test's own thread:
//   LINK_OK(link.open());
//   LINK_OK(values = link.read_holding_registers(0x10, 3, 1));
// An exception that escapes a test function ends the whole test program
// under Qt 5, without its message and without the tests after it; here the
// test fails with what went wrong instead, and the others run.
#define LINK_OK(...)                                                                               \
    do {                                                                                           \
        const QString link_failure_ = unexpected_failure([&] { __VA_ARGS__; });                    \
        QVERIFY2(link_failure_.isEmpty(),                                                          \
                 qPrintable(QStringLiteral(#__VA_ARGS__) + QStringLiteral(": ") + link_failure_)); \
    } while (false)

// What went wrong on the threads a test starts, where an exception must not
// escape either: it would end the test program at once. Each thread runs its
// calls through run(); once they are joined, the test fails with text().
class ThreadFailures {
public:
    // Runs a call that should succeed; when it throws, keeps what went wrong.
    void run(const std::function<void()>& call);
    // One line for each failure kept; empty when there was none.
    QString text() const;

private:
    mutable std::mutex mutex_;
    QStringList failures_;
};
