#include "timing_relay.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

bool make_raw(int fd) {
    termios tios{};
    if (tcgetattr(fd, &tios) != 0)
        return false;
    cfmakeraw(&tios);
    return tcsetattr(fd, TCSANOW, &tios) == 0;
}

} // namespace

TimingRelay::~TimingRelay() { stop(); }

bool TimingRelay::start(const QString& slave_device, QString* error) {
    master_side_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (master_side_ < 0 || grantpt(master_side_) != 0 || unlockpt(master_side_) != 0 ||
        ptsname_r(master_side_, name, sizeof name) != 0) {
        *error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    master_device_ = QString::fromLocal8Bit(name);
    master_hold_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    slave_side_ = ::open(slave_device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_hold_ < 0 || slave_side_ < 0 || !make_raw(master_side_) || !make_raw(master_hold_) ||
        !make_raw(slave_side_) || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        *error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void TimingRelay::stop() {
    if (thread_.joinable()) {
        (void)!::write(stop_pipe_[1], "q", 1);
        thread_.join();
    }
    for (int* fd : {&master_side_, &master_hold_, &slave_side_, &stop_pipe_[0], &stop_pipe_[1]}) {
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
    unsigned char buffer[512];
    for (;;) {
        pollfd fds[3] = {{stop_pipe_[0], POLLIN, 0}, {master_side_, POLLIN, 0}, {slave_side_, POLLIN, 0}};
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
            const auto now = std::chrono::steady_clock::now();
            (void)!::write(side == 1 ? slave_side_ : master_side_, buffer, size_t(n));
            std::lock_guard<std::mutex> lock(mutex_);
            chunks_.push_back({now, side == 1, int(n)});
        }
    }
}
