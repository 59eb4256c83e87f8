// Opens a port the way the program does, from a process of its own, so that
// a test can hold a port from another process, kill that process, or try a
// port as a user who is not root.
//
//   port_probe hold DEVICE     opens the port, prints "holding", and keeps it
//                              until killed or until standard input closes
//   port_probe open DEVICE     tries to open the port; prints the outcome's
//                              kind and description
//   port_probe window COMn     the program's window connects to COMn and, if
//                              it may, reads; prints the status line, its
//                              tooltip and the last log entry, one a line

#include "activity_log.h"
#include "main_window.h"
#include "modbus_link.h"
#include "reads_told.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

int open_port(const QString& device, bool hold) {
    SerialSettings settings;
    settings.port = device;
    try {
        ModbusLink link(settings, 1000);
        link.open();
        if (!hold) {
            std::printf("opened\t%s\n", qPrintable(device));
            return 0;
        }
        std::printf("holding\n");
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        return 0;
    } catch (const ModbusError& error) {
        std::printf("%s\t%s\n", kind_name(error.kind()), qPrintable(error.description()));
        return 1;
    }
}

int use_window(int argc, char* argv[], const QString& port) {
    QApplication app(argc, argv);
    ModbusClientWindow window;
    window.findChild<QComboBox*>(QStringLiteral("com_combo"))->setCurrentText(port);
    window.connect_modbus();
    const auto* status = window.findChild<QLabel*>(QStringLiteral("status_label"));
    if (status->text() == QLatin1String("Connected successfully")) {
        window.read_registers();
        run_until_reads_told(window);
    }
    const ActivityLog& log = window.logs();
    std::printf("%s\n%s\n%s\n", qPrintable(status->text()), qPrintable(status->toolTip()),
                qPrintable(log.empty() ? QString() : log.text(log.size() - 1)));
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: port_probe hold|open DEVICE, or port_probe window COMn\n");
        return 2;
    }
    const std::string mode = argv[1];
    const QString target = QString::fromLocal8Bit(argv[2]);
    if (mode == "hold" || mode == "open")
        return open_port(target, mode == "hold");
    if (mode == "window")
        return use_window(argc, argv, target);
    std::fprintf(stderr, "port_probe: unknown mode %s\n", argv[1]);
    return 2;
}
