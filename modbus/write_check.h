#pragma once

#include "modbus_error.h"

#include <QtGlobal>

#include <optional>

// What reading a written register back showed.
struct ReadBack {
    // The register's value, when the slave answered.
    std::optional<quint16> value;
    // The read's own echo came back.
    bool echoed = false;
    // Why no value came.
    std::optional<ModbusError> failure;
};

// Settles a write of `value` to `address` at `slave` that got only a copy of
// its request back, and nothing after it: its own copy (`own_copy`), which
// the line's echo could have been as well as the slave's reply, or one in so
// soon that it may have been an earlier write's second reply. Reading the
// register back tells: an answer without an echo shows a line that does not
// echo, where the write's own copy was the reply; an echo with nothing after
// it shows that nobody is at the address; otherwise only the value can
// confirm the write. Nothing when the write is confirmed; otherwise why it
// is not.
std::optional<ModbusError> settle_write(int address, quint16 value, int slave, bool own_copy,
                                        const ReadBack& back);
