#include "write_check.h"

namespace {

QString register_text(int address) {
    return QStringLiteral("%1H").arg(address, 4, 16, QLatin1Char('0')).toUpper();
}

} // namespace

std::optional<ModbusError> settle_write(int address, quint16 value, int slave, bool own_copy,
                                        const ReadBack& back) {
    using K = ModbusError::Kind;
    if (back.value && (*back.value == value || (own_copy && !back.echoed)))
        return std::nullopt;
    if (back.failure && back.failure->came_back() == ModbusError::CameBack::only_echo)
        return ModbusError(K::no_slave,
                           QStringLiteral("no response from slave %1: only the line's echo came "
                                          "back, of the write and of reading register %2 back; "
                                          "nobody answers at that address, and the write was "
                                          "not applied")
                               .arg(slave)
                               .arg(register_text(address)));
    const QString unproven =
        QStringLiteral("slave %1 did not confirm the write: only a copy of the request came "
                       "back, which may have been the line's echo")
            .arg(slave);
    if (back.value)
        return ModbusError(K::unconfirmed,
                           QStringLiteral("%1, and register %2 reads back as %3, not %4; the "
                                          "write may have taken effect")
                               .arg(unproven, register_text(address))
                               .arg(*back.value)
                               .arg(value));
    return ModbusError(K::unconfirmed,
                       QStringLiteral("%1, and reading register %2 back failed (%3); the write "
                                      "may have taken effect")
                           .arg(unproven, register_text(address),
                                back.failure ? back.failure->description() : QString()));
}
