// Takes the README's screenshot: the window after a read from the simulated
// slave, saved as PNG.   window_screenshot OUTPUT.png

#include "high_dpi.h"
#include "main_window.h"
#include "reads_told.h"
#include "sim_fixture.h"

#include <QApplication>
#include <QLineEdit>
#include <QPixmap>

#include <cstdio>

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_screenshot OUTPUT.png\n");
        return 2;
    }
    // A private COM1, so that the window finds the simulated slave and no other.
    SimFixture fixture;
    enable_high_dpi_scaling();
    QApplication app(argc, argv);
    FaultySlave& slave = fixture.start_slave();
    const quint16 values[] = {100, 0, 65535, 7, 42, 1, 2, 3, 4, 5, 1234, 9};
    for (int i = 0; i < 12; ++i)
        slave.set_register(0x10 + i, values[i]);

    ModbusClientWindow window;
    // Taller than the default, as an operator would pull it, to show the whole table.
    window.resize(900, 840);
    window.show();
    window.findChild<QLineEdit*>(QStringLiteral("reg_input"))->setText(QStringLiteral("10"));
    window.findChild<QLineEdit*>(QStringLiteral("count_input"))->setText(QStringLiteral("12"));
    window.connect_modbus();
    window.read_registers();
    if (!run_until_reads_told(window)) {
        std::fprintf(stderr, "window_screenshot: the read was not told\n");
        return 1;
    }
    app.processEvents();
    if (!window.grab().save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "window_screenshot: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
