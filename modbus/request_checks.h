#pragma once

#include "integer_text.h"

#include <QString>

// What a Modbus request can carry, checked in one place for the window that
// reads the operator's text and for the link that refuses to send anything
// else. Each returns why the request cannot be made, or an empty text.

// Slaves 1-247: 0 is the broadcast address, which no slave answers, and
// addresses above 247 are reserved.
QString slave_address_problem(const IntegerText& slave);

// A block of holding registers: 1-125 of them, all within 0-65535.
QString read_range_problem(const IntegerText& start, const IntegerText& count);

// The register of a single-register write.
QString write_register_problem(const IntegerText& address);

// A value for a single register: 0-65535, nothing truncated.
QString register_value_problem(const IntegerText& value);
