#pragma once

#include "serial_port.h"
#include "serial_settings.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

// A serial line and what is on it, on a fake clock: no threads, no sleeps.
// Time moves only when the master waits, straight to the next byte it will
// take in, so that a history of hours runs in microseconds and runs the same
// every time.
//
// Every byte on the line crosses it in its character time. A slave's bytes
// may come in pieces, with pauses; noise may arrive at any moment; the line
// may echo the master's requests; an adapter may hand bytes over in batches;
// a busy machine may look at the port late; and the device may hang up.
class VirtualLine : public SerialPort {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Duration = std::chrono::nanoseconds;

    struct Conditions {
        SerialSettings serial{QStringLiteral("COM1"), 19200, 8, 'N', 1};
        // The master hears its own requests, as an RS-485 adapter does.
        bool echo = false;
        // The adapter loses the echo of this send (counting from 0).
        int echo_lost = -1;
        // The adapter hands each byte over this long after it was whole on
        // the wire: an echo as late as the answer behind it.
        Duration receive_delay{0};
        // No wire timing at all: bytes cross at once, as between a master
        // and a software slave on a virtual null-modem.
        bool untimed = false;
        // Bytes reach the master in batches at most this far apart.
        Duration adapter_latency{0};
        // The master looks at the port up to this late whenever it wakes.
        Duration lateness{0};
        std::uint64_t seed = 1;
    };

    // A request as the slave received it: which of the master's sends it
    // was (counting from 0), and when its last byte was in.
    struct Request {
        int send;
        Bytes bytes;
        Time received;
    };
    // How a slave's frame goes out: its bytes one character after another,
    // with an optional pause after one of them.
    struct Transmission {
        Bytes bytes;
        Time start{};
        std::size_t pause_after = 0; // bytes before the pause; 0: none
        Duration pause{0};
        // Which of the master's sends it answers; -1 for none.
        int answers = -1;
        // A slave's second answer to the same request.
        bool repeated = false;
    };

    explicit VirtualLine(const Conditions& conditions);

    // Called for every request that reached the slave whole.
    std::function<void(const Request&, VirtualLine&)> slave;
    // Called as each request begins to go out, before the slave hears it;
    // it is the last of sent().
    std::function<void(int send)> sending;

    // The slave sends; returns when its last byte will be in at the master.
    Time transmit(const Transmission& transmission);
    // Bytes that no one sent arrive at the master from `at` on.
    void noise(Time at, const Bytes& bytes);
    // From `at` on, the device is gone.
    void hang_up(Time at);
    // The master does nothing for this long.
    void idle(Duration how_long);

    // What the master sent, and when.
    struct Sent {
        Bytes bytes;
        Time at;
    };
    const std::vector<Sent>& sent() const { return sent_; }
    // A slave's byte still to reach the master: what a new request would
    // cross.
    struct InFlight {
        int answers;
        bool repeated;
        Time first_byte_sent;
        // When the master's port will hand over its next byte still to come.
        Time next_byte_in;
        Time last_byte_in;
    };
    // The slave's transmissions not yet wholly in at the master.
    std::vector<InFlight> in_flight() const;
    // Each transmission of the slave as it was scheduled.
    const std::vector<Transmission>& transmissions() const { return transmissions_; }
    // When the master's port can hand over a byte whole on the wire at `at`.
    Time delivered(Time arrived) const { return delivery(arrived); }
    // When the last byte of a transmission is whole on the wire.
    Time end_of(const Transmission& transmission) const;
    // When the master's port last handed over a byte, up to `at`.
    Time last_delivery(Time at) const;
    // How many times the master waited: a bound on it catches a master that
    // never stops.
    long waits() const { return waits_; }
    Duration character_time() const { return character_; }
    static Time origin() { return Time(std::chrono::hours(1)); }

    Time now() const override { return now_; }
    Event wait(Time until) override;
    bool take(Bytes& into, std::size_t limit) override;
    int send(const std::uint8_t* frame, std::size_t size) override;

private:
    struct Byte {
        Time delivered; // when the master's port can hand it over
        Time arrived;   // when it was whole on the wire
        std::uint8_t value;
    };
    void arrive(Time at, std::uint8_t value);
    Time delivery(Time arrived) const;
    Duration late();

    Conditions conditions_;
    Duration character_;
    std::mt19937_64 random_;
    Time now_ = origin();
    // Waiting for the master, in the order its port hands them over.
    std::vector<Byte> incoming_;
    std::vector<Sent> sent_;
    std::vector<Transmission> transmissions_;
    std::vector<Time> transmission_ends_;
    // When each byte that reached the master was handed over, in order.
    std::vector<Time> deliveries_;
    Time hang_up_ = Time::max();
    long waits_ = 0;
};
