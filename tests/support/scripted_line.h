#pragma once

#include "port_names.h"
#include "rtu_preview.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A slave written from scratch on a pseudo-terminal pair, independent of the
// simulated slave and of libmodbus: it collects each 8-byte request and hands
// it to a script, which answers however a broken device or line would (bytes
// paced out slowly, a hang-up half-way through an answer, a babble after it).
// Registers read as their address; a function-6 request is applied before the
// script runs.
class ScriptedLine {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Script = std::function<void(const Bytes& request, ScriptedLine& line)>;

    ~ScriptedLine() { stop(); }

    // Opens the pair and attaches its terminal end to the COM name.
    bool start(const QString& com_name, Script script) {
        script_ = std::move(script);
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return false;
        char name[128] = {};
        if (ptsname_r(master_, name, sizeof name) != 0)
            return false;
        device_ = QString::fromLocal8Bit(name);
        termios tios{};
        if (tcgetattr(master_, &tios) == 0) {
            cfmakeraw(&tios);
            tcsetattr(master_, TCSANOW, &tios);
        }
        const QString directory = port_link_directory();
        QDir().mkpath(directory);
        QFile::setPermissions(directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        link_ = QDir(directory).filePath(com_name);
        QFile::remove(link_);
        if (::symlink(name, link_.toLocal8Bit().constData()) != 0)
            return false;
        if (pipe2(stop_, O_CLOEXEC) != 0)
            return false;
        thread_ = std::thread([this] { serve(); });
        return true;
    }

    void stop() {
        if (thread_.joinable()) {
            (void)!::write(stop_[1], "q", 1);
            thread_.join();
        }
        hang_up();
        for (int& fd : stop_) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
        if (!link_.isEmpty())
            QFile::remove(link_);
        link_.clear();
    }

    // The other end goes away, as when an adapter is pulled out.
    void hang_up() {
        std::lock_guard<std::mutex> lock(master_mutex_);
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

    // Sends bytes, each `gap` after the one before it; false once stopped.
    bool send(const Bytes& bytes, std::chrono::microseconds gap = std::chrono::microseconds(0)) {
        if (gap.count() == 0)
            return write_bytes(bytes.data(), bytes.size());
        for (const std::uint8_t byte : bytes) {
            if (!write_bytes(&byte, 1) || !pause(gap))
                return false;
        }
        return true;
    }

    // Waits unless told to stop; false when stopped.
    bool pause(std::chrono::microseconds how_long) {
        pollfd fd{stop_[0], POLLIN, 0};
        const int ms = int(std::max<long long>(0, how_long.count() / 1000));
        if (ms == 0) {
            std::this_thread::sleep_for(how_long);
            return ::poll(&fd, 1, 0) == 0;
        }
        return ::poll(&fd, 1, ms) == 0;
    }

    // The answer a correct slave gives.
    static Bytes answer_to(const Bytes& request) {
        Bytes frame(request.begin(), request.begin() + 6);
        if (request[1] == 3) {
            const int start = (request[2] << 8) | request[3];
            const int count = (request[4] << 8) | request[5];
            frame.resize(2);
            frame.push_back(std::uint8_t(2 * count));
            for (int i = 0; i < count; ++i) {
                const int value = (start + i) & 0xFFFF;
                frame.push_back(std::uint8_t(value >> 8));
                frame.push_back(std::uint8_t(value & 0xFF));
            }
        }
        return with_crc(frame);
    }

    static Bytes with_crc(Bytes frame) {
        const auto crc = calculate_crc16(std::vector<int>(frame.begin(), frame.end()));
        frame.push_back(std::uint8_t(crc[0]));
        frame.push_back(std::uint8_t(crc[1]));
        return frame;
    }

    int requests() const { return requests_; }
    int written(int address) const {
        std::lock_guard<std::mutex> lock(registers_mutex_);
        for (auto it = writes_.rbegin(); it != writes_.rend(); ++it)
            if (it->first == address)
                return it->second;
        return -1;
    }
    QString device() const { return device_; }

private:
    bool write_bytes(const std::uint8_t* data, std::size_t size) {
        std::lock_guard<std::mutex> lock(master_mutex_);
        return master_ >= 0 && ::write(master_, data, size) == ssize_t(size);
    }

    void serve() {
        Bytes pending;
        for (;;) {
            int fd = -1;
            {
                std::lock_guard<std::mutex> lock(master_mutex_);
                fd = master_;
            }
            pollfd fds[2] = {{stop_[0], POLLIN, 0}, {fd, POLLIN, 0}};
            if (::poll(fds, fd >= 0 ? 2 : 1, 50) < 0 || fds[0].revents)
                return;
            if (fd < 0 || fds[1].revents == 0)
                continue;
            if (!(fds[1].revents & POLLIN)) {
                // No master on the line for now: wait for the next one.
                if (!pause(std::chrono::milliseconds(10)))
                    return;
                continue;
            }
            std::uint8_t buffer[256];
            ssize_t got = 0;
            {
                std::lock_guard<std::mutex> lock(master_mutex_);
                if (master_ < 0)
                    continue;
                got = ::read(master_, buffer, sizeof buffer);
            }
            if (got <= 0) {
                // No master on the line for now: wait for the next one.
                if (!pause(std::chrono::milliseconds(10)))
                    return;
                continue;
            }
            pending.insert(pending.end(), buffer, buffer + got);
            while (pending.size() >= 8) {
                const Bytes request(pending.begin(), pending.begin() + 8);
                pending.erase(pending.begin(), pending.begin() + 8);
                ++requests_;
                if (request[1] == 6) {
                    std::lock_guard<std::mutex> lock(registers_mutex_);
                    writes_.emplace_back((request[2] << 8) | request[3],
                                         (request[4] << 8) | request[5]);
                }
                script_(request, *this);
            }
        }
    }

    Script script_;
    mutable std::mutex master_mutex_;
    int master_ = -1;
    int stop_[2] = {-1, -1};
    QString device_;
    QString link_;
    std::thread thread_;
    std::atomic<int> requests_{0};
    mutable std::mutex registers_mutex_;
    std::vector<std::pair<int, int>> writes_;
};
