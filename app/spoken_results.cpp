/*
 * Words the outcomes for a screen reader, keeping the last block told in said_ so that polling
 * speaks only of changes. An explicit read is told in full and becomes the new basis; forget()
 * drops it, so the next read is told in full even while polling.
 */
#include "spoken_results.h"

#include "register_table.h"

#include <QStringList>

namespace {

QString register_and_value(int address, quint16 value) {
    return QStringLiteral("%1 %2").arg(register_name(address)).arg(value);
}

// At most most_named of them by name, then how many more there are.
QString named(const QStringList& items) {
    QStringList said = items.mid(0, SpokenResults::most_named);
    if (items.size() > SpokenResults::most_named)
        said << QStringLiteral("and %1 more").arg(items.size() - SpokenResults::most_named);
    return said.join(QStringLiteral(", "));
}

// A long cause is cut at a word, so that no word is said half.
constexpr int longest_cause = 160;

} // namespace

std::optional<QString> SpokenResults::read(int start, const std::vector<quint16>& values,
                                           bool polling, Clock::time_point now) {
    // A different start or length has no values to compare with, so it is told in full. The equal
    // sizes also keep the index into the old values in bounds.
    const bool same_block = said_ && said_->start == start && said_->values.size() == values.size();
    if (polling && same_block) {
        // Leaves said_ untouched, so later values are compared with those last told, not last
        // read: a register going 5, 6, 5 within the gap is never mentioned.
        if (now - said_->at < polling_gap)
            return std::nullopt;
        QStringList changed;
        for (std::size_t i = 0; i < values.size(); ++i)
            if (values[i] != said_->values[i])
                changed << register_and_value(start + int(i), values[i]);
        if (changed.isEmpty())
            return std::nullopt;
        said_ = Said{start, values, now};
        return QStringLiteral("Changed: ") + named(changed);
    }
    QStringList all;
    for (std::size_t i = 0; i < values.size(); ++i)
        all << register_and_value(start + int(i), values[i]);
    said_ = Said{start, values, now};
    return QStringLiteral("Read successful: ") + named(all);
}

void SpokenResults::forget() {
    said_.reset();
}

QString SpokenResults::failure(const QString& outcome, const QString& cause) {
    QString first = cause;
    const int clause_end = first.indexOf(QLatin1String("; "));
    if (clause_end >= 0)
        first.truncate(clause_end);
    // An aside cut open by that is left out whole.
    const int aside = first.lastIndexOf(QLatin1String(" ("));
    // "Port busy (in use; retry)" is cut above to "Port busy (in use" and here to "Port busy".
    if (aside >= 0 && first.indexOf(QLatin1Char(')'), aside) < 0)
        first.truncate(aside);
    if (first.size() > longest_cause) {
        // A blank at index 160 still counts, keeping 160 characters; without a usable blank the
        // cut falls inside the word.
        const int word_end = first.lastIndexOf(QLatin1Char(' '), longest_cause);
        first.truncate(word_end > 0 ? word_end : longest_cause);
        first += QStringLiteral(" …");
    }
    return first.isEmpty() ? outcome : outcome + QStringLiteral(": ") + first;
}

QString SpokenResults::written(int address, const QString& value) {
    return QStringLiteral("Wrote %1 to register %2").arg(value, register_name(address));
}

QString SpokenResults::polling_started(int interval_ms) {
    return QStringLiteral("Polling started, every %1 ms").arg(interval_ms);
}

QString SpokenResults::polling_stopped() {
    return QStringLiteral("Polling stopped");
}
