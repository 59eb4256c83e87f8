#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

// The line as the link's exchange sees it: a clock, bytes with the moment
// they were taken in, and a way to send. The real one is a terminal device;
// tests put a simulated line on a fake clock in its place, so that what the
// exchange decides is the same whatever the machine's load.
class SerialPort {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;
    enum class Event {
        data,   // bytes are waiting to be taken
        quiet,  // the time came and nothing arrived
        closed, // the link was closed while waiting
        lost,   // the device hung up or reported an error
        // Someone asked the waiter to look up: the exchange it serves may
        // have been stopped. Told once per interrupt.
        interrupted,
    };

    virtual ~SerialPort() = default;

    virtual Time now() const = 0;
    // Waits until bytes are waiting or the time has come, whichever is first.
    virtual Event wait(Time until) = 0;
    // Appends the bytes waiting, at most `limit` of them; false when the
    // device is gone.
    virtual bool take(std::vector<std::uint8_t>& into, std::size_t limit) = 0;
    // Sends a whole frame; 0, or the system's error number.
    virtual int send(const std::uint8_t* frame, std::size_t size) = 0;
};
