#pragma once

#include <QStringList>

#include <cstddef>
#include <vector>

// The result of a read laid out in columns of ten: register i stands in row
// i mod 10 and column i div 10. Each cell is "AAAAH: vvvvv" followed by six
// blanks; trailing blanks are dropped and empty rows are left out.
QStringList format_register_table(int start, const std::vector<quint16>& values);

// A register's address as the table and the outcomes name it: "0005H".
QString register_name(int address);

// One row of that table, for a block of count values read from start.
QString format_register_row(int start, const quint16* values, int count, int row);

// The same row for a listener: "0000H: 7, 000AH: 17", without the padding.
QString spoken_register_row(int start, const quint16* values, int count, int row);

// The number of rows the table of count values has.
inline int register_table_rows(int count) {
    return count < 10 ? count : 10;
}

// The length of a row, without formatting it.
std::size_t register_row_length(int count, int row);

constexpr int items_per_column = 10;
