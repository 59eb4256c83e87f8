/*
 * Decides what a write's missing confirmation comes to, from what the read-back showed. The cases
 * run from the strongest evidence to the weakest, and the first that fits returns: the value
 * matches, the slave answered on a line without echo, only an echo came, and last, nothing is
 * proven. A confirmed write leaves failure empty and may carry a remark.
 */
#include "write_check.h"

namespace {

QString register_text(int address) {
    // Four hex digits at least, padded with zeros: 26 gives 001AH.
    return QStringLiteral("%1H").arg(address, 4, 16, QLatin1Char('0')).toUpper();
}

} // namespace

WriteSettled settle_write(int address, quint16 value, int slave, bool own_copy,
                          const ReadBack& back) {
    using K = ModbusError::Kind;
    WriteSettled settled;
    // Without an echo before the slave's answer, the line has none: the
    // write's own copy was the slave's reply, whatever the register holds
    // now (a command register clears itself, a setpoint is clamped).
    const bool line_without_echo = own_copy && !back.echoed && back.echo_free;
    // The written value confirms the write even on a line that echoes; there the copy may have
    // been the echo, hence the remark.
    if (back.value && *back.value == value) {
        if (back.echoed && own_copy)
            settled.remark = QStringLiteral("; the slave's own reply to the write was not seen");
        return settled;
    }
    // A different value still confirms here, because the copy was the slave's reply: writing 1 to
    // a register that clears itself gives "; it reads back as 0". On a line that may echo, the
    // same value falls through to unconfirmed.
    if (back.value && line_without_echo) {
        settled.remark = QStringLiteral("; it reads back as %1").arg(*back.value);
        return settled;
    }
    // An exception is an answer as well, so it proves the slave is there just as a value does.
    if (back.failure && back.failure->kind() == K::exception && line_without_echo) {
        settled.remark = QStringLiteral("; the slave refused to read it back (%1)")
                             .arg(back.failure->description());
        return settled;
    }
    // Returns before the mark set at the end, so this failure is not flagged as one that may have
    // taken effect.
    if (back.failure && back.failure->came_back() == ModbusError::CameBack::only_echo) {
        settled.failure = ModbusError(
            K::no_slave, QStringLiteral("no response from slave %1: only the line's echo came "
                                        "back, of the write and of reading register %2 back; "
                                        "most likely nobody answers at that address, and the "
                                        "write was not applied (a slave that restarts on this "
                                        "write would look the same)")
                             .arg(slave)
                             .arg(register_text(address)));
        return settled;
    }
    const QString unproven =
        QStringLiteral("slave %1 did not confirm the write: only a copy of the request came "
                       "back, which may have been the line's echo")
            .arg(slave);
    if (back.value)
        settled.failure = ModbusError(
            K::unconfirmed, QStringLiteral("%1, and register %2 reads back as %3, not %4; the "
                                           "write may have taken effect")
                                .arg(unproven, register_text(address))
                                .arg(*back.value)
                                .arg(value));
    else
        settled.failure = ModbusError(
            K::unconfirmed, QStringLiteral("%1, and reading register %2 back failed (%3); the "
                                           "write may have taken effect")
                                .arg(unproven, register_text(address),
                                     back.failure ? back.failure->description() : QString()));
    // Both branches above have set failure, so it can be dereferenced here.
    settled.failure->set_may_have_taken_effect();
    return settled;
}
