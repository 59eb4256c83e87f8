#pragma once

#include <QString>

#include <vector>

// The RTU request frames as the log shows them. They are built here, apart
// from the link that sends the real frame, so that the log says exactly what
// a request of these values looks like on the wire.

// CRC-16/MODBUS of the given bytes, bit by bit; returns {low byte, high byte}.
std::vector<int> calculate_crc16(const std::vector<int>& data);

// Function 3: slave, 3, start high, start low, count high, count low, CRC low, CRC high.
std::vector<int> build_read_request(int slave, int start, int count);

// Function 6: slave, 6, address high, address low, value high, value low, CRC.
// Only the low 16 bits of the value take part, as the two value bytes can hold no more.
std::vector<int> build_write_request(int slave, int address, qint64 value);

// Lower-case hexadecimal, at least two digits each, separated by single blanks.
QString format_frame(const std::vector<int>& frame);
