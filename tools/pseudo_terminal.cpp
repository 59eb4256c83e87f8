/*
 * Opens a pseudo-terminal pair in raw mode, reports the line format set on it, and closes its ends
 * together or singly. Opening has a fixed order: the master is granted and unlocked before the
 * terminal end is opened by name. A descriptor of -1 means closed, so closing can be repeated.
 */
#include "pseudo_terminal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

QString system_error(const char* what) {
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(strerror(errno)));
}

void close_fd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    // Open, close and the destructor can all reach one descriptor; -1 stops a second close from
    // hitting a number reused since.
    fd = -1;
}

int baud_of(speed_t speed) {
    switch (speed) {
    case B1200:
        return 1200;
    case B2400:
        return 2400;
    case B4800:
        return 4800;
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    case B230400:
        return 230400;
    default:
        return 0;
    }
}

} // namespace

bool make_raw(int fd) {
    termios tios{};
    if (tcgetattr(fd, &tios) != 0)
        return false;
    cfmakeraw(&tios);
    return tcsetattr(fd, TCSANOW, &tios) == 0;
}

UartFormat PseudoTerminal::format(const UartFormat& fallback) const {
    UartFormat format = fallback;
    // The terminal's settings are the pair's: its master end reads them too.
    termios tio{};
    if (::tcgetattr(master_fd_, &tio) == 0) {
        // A speed outside the table gives 0 and keeps the fallback's rate: B460800 with a fallback
        // of 9600 reports 9600.
        if (const int baudrate = baud_of(cfgetospeed(&tio)))
            format.baudrate = baudrate;
        format.stop_bits = (tio.c_cflag & CSTOPB) ? 2 : 1;
    }
    return format;
}

bool PseudoTerminal::open(QString* error) {
    close();
    const auto fail = [&](const char* what) {
        // Built before close(), whose system calls could change errno.
        if (error)
            *error = system_error(what);
        close();
        return false;
    };
    master_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_fd_ < 0 || grantpt(master_fd_) != 0 || unlockpt(master_fd_) != 0)
        return fail("cannot open a pseudo-terminal");
    char name[128] = {};
    if (ptsname_r(master_fd_, name, sizeof name) != 0)
        return fail("cannot name the pseudo-terminal");
    device_path_ = QString::fromLocal8Bit(name);
    // Without O_NOCTTY, a session leader that has no terminal could take this one as its
    // controlling terminal.
    terminal_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_fd_ < 0 || !make_raw(terminal_fd_) || !make_raw(master_fd_))
        return fail("cannot set up the terminal end");
    return true;
}

void PseudoTerminal::close() {
    close_master();
    release_terminal();
}

void PseudoTerminal::close_master() {
    close_fd(master_fd_);
}

void PseudoTerminal::release_terminal() {
    close_fd(terminal_fd_);
}
