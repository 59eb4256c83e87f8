#pragma once

#include "exchange.h"
#include "integer_text.h"
#include "line_judge.h"
#include "modbus_error.h"
#include "request_checks.h"
#include "serial_settings.h"
#include "turn_queue.h"

#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class TtyPort;

// A Modbus RTU master on one serial port.
//
// Every failure, from a request it will not send to an exception response
// from the slave, is thrown as a ModbusError with its kind.
//
// Safe to use from several threads at once. Exchanges never overlap on the
// wire, and they go out in the order their turns were taken: a caller that
// must keep the operator's order (a write handed to a worker thread) takes
// its turn with reserve_turn() when the operator asks, and hands it to the
// exchange later. A link that has been closed stays closed; a new link is
// made for the next connection, so a thread still holding this one can never
// reopen the port behind the operator's back. close() ends an exchange in
// flight at once.
//
// While open, the port is this link's alone: an advisory lock and the
// terminal's exclusive mode keep a second master (another instance of this
// program, or any tool that honours either) off the line.
//
// The retry count is the number of times a request that got no answer at
// all is sent again before the exchange fails. Exception responses, bad
// frames and open errors are never retried. A new link starts at 0.
//
// How it judges the line (silences, echoes, late answers, noise) is the
// LineJudge's; each of its waits is bounded: a line that never falls silent
// is reported as busy, and a device that hangs up fails the exchange at once.
class ModbusLink {
public:
    // A place in the queue of exchanges. Given back unused, it lets the
    // exchanges behind it go on.
    class Turn {
    public:
        Turn() noexcept : link_(nullptr), ticket_(0) {}
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();

    private:
        friend class ModbusLink;
        Turn(ModbusLink* link, std::uint64_t ticket) : link_(link), ticket_(ticket) {}
        ModbusLink* link_;
        std::uint64_t ticket_;
    };

    // No I/O yet. Throws ModbusError when the settings cannot be used.
    ModbusLink(const SerialSettings& settings, int response_timeout_ms);
    ~ModbusLink();
    ModbusLink(const ModbusLink&) = delete;
    ModbusLink& operator=(const ModbusLink&) = delete;

    // Opens and configures the port; does nothing when it is open. Throws
    // ModbusError with the reason, which also goes to the diagnostics stream.
    void open();
    bool is_open() const;
    // Closed for good: nothing will be sent on this link again.
    bool is_closed() const;
    // A link to the same line made after this one was closed: an answer to
    // a request of this one's may still be on its way, and the new link
    // waits for it as this one would have; what this one learnt of the
    // device (its echo, no wire timing) holds for the new one. The same
    // device, by whatever name it was opened. Call before the new link's
    // first exchange; the settings may differ, the line does not.
    void take_over_line_from(const ModbusLink& previous);
    // Releases the port for good; ends an exchange in flight at once and
    // fails every exchange still waiting for its turn.
    void close();

    // Stops every read asked for so far, whether it waits for its turn or is
    // in flight: each fails at once as stopped. A request that went out may
    // still be answered; the next exchange waits for that answer as after
    // any failure. Writes, and reads asked for later, go on.
    void interrupt_reads();

    void set_response_timeout(int milliseconds);
    void set_retry_count(int count);
    int retry_count() const;

    // The next place in the queue of exchanges. The link must outlive it.
    // Never waits for an exchange in flight.
    Turn reserve_turn();
    // Waits until the turn is the one being served, so that a caller can
    // report its request in queue order before sending it. A closed link
    // serves the turns as promptly as they are given back (each exchange
    // then fails at once), and still in order, so that callers that report
    // what happened keep the operator's order in the log even then.
    void wait_for_turn(const Turn& turn);

    // Without a turn, each takes the next one when called. A read gives up
    // when the exchanges ahead of it keep the link for longer than the
    // response time-out from the call, with a reserved turn too: a poll is
    // never sent long after it was asked for. A write without a turn gives
    // up likewise.
    // Both refuse a slave, an address or a count that their request cannot
    // carry, before anything reaches the wire.
    std::vector<quint16> read_holding_registers(int start, int count, int slave);
    // With a reserved turn, which the caller keeps after the exchange, as
    // for a write.
    // `on_turn` is called when the turn has come, just before the request
    // goes out.
    // `on_held` is told, once, that the request is held back for at most so
    // long for an earlier request's answer that may still come.
    using Held = std::function<void(std::chrono::milliseconds)>;
    std::vector<quint16> read_holding_registers(int start, int count, int slave, Turn& turn,
                                                const std::function<void()>& on_turn = {},
                                                const Held& on_held = {});
    // When only a copy of the write came back, which the line's echo could
    // have been as well as the slave's reply, the register is read back in
    // the write's turn to settle it (Exchange::write): `on_read_back` is
    // told just before that read goes out. Returns, for a write confirmed
    // so, what the operator should also know of it (often nothing).
    std::optional<QString> write_register(int address, quint16 value, int slave);
    // With a reserved turn, which the caller keeps after the exchange: nothing
    // queued behind it goes on until the caller gives it back, so that the
    // caller can tell the outcome before the next one is told.
    std::optional<QString> write_register(int address, quint16 value, int slave, Turn& turn,
                                          const Held& on_held = {},
                                          const std::function<void()>& on_read_back = {});

    // Turns tracing of every frame on.
    static void set_debug(bool enabled);

private:
    // Waits for the turn, then locks the line for the exchange: the policy
    // it runs under.
    Exchange::Policy take_line(const std::uint8_t (&request)[6], Turn& turn,
                               const std::function<void()>& on_turn, const Held& on_held,
                               std::unique_lock<std::mutex>& lock);
    void wait_for_turn_or_give_up(Turn& turn, bool is_read);
    void release_turn(std::uint64_t ticket);

    // Taking a turn never waits for the exchange in flight, which holds
    // mutex_ throughout.
    TurnQueue turns_;

    mutable std::mutex mutex_;

    const SerialSettings settings_;
    std::unique_ptr<TtyPort> port_;
    // What the line has shown since the port was opened.
    LineState line_;
    std::atomic<bool> connected_{false};
    bool closed_for_good_ = false;
    // Set at any time; each exchange takes the time-out in force when it begins.
    std::atomic<int> requested_timeout_ms_{2000};
    std::atomic<int> retry_count_{0};
    std::atomic<bool> closing_{false};
};
