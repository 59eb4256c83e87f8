#include "port_holder.h"

#include <QFile>
#include <QTextStream>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A failed Connect waits for this, on the window's thread; a desktop with
// tens of thousands of open files must not freeze it.
constexpr auto scan_budget = std::chrono::milliseconds(300);

PortHolder describe(long pid) {
    PortHolder holder;
    holder.pid = pid;
    holder.is_this_process = pid == long(::getpid());
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (comm.open(QIODevice::ReadOnly))
        holder.name = QString::fromLocal8Bit(comm.readAll()).trimmed();
    return holder;
}

bool is_pid(const char* name) {
    if (!*name)
        return false;
    for (const char* c = name; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

// Whether the process has the device open. The descriptors' links are read,
// never followed: following one waits on whatever file system it leads to,
// and a network mount whose server has gone would hold the window for good.
bool has_open(long pid, const QByteArray& device, Clock::time_point give_up) {
    const QByteArray fds = "/proc/" + QByteArray::number(qlonglong(pid)) + "/fd";
    DIR* dir = ::opendir(fds.constData());
    if (!dir)
        return false;
    bool found = false;
    char target[4096];
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_pid(entry->d_name))
            continue;
        const QByteArray link = fds + '/' + entry->d_name;
        const ssize_t length = ::readlink(link.constData(), target, sizeof target);
        if (length == device.size() && device == QByteArray(target, int(length))) {
            found = true;
            break;
        }
        if (Clock::now() >= give_up)
            break;
    }
    ::closedir(dir);
    return found;
}

// Who took an advisory lock on the device's node. /proc/locks names the
// node by its file system's device (major and minor in hexadecimal) and its
// inode; the pid is the process that took the lock, which may have handed
// the open file on and gone (flock(1) in a shell, a daemon that forked).
long lock_taker(const struct stat& node) {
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
            return fields[4].toLong();
    }
    return 0;
}

} // namespace

std::optional<PortHolder> port_holder(const QString& device) {
    const QByteArray path = QFile::encodeName(device);
    struct stat node = {};
    if (::stat(path.constData(), &node) != 0 || !S_ISCHR(node.st_mode))
        return std::nullopt;
    char* resolved = ::realpath(path.constData(), nullptr);
    if (!resolved)
        return std::nullopt;
    const QByteArray canonical(resolved);
    std::free(resolved);

    const auto give_up = Clock::now() + scan_budget;
    const long self = long(::getpid());
    const long taker = lock_taker(node);
    if (taker > 0 && has_open(taker, canonical, give_up))
        return describe(taker);

    // Only one's own processes show their open files, unless one is root.
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return std::nullopt;
    long holder = 0;
    while (const dirent* entry = ::readdir(proc)) {
        if (Clock::now() >= give_up)
            break;
        if (!is_pid(entry->d_name))
            continue;
        const long pid = std::strtol(entry->d_name, nullptr, 10);
        if (pid != self && has_open(pid, canonical, give_up)) {
            holder = pid;
            break;
        }
    }
    ::closedir(proc);
    if (holder > 0)
        return describe(holder);
    return std::nullopt;
}
