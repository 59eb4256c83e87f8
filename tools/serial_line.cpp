#include "serial_line.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

SerialLine::~SerialLine() {
    stop();
}

bool SerialLine::start(const QString& device_terminal, const LineSettings& settings,
                       QString* error) {
    settings_ = settings;
    if (!master_line_.open(error))
        return false;
    device_fd_ = ::open(device_terminal.toLocal8Bit().constData(),
                        O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (device_fd_ < 0 || !make_raw(device_fd_) || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        if (error)
            *error = QStringLiteral("cannot open the line to %1: %2")
                         .arg(device_terminal, QString::fromLocal8Bit(strerror(errno)));
        stop();
        return false;
    }
    epoch_ = Clock::now();
    thread_ = std::thread([this] { run(); });
    // A byte keeps its character time only if this thread runs when it falls
    // due; on a busy machine the scheduler can hold the thread back for tens
    // of milliseconds and break a frame in two, as no wire does. Where the
    // process may (root, or the right to raise priorities), the thread runs
    // ahead of every ordinary one, which makes that far rarer (the terminal
    // still passes the byte on at ordinary priority). It waits in ppoll
    // between bytes, taking a moment per byte; a child it forks starts
    // ordinary. Elsewhere it runs as it did.
    sched_param priority{};
    priority.sched_priority = sched_get_priority_min(SCHED_FIFO);
    (void)pthread_setschedparam(thread_.native_handle(), SCHED_FIFO | SCHED_RESET_ON_FORK,
                                &priority);
    return true;
}

void SerialLine::stop() {
    if (thread_.joinable()) {
        (void)!::write(stop_pipe_[1], "q", 1);
        thread_.join();
    }
    master_line_.close();
    for (int* fd : {&device_fd_, &stop_pipe_[0], &stop_pipe_[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

UartFormat SerialLine::master_format() const {
    UartFormat fallback;
    fallback.data_bits = settings_.master_data_bits;
    fallback.parity = settings_.master_parity;
    if (settings_.baudrate > 0)
        fallback.baudrate = settings_.baudrate;
    return master_line_.format(fallback);
}

UartFormat SerialLine::device_format(const UartFormat& master) const {
    UartFormat format;
    format.baudrate = settings_.baudrate > 0 ? settings_.baudrate : master.baudrate;
    format.data_bits = settings_.data_bits > 0 ? settings_.data_bits : master.data_bits;
    format.parity = settings_.parity != 0 ? settings_.parity : master.parity;
    format.stop_bits = settings_.stop_bits > 0 ? settings_.stop_bits : master.stop_bits;
    return format;
}

std::vector<SerialLine::Transfer> SerialLine::traffic() const {
    std::lock_guard<std::mutex> lock(traffic_mutex_);
    return traffic_;
}

std::vector<SerialLine::Delivery> SerialLine::deliveries() const {
    std::lock_guard<std::mutex> lock(traffic_mutex_);
    return deliveries_;
}

SerialLine::Clock::time_point SerialLine::batched(Clock::time_point due) const {
    if (settings_.adapter_latency_ms <= 0)
        return due;
    const auto tick = std::chrono::milliseconds(settings_.adapter_latency_ms);
    const auto ticks = (due - epoch_ + tick - Clock::duration(1)) / tick;
    return epoch_ + ticks * tick;
}

void SerialLine::carry(int from_fd, bool from_master, Clock::time_point now) {
    std::uint8_t buffer[512];
    const ssize_t got = ::read(from_fd, buffer, sizeof buffer);
    if (got <= 0)
        return;
    const std::vector<std::uint8_t> sent(buffer, buffer + got);
    const UartFormat master = master_format();
    const UartFormat device = device_format(master);
    const UartFormat& sender = from_master ? master : device;
    Clock::time_point& wire_free = from_master ? device_wire_free_ : master_wire_free_;
    // Bytes written while the wire still carries earlier ones follow them
    // without a gap, as a UART's transmit buffer sends them.
    const auto began = std::max(now, wire_free);
    const auto each = character_time(sender);
    wire_free = began + (std::int64_t(sent.size()) * each);
    if (recording_) {
        std::lock_guard<std::mutex> lock(traffic_mutex_);
        for (std::size_t i = 0; i < sent.size(); ++i)
            traffic_.push_back({began + std::int64_t(i) * each, began + std::int64_t(i + 1) * each,
                                from_master, sent[i]});
    }

    const int master_fd = master_line_.master_fd();
    const auto deliver = [&](const UartFormat& receiver, int to_fd) {
        const UartReception reception = receive_as(sent, sender, receiver);
        for (std::size_t i = 0; i < reception.bytes.size(); ++i) {
            auto due = began + reception.completed_at[i];
            if (to_fd == master_fd)
                due = batched(due);
            arriving_.emplace(due, Arriving{to_fd, from_master, reception.bytes[i]});
        }
    };
    if (from_master) {
        deliver(device, device_fd_);
        if (settings_.echo)
            deliver(master, master_fd);
    } else {
        deliver(master, master_fd);
    }
}

void SerialLine::run() {
    const int master_fd = master_line_.master_fd();
    for (;;) {
        // Hand over what is due, then wait for the next byte due or for
        // bytes sent either way.
        auto now = Clock::now();
        while (!arriving_.empty() && arriving_.begin()->first <= now) {
            const Arriving arriving = arriving_.begin()->second;
            (void)!::write(arriving.to_fd, &arriving.byte, 1);
            if (recording_ && arriving.to_fd == master_fd) {
                std::lock_guard<std::mutex> lock(traffic_mutex_);
                deliveries_.push_back({Clock::now(), arriving.from_master, arriving.byte});
            }
            arriving_.erase(arriving_.begin());
        }
        timespec wait{};
        timespec* timeout = nullptr;
        if (!arriving_.empty()) {
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(arriving_.begin()->first - now)
                    .count();
            wait = timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
            timeout = &wait;
        }
        pollfd fds[3] = {
            {stop_pipe_[0], POLLIN, 0}, {master_fd, POLLIN, 0}, {device_fd_, POLLIN, 0}};
        if (::ppoll(fds, 3, timeout, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            return;
        now = Clock::now();
        // The device is gone: so is the master's line, as when an adapter
        // is pulled out.
        if (fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            master_line_.close_master();
            return;
        }
        if (fds[1].revents & POLLIN)
            carry(master_fd, true, now);
        if (fds[2].revents & POLLIN)
            carry(device_fd_, false, now);
    }
}
