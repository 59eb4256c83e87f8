#pragma once

#include "pseudo_terminal.h"

#include <QString>

#include <thread>

// Two terminals wired to each other, as a null-modem cable joins two serial
// ports: whatever a program writes to one end, a program on the other reads
// at once. This is how people try a master without hardware, a software slave
// on one end and the master on the other, and how a slave that opens a device
// path by itself is put behind the project's timed line. Both terminal ends
// stay held here, so that neither side sees the other hang up while it has
// not opened its end yet.
class NullModem {
public:
    NullModem() = default;
    ~NullModem() { stop(); }
    NullModem(const NullModem&) = delete;
    NullModem& operator=(const NullModem&) = delete;

    bool start(QString* error);
    void stop();

    QString first_end() const { return first_.device_path(); }
    QString second_end() const { return second_.device_path(); }

private:
    void relay();

    PseudoTerminal first_;
    PseudoTerminal second_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};
