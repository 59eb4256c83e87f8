#pragma once

#include <QString>

#include <chrono>
#include <stdexcept>

// A failure of the link: a request it will not send, a port it cannot open,
// or an exchange that did not bring a valid answer. The kind is for callers
// that act on what went wrong; the description is for the operator, in the
// program's own words.
class ModbusError : public std::runtime_error {
public:
    enum class Kind {
        // Nothing was sent.
        bad_settings,  // serial settings, a time-out or a retry count that cannot be used
        bad_request,   // a slave, address, count or value that the request cannot carry
        not_open,      // the link was never opened, or has been closed
        queue_timeout, // earlier exchanges held the link for longer than the time-out
        line_busy,     // bytes kept arriving where the line should fall silent

        // The port could not be opened.
        port_missing,    // no such device
        port_permission, // the user may not open it
        port_in_use,     // another program holds it
        not_serial,      // a file, a directory or a device that is no terminal
        port_unusable,   // any other reason; the description says which

        // The exchange failed.
        closed,            // the link was closed while the exchange waited or ran
        stopped,           // the operator stopped it while it waited or ran
        port_lost,         // the device hung up or reported an error
        port_error,        // the port refused to send or to receive
        no_answer,         // nothing from this slave within the time-out
        late_answer,       // this slave answered after the time-out
        incomplete_answer, // an answer that stopped short or never ended
        bad_crc,
        other_slave,        // an answer from another slave address
        bytes_after_answer, // no silence after the answer: it was no frame
        malformed_answer,   // another function, or a byte count that does not fit
        not_echoed,         // a write answered with another register or value
        unconfirmed,        // a write's only reply could have been its echo, and reading
                            // its register back did not show the value
        no_slave,           // only the line's echo came back, of a write and of reading
                            // its register back
        exception,          // the slave answered with a Modbus exception
    };

    // What came back of a request that got no answer, where it tells what a
    // write did or whether a slave is there at all.
    enum class CameBack {
        unknown,
        // Only the line's echo of the request, and nothing after it.
        only_echo,
        // Only a copy of a write, which the line's echo could have been and
        // so could the slave's reply.
        copy_in_doubt,
        // Only a copy of a write, in sooner than a wire could carry it, set
        // aside as an earlier write's second reply; it may have been this
        // one's.
        copy_maybe_earlier,
    };

    ModbusError(Kind kind, const QString& description, int exception_code = 0);

    Kind kind() const { return kind_; }
    CameBack came_back() const { return came_back_; }
    ModbusError& set_came_back(CameBack came_back) {
        came_back_ = came_back;
        return *this;
    }
    // A write's failure whose description says that the write may have
    // taken effect.
    bool may_have_taken_effect() const { return may_have_taken_effect_; }
    ModbusError& set_may_have_taken_effect() {
        may_have_taken_effect_ = true;
        return *this;
    }
    QString description() const { return description_; }
    // The slave's exception code, for Kind::exception.
    int exception_code() const { return exception_code_; }

private:
    Kind kind_;
    QString description_;
    int exception_code_;
    CameBack came_back_ = CameBack::unknown;
    bool may_have_taken_effect_ = false;
};

// The kind's name, for diagnostics and test output, e.g. "bad_crc".
const char* kind_name(ModbusError::Kind kind);

// A time-out as set, e.g. "2" or "0.4".
QString seconds_text(int milliseconds);
// A measured time, e.g. "2.47".
QString measured_seconds(std::chrono::steady_clock::duration elapsed);
// What the log says of a request held back for at most `longest` for an
// earlier request's answer that may still come.
QString held_back_text(std::chrono::milliseconds longest);

// The meaning of a Modbus exception code, e.g. 2 -> "illegal data address".
QString modbus_exception_meaning(int code);
