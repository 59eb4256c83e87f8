#include "register_table.h"

QStringList format_register_table(int start, const std::vector<quint16>& values) {
    QString rows[items_per_column];
    const int count = int(values.size());
    for (int i = 0; i < count; ++i) {
        rows[i % items_per_column] +=
            QStringLiteral("%1H: %2      ")
                .arg(QString::number(start + i, 16).rightJustified(4, QLatin1Char('0')).toUpper())
                .arg(values[std::size_t(i)], 5);
    }
    QStringList lines;
    for (QString& row : rows) {
        int end = row.size();
        while (end > 0 && row.at(end - 1) == QLatin1Char(' '))
            --end;
        if (end > 0)
            lines << row.left(end);
    }
    return lines;
}
