/*
 * Prepares the environment for tests that talk to a simulated slave, and turns what a link call
 * throws into values and texts a test can compare. failure_of() is the base: it catches
 * ModbusError alone, and the text helpers build on it. ThreadFailures gathers such texts from
 * several threads behind one mutex.
 */
#include "sim_fixture.h"

SimFixture::SimFixture() {
    qputenv("XDG_RUNTIME_DIR", runtime_dir.path().toLocal8Bit());
}

FaultySlave& SimFixture::start_slave(const QString& com_name, int slave_id,
                                     const std::optional<LineSettings>& line) {
    // A second call destroys the slave of the first, so a reference returned earlier no longer
    // holds.
    slave = std::make_unique<FaultySlave>(slave_id, false);
    if (line)
        slave->set_line(*line);
    QString error;
    // The second step runs only if the first succeeded, so the message belongs to the step that
    // failed.
    if (!slave->start(&error) || !slave->link_as(com_name, &error))
        qFatal("cannot start the simulated slave: %s", qPrintable(error));
    return *slave;
}

std::optional<ModbusError> failure_of(const std::function<void()>& exchange) {
    try {
        exchange();
        return std::nullopt;
    } catch (const ModbusError& error) {
        return error;
    }
}

QString outcome(const std::function<void()>& exchange) {
    const auto failure = failure_of(exchange);
    return failure ? failure->description() : QStringLiteral("(success)");
}

QString kind_of(const std::optional<ModbusError>& failure) {
    return failure ? QString::fromLatin1(kind_name(failure->kind())) : QStringLiteral("none");
}

QString unexpected_failure(const std::function<void()>& call) {
    try {
        // failure_of() lets other exceptions through; the handler below turns those derived from
        // std::exception into text.
        const auto failure = failure_of(call);
        return failure ? kind_of(failure) + QStringLiteral(": ") + failure->description()
                       : QString();
    } catch (const std::exception& error) {
        return QStringLiteral("exception: ") + QString::fromLocal8Bit(error.what());
    }
}

void ThreadFailures::run(const std::function<void()>& call) {
    const QString failure = unexpected_failure(call);
    if (failure.isEmpty())
        return;
    // Locked only once the call is over, so calls on different threads can overlap.
    std::lock_guard<std::mutex> lock(mutex_);
    failures_ << failure;
}

QString ThreadFailures::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_.join(QLatin1Char('\n'));
}
