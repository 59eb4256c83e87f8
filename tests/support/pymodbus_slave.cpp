/*
 * Runs the Python server as a child process and waits for its standard output to say it is ready.
 * The process lasts as long as the object, whose destructor kills it and waits for its end.
 */
#include "pymodbus_slave.h"

#include <QDeadlineTimer>

#include <chrono>

PymodbusSlave::~PymodbusSlave() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(10000);
    }
}

bool PymodbusSlave::start(const QString& device, int baudrate, QString* error) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral(PYTHON3),
                   {QStringLiteral(PYMODBUS_SLAVE), device, QStringLiteral("--baudrate"),
                    QString::number(baudrate), QStringLiteral("--registers"),
                    QString::number(registers)});
    // Generous: only a server that never comes up takes this long.
    QDeadlineTimer deadline(std::chrono::seconds(30));
    QByteArray said;
    // Output can arrive in pieces, so it is gathered until the whole word and its newline are
    // there. On failure, what was gathered goes into the message.
    while (!said.contains("ready\n")) {
        if (deadline.hasExpired() || !process_.waitForReadyRead(int(deadline.remainingTime()))) {
            *error = QStringLiteral("pymodbus's slave did not start on %1 (%2): %3")
                         .arg(device, process_.errorString(), QString::fromLocal8Bit(said));
            return false;
        }
        said += process_.readAllStandardOutput();
    }
    return true;
}
