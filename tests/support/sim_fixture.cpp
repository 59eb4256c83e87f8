#include "sim_fixture.h"

SimFixture::SimFixture() {
    qputenv("XDG_RUNTIME_DIR", runtime_dir.path().toLocal8Bit());
}

SimulatedSlave& SimFixture::start_slave(const QString& com_name, int slave_id,
                                        const std::optional<LineSettings>& line) {
    slave = std::make_unique<SimulatedSlave>(slave_id, false);
    if (line)
        slave->set_line(*line);
    QString error;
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
