#pragma once

#include "pseudo_terminal.h"
#include "uart_model.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// How the line between a master and a device behaves.
struct LineSettings {
    // The device's UART. A field left at 0 follows the master's: its baud
    // rate and stop bits as its terminal shows them, its word length and
    // parity as below.
    int baudrate = 0;
    int data_bits = 0;
    char parity = 0;
    int stop_bits = 0;
    // What the master's UART uses where its terminal cannot tell: a
    // pseudo-terminal keeps no word length or parity setting.
    int master_data_bits = 8;
    char master_parity = 'N';
    // A USB adapter hands received bytes over in batches, at most this
    // often (16 ms is the common latency timer); 0 hands each over at once.
    int adapter_latency_ms = 0;
    // The master receives its own bytes back as it sends them, as many
    // RS-485 adapters do.
    bool echo = false;
};

// A serial line between a master, which opens master_device(), and a device
// on another terminal: each byte crosses it in the time its character takes
// at the line's settings, one after the other, and arrives as the receiving
// UART would read it, garbled when the two ends are set differently.
class SerialLine {
public:
    // A byte on the wire, from the start of its character to its end.
    struct Transfer {
        std::chrono::steady_clock::time_point began;
        std::chrono::steady_clock::time_point ended;
        bool from_master;
        std::uint8_t byte;
    };
    // A byte handed to the master's terminal, when this line's thread got
    // round to it: a busy machine can make that later than its character
    // ended.
    struct Delivery {
        std::chrono::steady_clock::time_point handed_over;
        bool echo; // the master's own byte, sent back by the line
        std::uint8_t byte;
    };

    SerialLine() = default;
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Opens the master's pseudo-terminal and the device's terminal, and
    // starts carrying bytes on a thread of its own.
    bool start(const QString& device_terminal, const LineSettings& settings, QString* error);
    // The device end goes, as an unplugged adapter does: the master sees its
    // line hang up.
    void stop();

    QString master_device() const { return master_line_.device_path(); }
    // The formats in force now: the master's as its terminal shows it.
    UartFormat master_format() const;
    UartFormat device_format() const { return device_format(master_format()); }
    // Keeps a record of every byte on the line from now on, for a test
    // that looks at the traffic afterwards. Off unless asked for: the record
    // grows with every byte, and a line that carries for days would hold
    // them all.
    void set_recording(bool on) { recording_ = on; }
    // Every byte sent either way while recording, in the order they were
    // sent.
    std::vector<Transfer> traffic() const;
    // Every byte handed to the master while recording, in order.
    std::vector<Delivery> deliveries() const;

private:
    using Clock = std::chrono::steady_clock;
    void run();
    void carry(int from_fd, bool from_master, Clock::time_point now);
    Clock::time_point batched(Clock::time_point due) const;
    UartFormat device_format(const UartFormat& master) const;

    LineSettings settings_;
    PseudoTerminal master_line_;
    int device_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
    Clock::time_point epoch_{};
    // When each direction's wire is free again.
    Clock::time_point master_wire_free_{};
    Clock::time_point device_wire_free_{};
    // Bytes on their way, by when they arrive: equal times keep their order.
    struct Arriving {
        int to_fd;
        bool from_master;
        std::uint8_t byte;
    };
    std::multimap<Clock::time_point, Arriving> arriving_;
    std::atomic<bool> recording_{false};
    mutable std::mutex traffic_mutex_;
    std::vector<Transfer> traffic_;
    std::vector<Delivery> deliveries_;
};
