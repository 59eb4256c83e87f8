#include "tty_port.h"

#include "link_log.h"
#include "port_holder.h"
#include "port_names.h"

#include <QFile>
#include <QFileInfo>

#include <modbus/modbus.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_debug{false};

// ppoll() waits to the nanosecond; poll() only to the millisecond, which is
// half the silence between frames at 19200 baud.
timespec as_timespec(std::chrono::steady_clock::duration duration) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}

QString system_error_text(int error_number) {
    return QString::fromLocal8Bit(strerror(error_number));
}

// libmodbus's own error numbers lie above the system's; its texts for them
// are not the program's to show.
QString port_error_text(int error_number) {
    if (error_number < MODBUS_ENOBASE)
        return system_error_text(error_number);
    return QStringLiteral("the serial driver reported error %1").arg(error_number);
}

// Why a port would not open, as the operator can act on it.
ModbusError::Kind open_failure_kind(int error_number) {
    using K = ModbusError::Kind;
    switch (error_number) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return K::port_missing;
    case EACCES:
    case EPERM:
        return K::port_permission;
    case EBUSY:
    case EWOULDBLOCK:
        return K::port_in_use;
    case EISDIR:
    case ENOTTY:
        return K::not_serial;
    default:
        return K::port_unusable;
    }
}

bool in_group(gid_t group_id) {
    if (::getegid() == group_id)
        return true;
    gid_t groups[256];
    const int count = ::getgroups(256, groups);
    return std::find(groups, groups + std::max(count, 0), group_id) != groups + std::max(count, 0);
}

// What the operator can do about a port the system will not let them open.
// Nothing that the device's owner and mode explain when the operator is root
// or already in its group: a sandbox, a container's device rules or a mount
// without devices keep them out, not the permissions.
QString permission_advice(const QString& device) {
    struct stat node = {};
    if (::stat(QFile::encodeName(device).constData(), &node) != 0 || ::geteuid() == 0)
        return {};
    const mode_t group_rw = S_IRGRP | S_IWGRP;
    if ((node.st_mode & group_rw) == group_rw) {
        if (in_group(node.st_gid))
            return {};
        if (const group* owners = ::getgrgid(node.st_gid))
            return QStringLiteral("add your user to the %1 group and log in again")
                .arg(QString::fromLocal8Bit(owners->gr_name));
    }
    if (node.st_uid == ::geteuid())
        return {};
    if (const passwd* owner = ::getpwuid(node.st_uid))
        return QStringLiteral("only %1 may open it").arg(QString::fromLocal8Bit(owner->pw_name));
    return {};
}

QString open_failure_reason(ModbusError::Kind kind, int error_number, const QString& device) {
    using K = ModbusError::Kind;
    switch (kind) {
    case K::port_missing:
        return QStringLiteral("no such device: is the adapter plugged in?");
    case K::port_permission: {
        const QString advice = permission_advice(device);
        return advice.isEmpty() ? QStringLiteral("permission denied")
                                : QStringLiteral("permission denied: %1").arg(advice);
    }
    case K::port_in_use: {
        const auto holder = port_holder(device);
        if (!holder)
            return QStringLiteral("in use by another program");
        if (holder->is_this_process)
            return QStringLiteral("in use by another connection of this program");
        return QStringLiteral("in use by another program (%1)")
            .arg(holder->name.isEmpty()
                     ? QStringLiteral("pid %1").arg(holder->pid)
                     : QStringLiteral("%1, pid %2").arg(holder->name).arg(holder->pid));
    }
    case K::not_serial:
        return QStringLiteral("not a serial device");
    default:
        return system_error_text(error_number);
    }
}

} // namespace

// libmodbus's context for one port, freed with it.
class TtyPort::Rtu {
public:
    explicit Rtu(modbus_t* context) : ctx(context) {}
    ~Rtu() { modbus_free(ctx); }
    Rtu(const Rtu&) = delete;
    Rtu& operator=(const Rtu&) = delete;

    modbus_t* const ctx;
};

void TtyPort::set_debug(bool enabled) {
    g_debug = enabled;
}

bool driven_by_uart(unsigned device_major) {
    // Linux's fixed numbers (Documentation/admin-guide/devices.txt): 4 the
    // 8250 ports from ttyS0 up, 188 USB serial adapters, 204 the low-density
    // serial ports of systems on a chip, 207 Freescale i.MX's. A USB device's
    // own port (ttyACM, 166), Bluetooth's (rfcomm, 216), pseudo-terminals and
    // drivers of numbers given out at run time may have no wire at all.
    switch (device_major) {
    case 4:
    case 188:
    case 204:
    case 207:
        return true;
    default:
        return false;
    }
}

TtyPort::TtyPort(const SerialSettings& settings)
    : device_(device_for_port(settings.port)), settings_(settings) {
    using K = ModbusError::Kind;
    const QByteArray path = device_.toLocal8Bit();
    modbus_t* const context = modbus_new_rtu(path.constData(), settings.baudrate, settings.parity,
                                             settings.bytesize, settings.stopbits);
    if (!context) {
        const int error_number = errno;
        throw ModbusError(
            K::bad_settings,
            QStringLiteral("cannot set up %1: %2").arg(device_, port_error_text(error_number)));
    }
    rtu_ = std::make_unique<Rtu>(context);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        const int error_number = errno;
        throw ModbusError(
            K::port_unusable,
            QStringLiteral("cannot set up %1: %2").arg(device_, system_error_text(error_number)));
    }
    modbus_set_debug(context, g_debug ? TRUE : FALSE);
    // Never let libmodbus reopen the port or resynchronise by itself: a failed
    // exchange is reported, and the line is cleared before the next one.
    modbus_set_error_recovery(context, MODBUS_ERROR_RECOVERY_NONE);
}

TtyPort::~TtyPort() {
    close();
    if (wake_fd_ >= 0)
        ::close(wake_fd_);
}

ModbusError TtyPort::open_failure(ModbusError::Kind kind, const QString& shown,
                                  const QString& reason) {
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
    lock_fd_ = -1;
    ModbusError error(kind, QStringLiteral("%1: %2").arg(shown, reason));
    qCWarning(lc_link).noquote() << "cannot open" << error.description();
    return error;
}

void TtyPort::open() {
    using K = ModbusError::Kind;
    if (fd_ >= 0)
        return;
    const QFileInfo info(device_);
    const QString shown =
        info.isSymLink() ? QStringLiteral("%1 (linked to %2)").arg(device_, info.symLinkTarget())
                         : device_;
    const auto refuse = [&](int error_number) {
        const K kind = open_failure_kind(error_number);
        return open_failure(kind, shown, open_failure_reason(kind, error_number, device_));
    };

    // Two masters on one line garble each other's frames, and each would
    // show the other's answers as its own. The lock is taken before libmodbus
    // opens the port, because its open already changes the line's settings.
    const QByteArray path = device_.toLocal8Bit();
    lock_fd_ = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (lock_fd_ < 0)
        throw refuse(errno);
    // A file, a pipe or /dev/null opens as well as a port does, and would
    // take every request without a word.
    if (!::isatty(lock_fd_))
        throw refuse(ENOTTY);
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0)
        throw refuse(errno);
    if (modbus_connect(rtu_->ctx) == -1) {
        const int error_number = errno;
        // libmodbus refuses a baud rate the terminal does not know with EINVAL.
        if (error_number == EINVAL)
            throw open_failure(K::port_unusable, shown,
                               QStringLiteral("the port does not take these settings"));
        throw refuse(error_number);
    }
    fd_ = modbus_get_socket(rtu_->ctx);
    // Programs that do not know the lock are kept out by the terminal itself.
    // A serial port forgets exclusive mode when its last user closes it, a
    // crashed one too; a pseudo-terminal (a simulated or networked port)
    // keeps it for as long as its other end is open, and would stay shut to
    // everyone but root after a crash. There the lock alone keeps guard.
    struct stat node = {};
    const bool is_device = ::fstat(fd_, &node) == 0 && S_ISCHR(node.st_mode);
    const bool pseudo_terminal =
        is_device && major(node.st_rdev) >= 136 && major(node.st_rdev) <= 143;
    if (is_device)
        device_number_ = node.st_rdev;
    may_lack_wire_timing_ = !is_device || !driven_by_uart(major(node.st_rdev));
    if (!pseudo_terminal && ::ioctl(fd_, TIOCEXCL) != 0)
        qCDebug(lc_link).noquote() << "cannot make" << device_ << "exclusive:" << strerror(errno);
    // Whatever the line carried before it was ours belongs to nobody.
    std::vector<std::uint8_t> stale;
    take(stale, 4096);
    qCDebug(lc_link).noquote() << "opened" << device_;
}

bool TtyPort::same_device(const TtyPort& other) const {
    if (device_number_ && other.device_number_)
        return *device_number_ == *other.device_number_;
    return device_ == other.device_;
}

void TtyPort::wake() {
    closing_ = true;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

void TtyPort::interrupt() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

void TtyPort::close() {
    if (fd_ < 0)
        return;
    // A terminal keeps exclusive mode while any descriptor holds it open.
    ::ioctl(fd_, TIOCNXCL);
    modbus_close(rtu_->ctx);
    fd_ = -1;
    ::close(lock_fd_);
    lock_fd_ = -1;
    qCDebug(lc_link).noquote() << "closed" << device_;
}

SerialPort::Time TtyPort::now() const {
    return Clock::now();
}

SerialPort::Event TtyPort::wait(Time until) {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const auto left = std::max(Clock::duration::zero(), until - Clock::now());
        const timespec timeout = as_timespec(left);
        const int rc = ::ppoll(fds, 2, &timeout, nullptr);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return Event::lost;
        if (fds[1].revents & POLLIN) {
            if (closing_)
                return Event::closed;
            // Reading an event counter empties it: one interrupt, one event.
            std::uint64_t count = 0;
            (void)!::read(wake_fd_, &count, sizeof count);
            return Event::interrupted;
        }
        // A device that is unplugged, or a terminal whose other end is gone,
        // reports an error or a hang-up for ever, whether or not bytes wait.
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            return Event::lost;
        if (fds[0].revents & POLLIN)
            return Event::data;
        if (rc == 0 && Clock::now() >= until)
            return Event::quiet;
    }
}

bool TtyPort::take(std::vector<std::uint8_t>& into, std::size_t limit) {
    std::size_t taken = 0;
    while (taken < limit) {
        int pending = 0;
        if (::ioctl(fd_, FIONREAD, &pending) != 0)
            return false;
        if (pending <= 0)
            return true;
        const std::size_t wanted = std::min(std::size_t(pending), limit - taken);
        const std::size_t before = into.size();
        into.resize(before + wanted);
        const ssize_t got = ::read(fd_, into.data() + before, wanted);
        into.resize(before + std::size_t(std::max<ssize_t>(got, 0)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        taken += std::size_t(got);
    }
    return true;
}

int TtyPort::send(const std::uint8_t* frame, std::size_t size) {
    std::size_t written = 0;
    // The port is open without blocking; a full output queue drains at the
    // line's speed, and a frame is at most a few hundred bytes.
    const auto give_up = Clock::now() + std::chrono::seconds(5);
    while (written < size) {
        const ssize_t rc = ::write(fd_, frame + written, size - written);
        if (rc > 0) {
            written += std::size_t(rc);
            continue;
        }
        const int error_number = rc < 0 ? errno : EIO;
        if (error_number == EINTR)
            continue;
        if (error_number != EAGAIN || Clock::now() >= give_up)
            return error_number;
        pollfd out{fd_, POLLOUT, 0};
        (void)::poll(&out, 1, 10);
    }
    return 0;
}
