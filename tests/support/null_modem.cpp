/*
 * Joins two pseudo-terminals by copying whatever arrives at either master end to the other. One
 * thread does the copying, from a successful start() until stop(). It sleeps in poll() on both
 * ends and on a pipe, and a byte in that pipe is what wakes it to finish.
 */
#include "null_modem.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

bool NullModem::start(QString* error) {
    if (!first_.open(error) || !second_.open(error))
        return false;
    if (pipe2(stop_, O_CLOEXEC) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    thread_ = std::thread([this] { relay(); });
    return true;
}

void NullModem::stop() {
    // The thread must end before the descriptors it polls are closed. After a failed start() there
    // is none to join.
    if (thread_.joinable()) {
        (void)!::write(stop_[1], "q", 1);
        thread_.join();
    }
    first_.close();
    second_.close();
    for (int& fd : stop_) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void NullModem::relay() {
    const int ends[2] = {first_.master_fd(), second_.master_fd()};
    for (;;) {
        pollfd fds[3] = {{stop_[0], POLLIN, 0}, {ends[0], POLLIN, 0}, {ends[1], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            return;
        for (int from = 0; from < 2; ++from) {
            if (!(fds[from + 1].revents & POLLIN))
                continue;
            char buffer[512];
            const ssize_t got = ::read(ends[from], buffer, sizeof buffer);
            // Both terminal ends are held here, so a read fails only as
            // the pair is taken down.
            if (got <= 0)
                return;
            // A write may take only part of the data: if 200 of 300 bytes go, the next round sends
            // the remaining 100.
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = ::write(ends[1 - from], buffer + done, std::size_t(got - done));
                if (put <= 0)
                    return;
                done += put;
            }
        }
    }
}
