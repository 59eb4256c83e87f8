/*
 * Plays a slave on a pseudo-terminal, with a caller's script deciding what happens to each
 * request. start() links the port name to the terminal and starts a thread; serve() cuts the
 * incoming bytes into requests, records the writes and calls the script there. The script answers
 * through send(), pause() and reply_to(), or drops the line with hang_up(). Two mutexes guard the
 * line and the record of writes, and a byte in the stop pipe ends both waiting and pausing.
 */
#include "scripted_line.h"

#include "prompt_thread.h"

#include "port_names.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

bool ScriptedLine::start(const QString& com_name, Script script) {
    script_ = std::move(script);
    if (!line_.open())
        return false;
    // Nobody holds the terminal end between masters: when the last one
    // closes it, the line is as an unplugged cable leaves it.
    line_.release_terminal();
    const QString directory = port_link_directory();
    QDir().mkpath(directory);
    QFile::setPermissions(directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    link_ = QDir(directory).filePath(com_name);
    // A link left under this name would make symlink() fail.
    QFile::remove(link_);
    if (::symlink(line_.device_path().toLocal8Bit().constData(), link_.toLocal8Bit().constData()) !=
        0)
        return false;
    if (pipe2(stop_, O_CLOEXEC) != 0)
        return false;
    thread_ = std::thread([this] {
        // A slave that answers at once does so on a busy machine too.
        const PromptThread prompt;
        serve();
    });
    return true;
}

void ScriptedLine::stop() {
    // The stop byte is never read out, so the pipe stays readable: a pause under way fails, and so
    // does each later one, until the thread leaves serve().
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

void ScriptedLine::hang_up() {
    std::lock_guard<std::mutex> lock(line_mutex_);
    line_.close_master();
}

bool ScriptedLine::send(const Bytes& bytes, std::chrono::microseconds gap) {
    if (gap.count() == 0)
        return write_bytes(bytes.data(), bytes.size());
    // The line is locked for each byte, not for the whole frame, so a hang-up can fall between two
    // bytes and the next write then fails.
    for (const std::uint8_t byte : bytes) {
        if (!write_bytes(&byte, 1) || !pause(gap))
            return false;
    }
    return true;
}

bool ScriptedLine::pause(std::chrono::microseconds how_long) {
    // To the microsecond, never shorter: a script's timing stands for the
    // wire's, and an echo paused for a request's time on the line must not
    // come back sooner than that.
    pollfd fd{stop_[0], POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + how_long;
    for (;;) {
        // Counted afresh from the fixed end on each round, so an interrupted wait neither restarts
        // nor shortens the pause. Clamped at zero because ppoll() refuses a negative time.
        const auto left = std::max<std::chrono::nanoseconds>(
            until - std::chrono::steady_clock::now(), std::chrono::nanoseconds(0));
        const timespec wait{time_t(left.count() / 1000000000), long(left.count() % 1000000000)};
        const int rc = ::ppoll(&fd, 1, &wait, nullptr);
        if (rc > 0 || (rc < 0 && errno != EINTR))
            return false;
        if ((rc == 0 || errno == EINTR) && std::chrono::steady_clock::now() >= until)
            return true;
    }
}

// Gives registers a memory: a write answered through here is kept, and later reads show it in
// place of the value answer_to() gives. A write the script doesn't pass here leaves the reads
// unchanged. The request must be a whole frame, since its bytes are used unchecked.
ScriptedLine::Bytes ScriptedLine::reply_to(const Bytes& request) {
    if (request[1] == 6) {
        kept_[(request[2] << 8) | request[3]] = (request[4] << 8) | request[5];
        return answer_to(request);
    }
    Bytes frame = answer_to(request);
    if (request[1] == 3) {
        const int start = (request[2] << 8) | request[3];
        // Register values start at byte 3, and the last two bytes are the CRC. A two-register
        // answer has 9 bytes, so i = 0 and 1 pass (4 and 6 are below 7) and i = 2 stops.
        for (std::size_t i = 0; 3 + 2 * i + 1 < frame.size() - 2; ++i) {
            const auto kept = kept_.find(start + int(i));
            if (kept == kept_.end())
                continue;
            frame[3 + 2 * i] = std::uint8_t(kept->second >> 8);
            frame[4 + 2 * i] = std::uint8_t(kept->second & 0xFF);
        }
        // The old CRC no longer fits the changed values, so it is cut off and computed again.
        frame = with_crc(Bytes(frame.begin(), frame.end() - 2));
    }
    return frame;
}

// The latest value received for the address, whether or not the script answered it. Registers hold
// 0 to 65535, so -1 can only mean no write.
int ScriptedLine::written(int address) const {
    std::lock_guard<std::mutex> lock(writes_mutex_);
    for (auto it = writes_.rbegin(); it != writes_.rend(); ++it)
        if (it->first == address)
            return it->second;
    return -1;
}

int ScriptedLine::writes() const {
    std::lock_guard<std::mutex> lock(writes_mutex_);
    return int(writes_.size());
}

bool ScriptedLine::write_bytes(const std::uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(line_mutex_);
    const int fd = line_.master_fd();
    return fd >= 0 && ::write(fd, data, size) == ssize_t(size);
}

void ScriptedLine::serve() {
    Bytes pending;
    for (;;) {
        int fd = -1;
        {
            std::lock_guard<std::mutex> lock(line_mutex_);
            fd = line_.master_fd();
        }
        pollfd fds[2] = {{stop_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        // The time-out brings the loop round to fetch the descriptor again. Once the line is hung
        // up, only the stop pipe is polled.
        if (::poll(fds, fd >= 0 ? 2 : 1, 50) < 0 || fds[0].revents)
            return;
        if (fd < 0 || fds[1].revents == 0)
            continue;
        std::uint8_t buffer[256];
        ssize_t got = 0;
        if (fds[1].revents & POLLIN) {
            std::lock_guard<std::mutex> lock(line_mutex_);
            // The line may have been hung up since poll() returned, so the descriptor is checked
            // again under the lock.
            if (line_.master_fd() < 0)
                continue;
            got = ::read(line_.master_fd(), buffer, sizeof buffer);
        }
        if (got <= 0) {
            // No master on the line for now: wait for the next one, and see
            // its first request soon, as a device on the line would (an
            // echo comes back within a few characters).
            if (!pause(std::chrono::milliseconds(1)))
                return;
            continue;
        }
        pending.insert(pending.end(), buffer, buffer + got);
        // Requests are taken as 8 bytes each, the length of a read or a single-register write. Of
        // 20 bytes, two requests are served and 4 wait for more.
        while (pending.size() >= 8) {
            const Bytes request(pending.begin(), pending.begin() + 8);
            pending.erase(pending.begin(), pending.begin() + 8);
            ++requests_;
            if (request[1] == 6) {
                // Held only while recording, so the script can call written() or writes() without
                // deadlock and finds its own request counted.
                std::lock_guard<std::mutex> lock(writes_mutex_);
                writes_.emplace_back((request[2] << 8) | request[3],
                                     (request[4] << 8) | request[5]);
            }
            script_(request, *this);
        }
    }
}
