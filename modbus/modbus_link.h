#pragma once

#include "integer_text.h"
#include "modbus_error.h"
#include "request_checks.h"
#include "serial_settings.h"
#include "turn_queue.h"

#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// A Modbus RTU master on one serial port, over libmodbus.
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
// RTU answers carry nothing that ties them to their request, so the line is
// kept clean between exchanges:
// - after a time-out the link listens on for as long again as the time-out,
//   and an answer that comes in that time is reported as late, never taken
//   for the answer to a later request;
// - an answer counts only if the line then stays silent for 3.5 characters;
// - after any failed exchange, and whenever bytes arrive that nobody asked
//   for, nothing is sent until the line has been silent for a while.
// Many RS-485 adapters hand the master its own request back before the
// answer. The link takes such an echo for what it is and waits on for the
// answer: a read's request can never pass for its answer, and a write's,
// which is byte for byte its reply, is an echo when it is back sooner than
// any slave could have answered, or once the line has been seen to echo.
// Each of these waits is bounded: a line that never falls silent is reported
// as busy, and a device that hangs up fails the exchange at once.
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
    // Releases the port for good; ends an exchange in flight at once and
    // fails every exchange still waiting for its turn.
    void close();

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

    // Without a turn, each takes the next one when called, and gives up when
    // the exchanges ahead of it keep the link for longer than the response
    // time-out: a caller on the GUI thread is then held for one exchange at
    // most, never for a whole queue of them.
    // Both refuse a slave, an address or a count that their request cannot
    // carry, before anything reaches the wire.
    std::vector<quint16> read_holding_registers(int start, int count, int slave,
                                                Turn turn = Turn());
    void write_register(int address, quint16 value, int slave);
    // With a reserved turn, which the caller keeps after the exchange: nothing
    // queued behind it goes on until the caller gives it back, so that the
    // caller can tell the outcome before the next one is told.
    void write_register(int address, quint16 value, int slave, Turn& turn);

    // Turns libmodbus's frame-level tracing on for links created afterwards.
    static void set_debug(bool enabled);

private:
    using Clock = std::chrono::steady_clock;
    enum class LineEvent { data, quiet, closed, lost };
    struct Frame {
        std::vector<std::uint8_t> bytes;
    };

    class Rtu;

    std::vector<quint16> exchange(const std::uint8_t (&request)[6], Turn& turn);
    std::vector<quint16> exchange_locked(const std::uint8_t (&request)[6]);
    void wait_for_turn_or_give_up(Turn& turn);
    Frame transact_locked(const std::uint8_t (&request)[6]);
    void release_turn(std::uint64_t ticket);

    LineEvent wait_line_locked(Clock::time_point until);
    int discard_input_locked();
    // after_answer: the silence that must follow an answer, whose absence
    // rejects that answer, rather than the silence before a request.
    int await_silence_locked(std::chrono::microseconds silence, bool after_answer = false);
    // How long bytes may keep arriving without a pause before the line counts
    // as busy: the time-out, and a whole frame at the line's speed beyond it,
    // for the longest frame may have begun just before the time-out.
    Clock::duration busy_limit_locked() const;
    void settle_after_failure_locked();
    enum class Arrival { complete, stopped, noise, echo };
    // The request as it went out, with its CRC.
    using Adu = std::array<std::uint8_t, 8>;
    Arrival await_answer_locked(const Adu& request, Clock::time_point sent,
                                Clock::time_point began);
    int take_input_locked();
    std::size_t echo_length_locked(const Adu& request, int full,
                                   Clock::duration copy_back_after) const;
    [[noreturn]] void fail_on_event_locked(LineEvent event);
    ModbusError rejected(ModbusError::Kind kind, int slave, const QString& why) const;
    ModbusError open_failure(ModbusError::Kind kind, const QString& shown, const QString& reason);

    // Taking a turn never waits for the exchange in flight, which holds
    // mutex_ throughout.
    TurnQueue turns_;

    mutable std::mutex mutex_;

    // libmodbus's context, which opens and sets up the port and sends
    // requests.
    std::unique_ptr<Rtu> rtu_;
    int fd_ = -1;
    int lock_fd_ = -1;
    int wake_fd_ = -1;
    // What came back since the request, as the link takes it in.
    std::vector<std::uint8_t> received_;
    QString device_;
    SerialSettings settings_;
    std::atomic<bool> connected_{false};
    bool closed_for_good_ = false;
    // Set at any time; each exchange takes the time-out in force when it begins.
    std::atomic<int> requested_timeout_ms_{2000};
    int response_timeout_ms_ = 2000;
    std::atomic<int> retry_count_{0};
    // When a byte last crossed the line, either way.
    Clock::time_point last_activity_{};
    // Set after a failed exchange or stray bytes: the next request waits for
    // a longer silence.
    bool line_dirty_ = false;
    // The exchange in progress: its slave, and whether its request went out.
    int slave_ = 0;
    bool sent_ = false;
    int glitch_bytes_ = 0;
    // Whether the request came back before the answer in this exchange, and
    // whether a read's echo followed by its answer has shown that the line
    // echoes.
    bool echoed_ = false;
    bool line_echoes_ = false;
    // Whether the request's echo has come back in this attempt.
    bool echo_taken_ = false;
    // Whether a write's copy was taken for its echo on a line not yet known
    // to echo: alone, it was judged by when it came, and a slave slow to
    // answer on a line without wire timing sends its reply back just as soon.
    bool write_echo_unproven_ = false;
    // Whether a write's copy has come back sooner than any reply could, which
    // only an echo does, but which a late or repeated reply can pass for.
    bool writes_echoed_ = false;
    // Whether an answer has come back sooner than any wire could carry the
    // request and the answer: a software slave on a virtual null-modem,
    // where nothing echoes.
    bool line_untimed_ = false;
    std::atomic<bool> closing_{false};
};

// The meaning of a Modbus exception code, e.g. 2 -> "illegal data address".
QString modbus_exception_meaning(int code);
