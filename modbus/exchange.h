#pragma once

#include "line_judge.h"
#include "modbus_error.h"
#include "serial_port.h"
#include "serial_settings.h"

#include <QString>
#include <QtGlobal>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// One exchange on a line: the judge's decisions carried out on a port, and
// the answer checked against what was asked. Every failure is thrown as a
// ModbusError with its kind and the operator's text.
class Exchange {
public:
    struct Policy {
        std::chrono::milliseconds timeout{2000};
        // How many times a request that got no answer at all is sent again.
        int retries = 0;
        // Log every frame sent and received.
        bool trace = false;
        // Asked when the port reports an interrupt: true ends the exchange
        // as stopped.
        std::function<bool()> stopped;
        // Told once, before the request first goes out, when it is held
        // back for at most this long for an earlier request's answer that
        // may still come.
        std::function<void(std::chrono::milliseconds)> held;
        // Told when the exchange may keep the line this much longer than one
        // time-out: once when a write whose only reply is a copy in doubt
        // listens on for what follows, once more as it then reads the
        // register back.
        std::function<void(std::chrono::milliseconds)> longer;
    };

    // `device` names the port in the texts.
    Exchange(SerialPort& port, LineState& line, const SerialSettings& settings,
             const QString& device);

    // The registers a read brought, or none for a write. A write's failure
    // after it went out says that it may have taken effect, unless the slave
    // refused it with an exception.
    std::vector<quint16> run(const std::uint8_t (&request)[6], const Policy& policy);

    // A write of one register (function 6). When only a copy of it came
    // back, which the line's echo could have been as well as the slave's
    // reply, the register is read back, in the same turn, to settle what
    // the write did; `reading_back` is told just before that read goes out.
    // Returns, for a write confirmed by reading it back, what the operator
    // should also know of it (often nothing); nothing when it was confirmed
    // by its reply alone. Throws why it was not confirmed.
    std::optional<QString> write(const std::uint8_t (&request)[6], const Policy& policy,
                                 const std::function<void()>& reading_back = {});

private:
    std::vector<quint16> run_unwrapped(const std::uint8_t (&request)[6], const Policy& policy);
    std::vector<std::uint8_t> transact(LineJudge& judge, const LineJudge::Adu& adu,
                                       const Policy& policy);
    std::vector<quint16> check(const std::uint8_t (&request)[6],
                               const std::vector<std::uint8_t>& reply, LineJudge& judge);
    [[noreturn]] void fail_on_event(SerialPort::Event event, LineJudge& judge);
    // An interrupt that stops this exchange ends it, once an answer on its
    // way has had its time; any other is passed over.
    void check_interrupt(const Policy& policy, LineJudge& judge, int slave);
    [[noreturn]] void stop(LineJudge& judge, int slave);

    SerialPort& port_;
    LineState& line_;
    const SerialSettings settings_;
    const QString device_;
    int sends_ = 0;
    // Asked to stop: ends then.
    std::optional<SerialPort::Time> stop_at_;
    // The last run's request came back echoed, whether it ended well or not.
    bool echoed_ = false;
};
