/*
 * Lays a block of registers out as text rows, padded for the log and compact for speech. Both
 * forms start at index row and step by items_per_column, so they name the same registers in the
 * same order.
 */
#include "register_table.h"

namespace {

constexpr int cell_width = 18; // "AAAAH: vvvvv" and six blanks

} // namespace

QString register_name(int address) {
    return QString::number(address, 16).rightJustified(4, QLatin1Char('0')).toUpper() +
           QLatin1Char('H');
}

QString format_register_row(int start, const quint16* values, int count, int row) {
    QString line;
    line.reserve(int(register_row_length(count, row)) + 6);
    for (int i = row; i < count; i += items_per_column) {
        if (!line.isEmpty())
            line += QLatin1String("      ");
        line += register_name(start + i);
        line += QLatin1String(": ");
        line += QString::number(values[i]).rightJustified(5, QLatin1Char(' '));
    }
    return line;
}

QString spoken_register_row(int start, const quint16* values, int count, int row) {
    QStringList cells;
    for (int i = row; i < count; i += items_per_column)
        cells << QStringLiteral("%1: %2").arg(register_name(start + i)).arg(values[i]);
    return cells.join(QStringLiteral(", "));
}

std::size_t register_row_length(int count, int row) {
    // The division rounds up to count a part-filled last column. With count 12, row 1 has (11 + 9)
    // / 10 = 2 cells and 2 * 18 - 6 = 30 characters; row 2 has one cell and 12.
    const int cells = row < count ? (count - row + items_per_column - 1) / items_per_column : 0;
    return cells ? std::size_t(cells * cell_width - 6) : 0;
}

QStringList format_register_table(int start, const std::vector<quint16>& values) {
    QStringList lines;
    const int count = int(values.size());
    for (int row = 0; row < register_table_rows(count); ++row)
        lines << format_register_row(start, values.data(), count, row);
    return lines;
}
