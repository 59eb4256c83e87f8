/*
 * Range checks for the numbers of a Modbus request, each tested on the parsed integer before
 * anything narrows it. They share only the limits below and keep no state, so they can run in any
 * order.
 */
#include "request_checks.h"

namespace {

// Also the largest 16-bit value, so the value check uses it too.
constexpr qint64 last_register = 65535;
// As many registers as one answer frame can carry.
constexpr qint64 most_registers_read = 125;

} // namespace

QString slave_address_problem(const IntegerText& slave) {
    if (slave.in_range(1, 247))
        return {};
    // Zero is refused like the rest, but with its own reason.
    if (slave.in_range(0, 0))
        return QStringLiteral("slave address 0 is the broadcast address, which no slave answers; "
                              "use 1-247");
    return QStringLiteral("slave address %1 is out of range (1-247)")
        .arg(input_for_log(slave.to_string()));
}

QString read_range_problem(const IntegerText& start, const IntegerText& count) {
    if (!start.in_range(0, last_register))
        return QStringLiteral("Start address %1 is out of range (0-65535)")
            .arg(input_for_log(start.to_string()));
    if (!count.in_range(1, most_registers_read))
        return QStringLiteral("Read count %1 is out of range (1-125)")
            .arg(input_for_log(count.to_string()));
    // Both dereferences rely on the range checks above having passed. Start 65500 with count 36
    // ends at 65535 and passes; count 37 gives 65536 and is refused.
    const qint64 end = *start.to_int64() + *count.to_int64() - 1;
    if (end > last_register)
        return QStringLiteral("End address %1 exceeds maximum (65535)").arg(end);
    return {};
}

QString write_register_problem(const IntegerText& address) {
    if (address.in_range(0, last_register))
        return {};
    return QStringLiteral("Write Register %1 is out of range (0-65535)")
        .arg(input_for_log(address.to_string()));
}

QString register_value_problem(const IntegerText& value) {
    if (value.in_range(0, last_register))
        return {};
    return QStringLiteral("value %1 does not fit in a register (0-65535)")
        .arg(input_for_log(value.to_string()));
}
