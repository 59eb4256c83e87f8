#include "port_names.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

QStringList com_port_names() {
    QStringList names;
    for (int n = 1; n <= 32; ++n)
        names << QStringLiteral("COM%1").arg(n);
    return names;
}

QString port_link_directory() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation))
        .filePath(QStringLiteral("modbus-rtu-client"));
}

QString device_for_port(const QString& port_name) {
    static const QRegularExpression com_name(QStringLiteral("^COM([1-9][0-9]?)$"));
    const auto match = com_name.match(port_name);
    if (!match.hasMatch())
        return port_name;
    const int n = match.captured(1).toInt();

#ifdef _WIN32
    // Windows opens COM1-COM9 by name; from COM10 on only the device
    // namespace reaches them, and it serves the low ones as well.
    Q_UNUSED(n);
    return QStringLiteral("\\\\.\\") + port_name;
#else
    const QString link = QDir(port_link_directory()).filePath(port_name);
    // A dangling link still wins: opening it then names the link in the error,
    // which is what the operator set up and can mend.
    if (QFileInfo(link).isSymLink() || QFileInfo::exists(link))
        return link;

    if (n <= 16)
        return QStringLiteral("/dev/ttyS%1").arg(n - 1);
    if (n <= 24)
        return QStringLiteral("/dev/ttyUSB%1").arg(n - 17);
    if (n <= 32)
        return QStringLiteral("/dev/ttyACM%1").arg(n - 25);
    return port_name;
#endif
}
