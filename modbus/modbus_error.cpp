/*
 * Carries the link's failures as exceptions and turns their parts into text: a fixed name for each
 * kind for diagnostics, and wording for times and slave exception codes for the operator. The
 * functions share no state and work from their arguments alone, so they can be called from several
 * threads and in no particular order.
 */
#include "modbus_error.h"

// The text is held twice: as a std::string, so that what() works for code that knows only
// std::exception, and as the QString that description() returns.
ModbusError::ModbusError(Kind kind, const QString& description, int exception_code)
    : std::runtime_error(description.toStdString()), kind_(kind), description_(description),
      exception_code_(exception_code) {}

const char* kind_name(ModbusError::Kind kind) {
    using K = ModbusError::Kind;
    // Without a default label, compilers can warn when a new kind has no name here; the return
    // after the switch catches values outside the enum.
    switch (kind) {
    case K::bad_settings:
        return "bad_settings";
    case K::bad_request:
        return "bad_request";
    case K::not_open:
        return "not_open";
    case K::queue_timeout:
        return "queue_timeout";
    case K::line_busy:
        return "line_busy";
    case K::port_missing:
        return "port_missing";
    case K::port_permission:
        return "port_permission";
    case K::port_in_use:
        return "port_in_use";
    case K::not_serial:
        return "not_serial";
    case K::port_unusable:
        return "port_unusable";
    case K::closed:
        return "closed";
    case ModbusError::Kind::stopped:
        return "stopped";
    case K::port_lost:
        return "port_lost";
    case K::port_error:
        return "port_error";
    case K::no_answer:
        return "no_answer";
    case K::late_answer:
        return "late_answer";
    case K::incomplete_answer:
        return "incomplete_answer";
    case K::bad_crc:
        return "bad_crc";
    case K::other_slave:
        return "other_slave";
    case K::bytes_after_answer:
        return "bytes_after_answer";
    case K::malformed_answer:
        return "malformed_answer";
    case K::not_echoed:
        return "not_echoed";
    case K::unconfirmed:
        return "unconfirmed";
    case K::no_slave:
        return "no_slave";
    case K::exception:
        return "exception";
    }
    return "unknown";
}

// One decimal is kept even for whole seconds: 1500 ms gives "1.5" and 2000 ms gives "2.0".
QString held_back_text(std::chrono::milliseconds longest) {
    return QStringLiteral("Waiting up to %1 s for a late answer to the previous request before "
                          "sending")
        .arg(QString::number(double(longest.count()) / 1000.0, 'f', 1));
}

// Dividing by 1000.0 rather than 1000 keeps the fraction: 400 gives "0.4", not "0".
QString seconds_text(int milliseconds) {
    return QString::number(milliseconds / 1000.0);
}

// The time is cut to whole milliseconds before it is rounded to two decimals: 2468.9 ms becomes
// 2468, then "2.47".
QString measured_seconds(std::chrono::steady_clock::duration elapsed) {
    return QString::number(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 1000.0, 'f', 2);
}

// Code 9 has no case, so it gets the default text, as do 0 and codes above 11.
QString modbus_exception_meaning(int code) {
    switch (code) {
    case 1:
        return QStringLiteral("illegal function");
    case 2:
        return QStringLiteral("illegal data address");
    case 3:
        return QStringLiteral("illegal data value");
    case 4:
        return QStringLiteral("slave device failure");
    case 5:
        return QStringLiteral("acknowledge");
    case 6:
        return QStringLiteral("slave device busy");
    case 7:
        return QStringLiteral("negative acknowledge");
    case 8:
        return QStringLiteral("memory parity error");
    case 10:
        return QStringLiteral("gateway path unavailable");
    case 11:
        return QStringLiteral("gateway target device failed to respond");
    default:
        return QStringLiteral("unknown exception");
    }
}
