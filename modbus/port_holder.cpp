#include "port_holder.h"

#include <QDir>
#include <QFile>
#include <QTextStream>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

QString describe(qint64 pid) {
    if (pid == ::getpid())
        return QStringLiteral("this program, on another connection");
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    QString name;
    if (comm.open(QIODevice::ReadOnly))
        name = QString::fromLocal8Bit(comm.readAll()).trimmed();
    return name.isEmpty() ? QStringLiteral("pid %1").arg(pid)
                          : QStringLiteral("%1, pid %2").arg(name).arg(pid);
}

// The holder of an advisory lock on the device's node. /proc/locks names
// the node by its file system's device (major and minor in hexadecimal)
// and its inode.
qint64 lock_holder(const struct stat& node) {
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    const QString wanted = QStringLiteral("%1:%2:%3")
                               .arg(major(node.st_dev), 2, 16, QLatin1Char('0'))
                               .arg(minor(node.st_dev), 2, 16, QLatin1Char('0'))
                               .arg(quint64(node.st_ino));
    QTextStream in(&locks);
    QString line;
    while (in.readLineInto(&line)) {
        // "1: FLOCK  ADVISORY  WRITE 4711 00:19:5 0 EOF"; a waiting lock
        // shows "->" before its kind.
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() < 6 || fields.contains(QStringLiteral("->")))
            continue;
        if (fields[1] == QLatin1String("FLOCK") && fields[5] == wanted)
            return fields[4].toLongLong();
    }
    return 0;
}

// A process with the device open, found by its open files.
qint64 open_holder(const struct stat& node) {
    const QStringList pids =
        QDir(QStringLiteral("/proc")).entryList(QStringList{QStringLiteral("[0-9]*")}, QDir::Dirs);
    for (const QString& pid : pids) {
        if (pid.toLongLong() == ::getpid())
            continue;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        for (const QString& fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
            struct stat status {};
            if (::stat(QFile::encodeName(fds.filePath(fd)).constData(), &status) == 0 &&
                S_ISCHR(status.st_mode) && status.st_rdev == node.st_rdev)
                return pid.toLongLong();
        }
    }
    return 0;
}

} // namespace

QString port_holder(const QString& device) {
    struct stat node {};
    if (::stat(QFile::encodeName(device).constData(), &node) != 0 || !S_ISCHR(node.st_mode))
        return {};
    if (const qint64 pid = lock_holder(node))
        return describe(pid);
    if (const qint64 pid = open_holder(node))
        return describe(pid);
    return {};
}
