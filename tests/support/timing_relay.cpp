/*
 * Passes bytes both ways between a pseudo-terminal and the slave's device on one thread, noting
 * the time, direction and size of each read. The thread sleeps in poll() on both lines and on a
 * pipe, through which stop() wakes it. The list of chunks is shared with the test's thread and
 * guarded by a mutex.
 */
#include "timing_relay.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

TimingRelay::~TimingRelay() {
    stop();
}

bool TimingRelay::start(const QString& slave_device, QString* error) {
    if (!master_line_.open(error))
        return false;
    slave_side_ = ::open(slave_device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // A failure here leaves open descriptors in the members; stop(), which the destructor also
    // calls, closes them.
    if (slave_side_ < 0 || !make_raw(slave_side_) || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        *error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void TimingRelay::stop() {
    // Not joinable when start() failed or stop() has already run, so a repeated call does no harm.
    // The join comes before the closing, so that the thread never polls a descriptor already
    // closed.
    if (thread_.joinable()) {
        (void)!::write(stop_pipe_[1], "q", 1);
        thread_.join();
    }
    master_line_.close();
    for (int* fd : {&slave_side_, &stop_pipe_[0], &stop_pipe_[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

std::vector<TimingRelay::Chunk> TimingRelay::chunks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
}

void TimingRelay::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    chunks_.clear();
}

void TimingRelay::run() {
    const int master_side = master_line_.master_fd();
    unsigned char buffer[512];
    for (;;) {
        pollfd fds[3] = {
            {stop_pipe_[0], POLLIN, 0}, {master_side, POLLIN, 0}, {slave_side_, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents)
            return;
        for (int side = 1; side <= 2; ++side) {
            if (!(fds[side].revents & POLLIN))
                continue;
            const ssize_t n = ::read(fds[side].fd, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            // Taken before the bytes are passed on, so a chunk's time is never later than its
            // arrival at the far side. One chunk is what one read returned, at most 512 bytes, and
            // need not be a whole frame.
            const auto now = std::chrono::steady_clock::now();
            (void)!::write(side == 1 ? slave_side_ : master_side, buffer, size_t(n));
            std::lock_guard<std::mutex> lock(mutex_);
            chunks_.push_back({now, side == 1, int(n)});
        }
    }
}
