#include "high_dpi.h"
#include "main_window.h"

#include "modbus_link.h"

#include <QApplication>
#include <QLoggingCategory>

#include <cstdio>
#include <unistd.h>

int main(int argc, char* argv[]) {
    // Every component reports at debug level on the standard error stream.
    // libmodbus traces frames on stdout; sending stdout to stderr keeps all
    // diagnostics in one stream, in the order they happened.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    setvbuf(stdout, nullptr, _IONBF, 0);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-dd hh:mm:ss.zzz} %{if-category}%{category}: "
                                      "%{endif}%{message}"));
    ModbusLink::set_debug(true);

    enable_high_dpi_scaling();
    QApplication app(argc, argv);
    ModbusClientWindow window;
    window.show();
    return app.exec();
}
