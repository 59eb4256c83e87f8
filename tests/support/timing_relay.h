#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

// Sits on the line between a master and a slave, both on pseudo-terminals,
// passes every byte on and notes when it passed: what a logic analyser on a
// real bus would show.
class TimingRelay {
public:
    struct Chunk {
        std::chrono::steady_clock::time_point when;
        bool from_master;
        int bytes;
    };

    ~TimingRelay();
    // Opens a new pseudo-terminal for the master side and connects to the
    // slave's terminal device.
    bool start(const QString& slave_device, QString* error);
    void stop();
    QString master_device() const { return master_device_; }
    std::vector<Chunk> chunks() const;
    void clear();

private:
    void run();

    int master_side_ = -1;  // our end of the master's pseudo-terminal
    int master_hold_ = -1;  // the master's end, held open between masters
    int slave_side_ = -1;   // the slave's terminal device
    int stop_pipe_[2] = {-1, -1};
    QString master_device_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Chunk> chunks_;
};
