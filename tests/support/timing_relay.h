#pragma once

#include "pseudo_terminal.h"

#include <QString>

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
    QString master_device() const { return master_line_.device_path(); }
    std::vector<Chunk> chunks() const;
    void clear();

private:
    void run();

    PseudoTerminal master_line_; // the master's line, its terminal end held between masters
    int slave_side_ = -1;        // the slave's terminal device
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Chunk> chunks_;
};
