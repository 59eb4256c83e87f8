#pragma once

#include "integer_text.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

struct _modbus;

struct SerialSettings {
    QString port; // "COM1" ... "COM32", or a device path
    int baudrate = 19200;
    int bytesize = 8;  // 7 or 8
    char parity = 'N'; // 'N', 'E' or 'O'
    int stopbits = 2;  // 1 or 2
};

// A failure of the link itself: the port, the line, the frame, or a request
// that cannot be sent. Always carries a description an operator can act on.
class ModbusError : public std::runtime_error {
public:
    explicit ModbusError(const QString& description);
    QString description() const { return description_; }

private:
    QString description_;
};

// What a slave said: either the registers asked for, or an exception response
// with its description. Transport failures never come back as a response;
// they are thrown as ModbusError.
struct ModbusResponse {
    bool error = false;
    int exception_code = 0;
    QString description;
    std::vector<quint16> registers;

    bool is_error() const { return error; }
};

// A Modbus RTU master on one serial port, over libmodbus.
//
// Safe to use from several threads at once: every operation takes the one
// lock, so exchanges never overlap on the wire and no caller can see another
// caller's answer. A link that has been closed stays closed; a new link is
// made for the next connection, so a thread still holding this one can never
// reopen the port behind the operator's back.
//
// The retry count is the number of times a request that got no answer at
// all is sent again before the exchange fails. Exception responses, bad
// frames and open errors are never retried. A new link starts at 0, so a
// dead slave costs a single response time-out.
//
// After a time-out the link sends nothing for a quarter of the response
// time-out (0.5 s at 2 s), discarding whatever arrives: a late answer is then
// never taken for the answer to the next request. An answer later than that
// cannot be told from a real one; no RTU master can.
class ModbusLink {
public:
    // No I/O yet. Throws ModbusError when the settings cannot be used.
    ModbusLink(const SerialSettings& settings, int response_timeout_ms);
    ~ModbusLink();
    ModbusLink(const ModbusLink&) = delete;
    ModbusLink& operator=(const ModbusLink&) = delete;

    // Opens and configures the port. On failure returns false; the reason
    // goes to the diagnostics stream and to last_error().
    bool open();
    bool is_open() const;
    // Releases the port for good; waits for an exchange in flight to end and
    // stops any retries it had left.
    void close();

    void set_response_timeout(int milliseconds);
    void set_retry_count(int count);
    int retry_count() const;

    ModbusResponse read_holding_registers(int start, int count, int slave);
    // Refuses values, addresses and slaves that a function-6 request cannot
    // carry, before anything reaches the wire.
    ModbusResponse write_register(int address, qint64 value, int slave);

    QString device() const { return device_; }
    QString last_error() const;

    // Turns libmodbus's frame-level tracing on for links created afterwards.
    static void set_debug(bool enabled);

private:
    template <typename Exchange>
    ModbusResponse exchange(int slave, const char* what, Exchange&& call);
    void flush_input_locked(const char* why);
    std::chrono::milliseconds late_answer_window() const;
    void wait_out_late_answer_locked();
    QString describe_failure(int error_number, int slave, qint64 elapsed_ms) const;

    mutable std::mutex mutex_;
    _modbus* ctx_ = nullptr;
    QString device_;
    SerialSettings settings_;
    bool connected_ = false;
    bool closed_for_good_ = false;
    int response_timeout_ms_ = 2000;
    int retry_count_ = 0;
    QString last_error_;
    // What was wrong with a reply beyond what libmodbus itself checks.
    QString frame_problem_;
    std::chrono::steady_clock::time_point last_activity_{};
    // After a time-out, nothing is sent before this, so that a late answer
    // cannot be taken for the next one.
    std::chrono::steady_clock::time_point late_answer_until_{};
    std::atomic<bool> closing_{false};
};

// Why a request cannot go to this slave address, or an empty text when it can.
QString slave_address_problem(const IntegerText& slave);

// The meaning of a Modbus exception code, e.g. 2 -> "illegal data address".
QString modbus_exception_meaning(int code);
