/*
 * Turns the text of the window's fields into a read request, a write request or a poll period, or
 * into a refusal holding a status and a log message. Each parser returns at the first check that
 * fails, so the order of the checks decides which fault is told when several fields are bad. Text
 * is parsed to IntegerText first and narrowed to int only after a range check.
 */
#include "request_input.h"

#include "essential_phrases.h"
#include "request_checks.h"

#include <QStringList>

#include <climits>
#include <optional>

namespace {

const QString read_error_status = QStringLiteral("Read error");
const QString write_error_status = QStringLiteral("Write error");
const QString input_error_status = QStringLiteral("Input error");

// The three helpers pair a status with its log prefix, so the two cannot disagree; the result
// converts to the refusal side of ParsedInput on return.
InputRefusal read_error(const QString& description) {
    return {read_error_status, QString(essential::read_error) + description};
}

InputRefusal write_error(const QString& description) {
    return {write_error_status, QString(essential::write_error) + description};
}

InputRefusal input_error(const QString& description) {
    return {input_error_status, QString(essential::input_error) + description};
}

QString not_decimal(const QString& field, const QString& text) {
    return QStringLiteral("%1 \"%2\" is not a decimal number").arg(field, input_for_log(text));
}

// A slave address that cannot even be handed on as an int is refused here,
// with the link's own wording; every int goes on to the link, which refuses
// the addresses no slave answers at.
QString slave_beyond_int(const IntegerText& slave) {
    // An empty string means no problem. 2147483648, one past INT_MAX, gets the wording, while -1
    // passes here.
    return slave.in_range(INT_MIN, INT_MAX) ? QString() : slave_address_problem(slave);
}

} // namespace

// All three fields must parse before any range is looked at, so a slave that is not a number is
// told ahead of a start or count out of range. A bad start is an input error; the other refusals
// are read errors.
ParsedInput<ReadRequest> parse_read_input(const QString& slave_text, const QString& start_text,
                                          const QString& count_text) {
    const auto start = IntegerText::parse_hex(start_text);
    if (!start)
        return input_error(
            QStringLiteral("Register Address must be a valid hexadecimal number (0-FFFF)"));
    const auto count = IntegerText::parse_decimal(count_text);
    if (!count)
        return read_error(not_decimal(QStringLiteral("Read Count"), count_text));
    const auto slave = IntegerText::parse_decimal(slave_text);
    if (!slave)
        return read_error(not_decimal(QStringLiteral("Slave Address"), slave_text));

    // Must come before the casts below: they dereference to_int64() without a test and narrow it
    // to int, relying on this check to have refused larger numbers.
    const QString range_problem = read_range_problem(*start, *count);
    if (!range_problem.isEmpty())
        return read_error(range_problem);
    ReadRequest request;
    request.start = int(*start->to_int64());
    request.count = int(*count->to_int64());
    // Checked last, so a range problem is told first when both are wrong.
    const QString slave_problem = slave_beyond_int(*slave);
    if (!slave_problem.isEmpty())
        return read_error(slave_problem);
    request.slave = int(*slave->to_int64());
    return request;
}

ParsedInput<WriteRequest> parse_write_input(const QString& value_text, const QString& register_text,
                                            const QString& count_text, const QString& slave_text) {
    const auto address = IntegerText::parse_hex(register_text);
    if (!address)
        return input_error(
            QStringLiteral("Write Register must be a valid hexadecimal number (0-FFFF)"));
    const QString register_problem = write_register_problem(*address);
    if (!register_problem.isEmpty())
        return input_error(register_problem);

    const auto count = IntegerText::parse_decimal(count_text);
    if (!count)
        return input_error(not_decimal(QStringLiteral("Write Count"), count_text));
    // The one refusal here with the write status: a count such as 2 is a readable number, but not
    // one this mode serves.
    if (!count->in_range(1, 1))
        return write_error(QStringLiteral("Only single register write is supported in this mode"));

    // Every piece of a list must be a number, though only the first is written.
    std::optional<IntegerText> value;
    // Splitting yields at least one piece, even from empty text, so the loop either returns or
    // leaves value set for the dereference below. "7,8" writes 7, and "7,x" is refused with a
    // message quoting only the x.
    for (const QString& piece : value_text.split(QLatin1Char(','))) {
        const auto parsed = IntegerText::parse_decimal(piece);
        if (!parsed)
            return input_error(not_decimal(QStringLiteral("Write Value"), piece));
        if (!value)
            value = parsed;
    }

    const auto slave = IntegerText::parse_decimal(slave_text);
    if (!slave)
        return input_error(not_decimal(QStringLiteral("Slave Address"), slave_text));
    const QString slave_problem = slave_beyond_int(*slave);
    if (!slave_problem.isEmpty())
        return input_error(slave_problem);

    WriteRequest request;
    request.slave = int(*slave->to_int64());
    request.address = int(*address->to_int64());
    // Stays an IntegerText, not narrowed like the slave and address, so a value too large for a
    // register still reaches the request.
    request.value = *value;
    return request;
}

// Text that is no number and a number out of range get separate messages; the second quotes the
// number as parsed, not the text as typed.
ParsedInput<int> parse_poll_interval(const QString& interval_text) {
    const auto interval = IntegerText::parse_decimal(interval_text);
    if (!interval)
        return input_error(
            QStringLiteral("Send Interval must be a decimal number of milliseconds (1-1000)"));
    // A timer period can be neither negative nor wider than an int.
    if (!interval->in_range(0, INT_MAX))
        return input_error(QStringLiteral("Send Interval %1 ms cannot be used as a poll period")
                               .arg(input_for_log(interval->to_string())));
    return int(*interval->to_int64());
}
