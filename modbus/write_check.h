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
    // The line has shown, this read with the ones before it, that it does
    // not echo: one read without an echo may be one whose echo the adapter
    // lost.
    bool echo_free = false;
    // Why no value came.
    std::optional<ModbusError> failure;
};

// What reading the register back settled of a write.
struct WriteSettled {
    // Why the write is not confirmed; none when it is.
    std::optional<ModbusError> failure;
    // For a confirmed write, what the operator should also know, e.g. "; it
    // reads back as 0".
    QString remark;
};

// Settles a write of `value` to `address` at `slave` that got only a copy of
// its request back, and nothing after it: its own copy (`own_copy`), which
// the line's echo could have been as well as the slave's reply, or one in so
// soon that it may have been an earlier write's second reply. Reading the
// register back tells: the slave's answer (its registers or an exception)
// without an echo, on a line that has shown so more than once, shows a line
// that does not echo, where the write's own copy was the reply; the value written confirms it; an
// echo with nothing after it shows that, most likely, nobody is at the address; otherwise the write
// is not confirmed, and may have taken effect.
WriteSettled settle_write(int address, quint16 value, int slave, bool own_copy,
                          const ReadBack& back);
