#pragma once

#include <QStringList>

#include <vector>

// The result of a read laid out in columns of ten: register i stands in row
// i mod 10 and column i div 10. Each cell is "AAAAH: vvvvv" followed by six
// blanks; trailing blanks are dropped and empty rows are left out.
QStringList format_register_table(int start, const std::vector<quint16>& values);

constexpr int items_per_column = 10;
