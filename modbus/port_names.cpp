#include "port_names.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lc_ports, "modbus.ports")

namespace {

#ifndef _WIN32
// A directory that nobody but this user can change, so that a link in it
// points where this user said, not where someone else would have the
// program send its requests.
bool is_private_directory(const QString& path) {
    struct stat status = {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A link whose server is gone still points at the pseudo-terminal that
// served it, a number the system hands to the next one opened: followed, the
// name would reach some other slave. Its lock file tells: no one holds the
// lock any more, and the link is still the one recorded there. A link
// without a lock file, or one remade since, is someone's own.
bool is_abandoned(const QString& link) {
    const int fd = ::open(QFile::encodeName(port_link_lock(link)).constData(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // An open file description's lock is released with the last descriptor
    // of its holder, however that ends; asking only looks, so a server that
    // is just taking its name never finds the lock taken by an onlooker.
    struct flock held = {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    const bool asked = ::fcntl(fd, F_OFD_GETLK, &held) == 0;
    char recorded[4096];
    const ssize_t length = ::read(fd, recorded, sizeof recorded);
    ::close(fd);
    // Where the lock cannot be asked about, nobody can be shown to serve.
    if (asked && held.l_type != F_UNLCK)
        return false;
    const QByteArray target = port_link_target(link);
    return length >= 0 && !target.isEmpty() && QByteArray(recorded, int(length)) == target;
}
#endif

} // namespace

QStringList com_port_names() {
    QStringList names;
    for (int n = 1; n <= 32; ++n)
        names << QStringLiteral("COM%1").arg(n);
    return names;
}

QString port_link_directory() {
    // Read directly: asked for a runtime directory that the session does not
    // name, Qt would make one under /tmp, and the program writes no files.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || QDir::isRelativePath(runtime))
        return {};
    return QDir(runtime).filePath(QStringLiteral("modbus-rtu-client"));
}

QString port_link_lock(const QString& link) {
    return link + QStringLiteral(".lock");
}

QByteArray port_link_target(const QString& link) {
#ifndef _WIN32
    char target[4096];
    const ssize_t length = ::readlink(QFile::encodeName(link).constData(), target, sizeof target);
    if (length > 0)
        return QByteArray(target, int(length));
#else
    Q_UNUSED(link);
#endif
    return {};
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
    const QString directory = port_link_directory();
    const QString link = directory.isEmpty() ? QString() : QDir(directory).filePath(port_name);
    // A dangling link still wins: opening it then names the link in the error,
    // which is what the operator set up and can mend.
    if (!link.isEmpty() && (QFileInfo(link).isSymLink() || QFileInfo::exists(link))) {
        if (!is_private_directory(QFileInfo(directory).path()) || !is_private_directory(directory))
            qCWarning(lc_ports).noquote()
                << "ignoring" << link << "because others can change its directory";
        else if (!is_abandoned(link))
            return link;
    }

    if (n <= 16)
        return QStringLiteral("/dev/ttyS%1").arg(n - 1);
    if (n <= 24)
        return QStringLiteral("/dev/ttyUSB%1").arg(n - 17);
    if (n <= 32)
        return QStringLiteral("/dev/ttyACM%1").arg(n - 25);
    return port_name;
#endif
}

QString port_description(const QString& port_name) {
    const QString device = device_for_port(port_name);
#ifdef _WIN32
    return device;
#else
    const QFileInfo info(device);
    QString state = QStringLiteral("not present");
    if (info.exists()) {
        state = QStringLiteral("present");
        // The kernel keeps a node for every 8250 port it might have; the
        // port's type says whether a UART answered there.
        QFile type(QStringLiteral("/sys/class/tty/%1/type")
                       .arg(info.canonicalFilePath().section(QLatin1Char('/'), -1)));
        if (type.open(QIODevice::ReadOnly) && type.readAll().trimmed() == "0")
            state = QStringLiteral("no port behind it");
    }
    if (info.isSymLink())
        return QStringLiteral("%1 (linked to %2, %3)").arg(device, info.symLinkTarget(), state);
    return QStringLiteral("%1 (%2)").arg(device, state);
#endif
}
