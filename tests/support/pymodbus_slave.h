#pragma once

#include <QProcess>
#include <QString>

// pymodbus's serial server, a slave this project did not write, run by the
// system's Python as a program of its own on a device path: slave 1, holding
// registers 0 .. registers - 1, register n holding n. A request beyond them
// is one a device with a smaller map refuses with exception 2.
class PymodbusSlave {
public:
    static constexpr int registers = 200;

    PymodbusSlave() = default;
    ~PymodbusSlave();
    PymodbusSlave(const PymodbusSlave&) = delete;
    PymodbusSlave& operator=(const PymodbusSlave&) = delete;

    // Starts it on the device and returns once it says it serves; on failure
    // says why. Its complaints go to the test's own error output.
    bool start(const QString& device, int baudrate, QString* error);

private:
    QProcess process_;
};
