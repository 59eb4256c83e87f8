#pragma once

#include "integer_text.h"

#include <QString>

#include <variant>

// The operator's text made into requests, apart from any widget or link, so
// that every refusal of a field is decided, and worded, in one place. The
// checks run in a fixed order and the first that fails is the one reported.

// What the window reports instead of sending: its status line and its log message.
struct InputRefusal {
    QString status;
    QString message;
};

// A read of holding registers (function 3). The slave is any int: whether
// one can answer at that address is the link's to say, after the log has
// shown the request that would have gone out.
struct ReadRequest {
    int slave = 0;
    int start = 0;
    int count = 0;
};

// A write of one holding register (function 6). The value is kept as typed,
// however large: the write worker shows it and the link refuses what a
// register cannot hold. The slave is any int, as for a read.
struct WriteRequest {
    int slave = 0;
    int address = 0;
    IntegerText value;
};

template <typename Request> using ParsedInput = std::variant<Request, InputRefusal>;

// Slave Address, Read Register Address (Hex) and Read Count, as Read and
// each poll use them.
ParsedInput<ReadRequest> parse_read_input(const QString& slave_text, const QString& start_text,
                                          const QString& count_text);

// Write Value (the first of a comma-separated list), Write Register Address
// (Hex), Write Count and Slave Address, as Write uses them.
ParsedInput<WriteRequest> parse_write_input(const QString& value_text, const QString& register_text,
                                            const QString& count_text, const QString& slave_text);

// Send Interval (ms), as the poll period Start uses.
ParsedInput<int> parse_poll_interval(const QString& interval_text);
