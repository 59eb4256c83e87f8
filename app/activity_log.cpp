/*
 * Packs log entries into compact records inside large byte blocks and turns them back into text on
 * request. Each append asks room_for() for space, writes its record there and hands the end
 * pointer to commit(), which alone advances the totals. The state of the open segment (its
 * literals, table slots and record count) serves the writer only; a reader calls locate(), which
 * rebuilds the same state by walking the segment from its start. Writer and reader must therefore
 * number texts and slots in the same order. One table record stands for several entries, one per
 * row, so record counts and entry counts differ.
 */
#include "activity_log.h"

#include "register_table.h"

#include <QHash>
#include <QVarLengthArray>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace {

// A record starts with one byte: its type in the low two bits, then flags.
//
//   new text     [seconds since the last timestamp] length, UTF-8 bytes
//   known text   [seconds since the last timestamp] [which, past the sixth]
//   whole table  start, count, the values (two bytes each, low byte first)
//   table change number of changes, then for each: registers skipped since
//                the last change, the value's difference from the last table's
//
// Numbers are LEB128 varints; signed ones are zigzag-coded first, so that a
// small difference either way takes one byte.
constexpr unsigned type_mask = 0x03;
constexpr unsigned new_text = 0;
constexpr unsigned known_text = 1;
constexpr unsigned whole_table = 2;
constexpr unsigned table_change = 3;

constexpr unsigned data_flag = 0x04;
constexpr unsigned essential_flag = 0x08;
constexpr unsigned stamped_flag = 0x10;
// A known text names which of the segment's new texts it repeats here, up to
// the sixth; from the seventh on, in a varint after the timestamp.
constexpr int which_shift = 5;
// The three top bits hold an index from 0 to 6 directly. The value 7 says that a varint follows
// with the index less 7, so index 9 is stored as 7 and then 2.
constexpr unsigned which_follows = 7;

// In a table record, bits 2 to 4 hold the slot number, the same bits that are flags in a text
// record. The type must be tested before any flag is.
constexpr int slot_shift = 2;
constexpr unsigned slot_mask = 0x07;

// A 64-bit number takes up to ten groups of seven bits, since nine groups hold only 63.
constexpr std::size_t max_varint = 10;

// Writes the low seven bits first, with the high bit set on every byte but the last: 300 becomes
// AC 02. Returns the place after the last byte.
char* put_varint(char* at, std::uint64_t value) {
    while (value >= 0x80) {
        *at++ = char(value | 0x80);
        value >>= 7;
    }
    *at++ = char(value);
    return at;
}

// Moves the caller's pointer past the number. It must stand on the first byte of a varint, as the
// end is known only from a byte whose high bit is clear.
std::uint64_t get_varint(const char*& at) {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = std::uint8_t(*at++);
        value |= std::uint64_t(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            return value;
    }
}

std::size_t varint_size(std::uint64_t value) {
    std::size_t size = 1;
    for (; value >= 0x80; value >>= 7)
        ++size;
    return size;
}

// Maps 0, -1, 1, -2 to 0, 1, 2, 3. The right shift gives all ones for a negative number, which
// flips the bits of the doubled value.
std::uint64_t zigzag(std::int64_t value) {
    return (std::uint64_t(value) << 1) ^ std::uint64_t(value >> 63);
}

// The low bit holds the sign: 3 gives 1 ^ -1, which is -2.
std::int64_t unzigzag(std::uint64_t value) {
    return std::int64_t(value >> 1) ^ -std::int64_t(value & 1);
}

// A register's change as told: the difference, taken modulo 2^16 so that a
// counter wrapping from 65535 to 0 counts as one step.
std::uint64_t value_change(quint16 from, quint16 to) {
    // From 65535 to 0 the 16-bit difference is 1, told as 2; from 0 to 65535 it is -1, told as 1.
    // The result never exceeds 65535, so it takes at most three bytes.
    return zigzag(std::int16_t(std::uint16_t(to - from)));
}

// The timestamp the window puts before a message, "[yyyy-MM-dd HH:mm:ss] ",
// kept as seconds from 1970-01-01 on the proleptic Gregorian calendar of the
// wall clock, without a time zone: only its text matters, and that comes
// back from the number digit for digit, across midnight, month and year ends
// and leap days alike.
constexpr char stamp_pattern[] = "[0000-00-00 00:00:00] ";
constexpr std::size_t stamp_length = sizeof stamp_pattern - 1;
constexpr std::int64_t day_seconds = 86400;

bool leap_year(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The month must be from 1 to 12, because it indexes the array.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a date, and the date of a day (H. Hinnant's
// algorithms, with eras of 400 years).
std::int64_t days_from_civil(int year, int month, int day) {
    // Years are counted from March, so that a leap day comes last and shifts no later month.
    // January and February belong to the year before.
    year -= month <= 2;
    // Division truncates toward zero, so negative years are moved down first: year -1 gives -400 /
    // 400, era -1.
    const int era = (year >= 0 ? year : year - 399) / 400;
    const int year_of_era = year - era * 400;
    // Day 0 is 1 March. For 1970-01-01 the year is 1969, the day of the year 306 and the day of
    // the era 135080; with era 4 that makes 584388 + 135080 - 719468 = 0.
    const int day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return std::int64_t(era) * 146097 + day_of_era - 719468;
}

void civil_from_days(std::int64_t days, int& year, int& month, int& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int day_of_era = int(days - era * 146097);
    // Takes the leap days out before dividing by 365. The era's last day, 146096, gives (146096 -
    // 100 + 4 - 1) / 365 = 399, not 400.
    const int year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int shifted_month = (5 * day_of_year + 2) / 153;
    day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    // Months 1 and 2 close a year that began in March, so the calendar year is one more.
    year = int(year_of_era + era * 400) + (month <= 2);
}

// The seconds of the timestamp that starts a text, if it starts with one
// that a number gives back exactly: a real date and time of day.
bool read_stamp(const char* text, std::size_t length, std::int64_t& seconds) {
    if (length < stamp_length)
        return false;
    int digits[14];
    int n = 0;
    for (std::size_t i = 0; i < stamp_length; ++i) {
        // A zero in the pattern stands for any digit; every other character must match exactly.
        // The 14 digits are gathered without their separators, which is why the fields below start
        // at 0, 4, 6, 8, 10 and 12.
        if (stamp_pattern[i] != '0') {
            if (text[i] != stamp_pattern[i])
                return false;
        } else if (text[i] >= '0' && text[i] <= '9') {
            digits[n++] = text[i] - '0';
        } else {
            return false;
        }
    }
    const auto field = [&digits](int at, int width) {
        int value = 0;
        for (int i = at; i < at + width; ++i)
            value = value * 10 + digits[i];
        return value;
    };
    const int year = field(0, 4), month = field(4, 2), day = field(6, 2);
    const int hour = field(8, 2), minute = field(10, 2), second = field(12, 2);
    // A date such as 2023-02-30 would come back from its number as 2023-03-02, so it is refused
    // and the caller keeps the text whole. The month is tested before days_in_month() uses it.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    seconds = days_from_civil(year, month, day) * day_seconds + hour * 3600 + minute * 60 + second;
    return true;
}

// Fills exactly stamp_length characters at out and adds no terminating zero.
void write_stamp(std::int64_t seconds, char* out) {
    std::int64_t days = seconds / day_seconds;
    int of_day = int(seconds % day_seconds);
    // Division rounds toward zero, so a time before 1970 leaves a negative remainder. For -1 this
    // gives day -1 and second 86399, that is 1969-12-31 23:59:59.
    if (of_day < 0) {
        of_day += int(day_seconds);
        --days;
    }
    int year, month, day;
    civil_from_days(days, year, month, day);
    const int fields[] = {year, month, day, of_day / 3600, of_day / 60 % 60, of_day % 60};
    const int widths[] = {4, 2, 2, 2, 2, 2};
    std::memcpy(out, stamp_pattern, stamp_length);
    int field = 0;
    for (std::size_t i = 0; i < stamp_length && field < 6;) {
        if (stamp_pattern[i] != '0') {
            ++i;
            continue;
        }
        int value = fields[field];
        // Digits are written from the right over the pattern's zeros, so a month of 7 comes out as
        // 07.
        for (int k = widths[field] - 1; k >= 0; --k, value /= 10)
            out[i + std::size_t(k)] = char('0' + value % 10);
        i += std::size_t(widths[field++]);
    }
}

// The record after this one; reading it needs nothing from the records before.
const char* skip_record(const char* at) {
    const unsigned head = std::uint8_t(*at++);
    switch (head & type_mask) {
    case new_text: {
        if (head & stamped_flag)
            get_varint(at);
        const std::uint64_t length = get_varint(at);
        return at + length;
    }
    case known_text:
        if (head & stamped_flag)
            get_varint(at);
        if (head >> which_shift == which_follows)
            get_varint(at);
        return at;
    case whole_table: {
        get_varint(at);
        const std::uint64_t count = get_varint(at);
        return at + 2 * count;
    }
    // Two type bits leave only a table change here: a count, then two varints for each change.
    default:
        for (std::uint64_t n = get_varint(at); n > 0; --n) {
            get_varint(at);
            get_varint(at);
        }
        return at;
    }
}

} // namespace

// Returns where the next record goes, with at least bound bytes free, and opens a new block or
// segment when needed. Nothing is taken until commit(). Call it before consulting literals_ or
// slots_: opening a segment empties both, and a match found earlier would refer to a record
// outside the new segment.
char* ActivityLog::room_for(std::size_t bound) {
    const bool fits = !blocks_.empty() && used_in_last_block_ + bound <= last_block_capacity_;
    if (fits && segment_length_ < segment_records && !segments_.empty())
        return blocks_.back().get() + used_in_last_block_;
    if (!fits) {
        // A text too long for an ordinary block gets a block of its own size.
        last_block_capacity_ = std::max(block_size, bound);
        blocks_.emplace_back(new char[last_block_capacity_]);
        used_in_last_block_ = 0;
    }
    // A segment never spans two blocks, and starts afresh: its tables and
    // texts are told in full the first time they appear in it.
    segments_.push_back({size_, essential_count_, last_time_, std::uint32_t(blocks_.size() - 1),
                         std::uint32_t(used_in_last_block_)});
    // A full segment may be followed by another in the same block; only these counters and the
    // slots start again.
    segment_length_ = 0;
    literal_count_ = 0;
    for (Slot& slot : slots_)
        slot.live = false;
    return blocks_.back().get() + used_in_last_block_;
}

// Takes the record just written at the place room_for() gave. The segment grows by one record
// however many entries it holds, as segment_records limits the records a reader walks through.
void ActivityLog::commit(const char* end, std::size_t entries, std::size_t essentials,
                         std::size_t width) {
    used_in_last_block_ = std::size_t(end - blocks_.back().get());
    ++segment_length_;
    size_ += entries;
    essential_count_ += essentials;
    widest_ = std::max(widest_, width);
    if (essentials)
        widest_essential_ = std::max(widest_essential_, width);
}

void ActivityLog::append_message(const QDateTime& time, const QString& message, bool essential) {
    QByteArray utf8 = message.toUtf8();
    // Leaves room for the timestamp, so that the text put together again stays within max_length.
    if (std::size_t(utf8.size()) > max_length - stamp_length)
        utf8.truncate(int(max_length - stamp_length));
    const QDate date = time.date();
    const std::int64_t seconds =
        days_from_civil(date.year(), date.month(), date.day()) * day_seconds +
        time.time().msecsSinceStartOfDay() / 1000;
    append_text(false, essential, true, seconds, utf8.constData(), std::size_t(utf8.size()));
}

void ActivityLog::append(Kind kind, const QString& text, bool essential) {
    QByteArray utf8 = text.toUtf8();
    // Far beyond anything a field can hold; kept only so that the length fits.
    if (std::size_t(utf8.size()) > max_length)
        utf8.truncate(int(max_length));
    std::int64_t time = 0;
    // A timestamp at the front is taken off and kept as a number, so that the same message at
    // another time still matches a known text. A text without a valid one is stored as it is.
    const bool stamped = read_stamp(utf8.constData(), std::size_t(utf8.size()), time);
    const std::size_t skip = stamped ? stamp_length : 0;
    append_text(kind == Kind::data, kind == Kind::data || essential, stamped, time,
                utf8.constData() + skip, std::size_t(utf8.size()) - skip);
}

// Writes one text record, in full on its first appearance in the segment and as a reference
// afterwards. The bytes exclude the timestamp, which is passed as time and used only if stamped.
void ActivityLog::append_text(bool data, bool essential, bool stamped, std::int64_t time,
                              const char* bytes, std::size_t length) {
    const std::uint32_t hash = std::uint32_t(qHashBits(bytes, length));
    char* at = room_for(1 + 2 * max_varint + length);
    // The hash and length reject nearly all candidates cheaply; the byte comparison decides, since
    // different texts can share a hash.
    const auto same = [&](const Literal& known) {
        return known.hash == hash && known.length == length &&
               std::memcmp(known.bytes, bytes, length) == 0;
    };
    const Literal* const seen_begin = literals_.data();
    const Literal* const seen_end = seen_begin + literal_count_;
    const Literal* const seen = std::find_if(seen_begin, seen_end, same);

    // Equals literal_count_ when nothing was found, and is used only when something was.
    const auto which = unsigned(seen - seen_begin);
    unsigned head = (seen != seen_end ? known_text : new_text) | (data ? data_flag : 0) |
                    (essential ? essential_flag : 0) | (stamped ? stamped_flag : 0);
    if (seen != seen_end)
        head |= std::min(which, which_follows) << which_shift;
    *at++ = char(head);
    if (stamped) {
        // The difference is signed, so a clock set back is kept too. last_time_ runs on across
        // segments; each segment notes its value at the start, from which a reader resumes.
        at = put_varint(at, zigzag(time - last_time_));
        last_time_ = time;
    }
    if (seen != seen_end) {
        if (which >= which_follows)
            at = put_varint(at, which - which_follows);
    } else {
        at = put_varint(at, length);
        std::memcpy(at, bytes, length);
        // Points at the copy in the block, as the caller's buffer is temporary. Blocks do not move
        // when more are added. The array cannot overflow: a record adds at most one literal and a
        // segment has at most segment_records.
        literals_[std::size_t(literal_count_++)] = {at, std::uint32_t(length), hash};
        at += length;
    }
    commit(at, 1, essential ? 1 : 0, (stamped ? stamp_length : 0) + length);
}

void ActivityLog::append_table(int start, const std::vector<quint16>& values) {
    const std::size_t count = values.size();
    const int rows = register_table_rows(int(count));
    if (rows == 0)
        return;
    const auto first = std::uint16_t(start);
    // The exact size of the whole form. It is room enough for either form, because changes are
    // written only when they are smaller.
    const std::size_t whole_size = 1 + varint_size(first) + varint_size(count) + 2 * count;
    char* at = room_for(whole_size);

    // The last table of the same block in this segment, if any.
    const auto block = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& slot) {
        return slot.live && slot.start == first && slot.values.size() == count;
    });
    Slot* slot = block != slots_.end() ? &*block : nullptr;
    std::size_t changes = 0;
    std::size_t change_size = 0;
    // Measures the change form without writing it. Changes at registers 3 and 5 have gaps 3 and 1,
    // as each gap counts from just after the last change. An unchanged table takes two bytes.
    if (slot) {
        std::size_t last = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (values[i] == slot->values[i])
                continue;
            change_size +=
                varint_size(i - last) + varint_size(value_change(slot->values[i], values[i]));
            last = i + 1;
            ++changes;
        }
        change_size += 1 + varint_size(changes);
    }
    // For ten registers starting at 100, the whole form takes 23 bytes and two small changes take
    // 6. On a tie the table is written whole.
    if (slot && change_size < whole_size) {
        *at++ = char(table_change | unsigned(slot - slots_.data()) << slot_shift);
        at = put_varint(at, changes);
        std::size_t last = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (values[i] == slot->values[i])
                continue;
            at = put_varint(at, i - last);
            at = put_varint(at, value_change(slot->values[i], values[i]));
            last = i + 1;
        }
    } else {
        // Takes an unused slot first, then the one written longest ago. A matching slot whose
        // changes would be too long is kept and given a new whole table, to which later changes
        // then refer.
        if (!slot)
            slot =
                &*std::min_element(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
                    return std::make_pair(a.live, a.used) < std::make_pair(b.live, b.used);
                });
        *at++ = char(whole_table | unsigned(slot - slots_.data()) << slot_shift);
        at = put_varint(at, first);
        at = put_varint(at, count);
        for (const quint16 value : values) {
            *at++ = char(value & 0xFF);
            *at++ = char(value >> 8);
        }
        slot->live = true;
        slot->start = first;
    }
    // Done for both forms: the next change is told against this table, not against the last whole
    // one.
    slot->values.assign(values.begin(), values.end());
    slot->used = ++tables_written_;
    // Each row counts as one essential entry, and the first row's length stands for the table's
    // width.
    commit(at, std::size_t(rows), std::size_t(rows), register_row_length(int(count), 0));
}

void ActivityLog::clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    used_in_last_block_ = 0;
    last_block_capacity_ = 0;
    segments_.clear();
    segments_.shrink_to_fit();
    size_ = essential_count_ = 0;
    widest_ = widest_essential_ = 0;
    // The next segment starts from time 0, so the first timestamp after clearing is told in full
    // from 1970.
    last_time_ = 0;
    segment_length_ = 0;
    // Also drops the pointers into the blocks just freed.
    literal_count_ = 0;
    for (Slot& slot : slots_)
        slot = Slot();
}

// Finds an entry by its index, or by its rank among the essential ones. The target must be below
// size() or essential_count(): the walk has no other end, and an empty log has no segment to start
// from.
ActivityLog::Located ActivityLog::locate(std::size_t target, bool by_essential) const {
    // The last segment that starts at or before the target.
    const auto segment = std::prev(
        std::upper_bound(segments_.begin(), segments_.end(), target,
                         [by_essential](std::size_t t, const Segment& s) {
                             // Segments without essential entries share their number with the next
                             // one. With starts 0, 5, 5, 9 and target 5, the third is chosen, the
                             // one that really holds it.
                             return t < (by_essential ? s.first_essential : s.first_entry);
                         }));
    Located at;
    at.entry = segment->first_entry;
    at.time = segment->time;
    std::size_t essentials = segment->first_essential;
    // The segment's new texts in the order written, so that a known text's index finds the same
    // text as it did for the writer.
    const char* texts[segment_records];
    std::size_t lengths[segment_records];
    int text_count = 0;
    const char* full[block_slots] = {};
    std::size_t counts[block_slots] = {};

    for (const char* record = blocks_[segment->block].get() + segment->offset;;) {
        const char* next = record;
        const unsigned head = std::uint8_t(*next++);
        const unsigned type = head & type_mask;
        if (type == new_text || type == known_text) {
            // Needed for passed texts as well, since each timestamp builds on the one before.
            if (head & stamped_flag)
                at.time += unzigzag(get_varint(next));
            if (type == new_text) {
                at.length = get_varint(next);
                at.bytes = next;
                texts[text_count] = next;
                lengths[text_count++] = at.length;
                next += at.length;
            } else {
                std::size_t which = head >> which_shift;
                if (which == which_follows)
                    which += get_varint(next);
                at.bytes = texts[which];
                at.length = lengths[which];
            }
            const bool essential = head & essential_flag;
            // When counting essentials, a non-essential entry just before the target has the same
            // count, so the flag is tested too.
            if (by_essential ? essential && essentials == target : at.entry == target) {
                at.record = record;
                return at;
            }
            ++at.entry;
            essentials += essential ? 1 : 0;
        } else {
            const int slot = int(head >> slot_shift & slot_mask);
            if (type == whole_table) {
                // Later changes in this slot build on this table. They do not repeat its register
                // count, so that is remembered as well.
                full[slot] = record;
                get_varint(next);
                counts[slot] = get_varint(next);
            }
            const auto rows = std::size_t(register_table_rows(int(counts[slot])));
            // Every table row is essential, so either count gives the row's number within the
            // table.
            const std::size_t passed = by_essential ? target - essentials : target - at.entry;
            if (passed < rows) {
                at.record = record;
                at.entry += passed;
                at.row = passed;
                at.full = full[slot];
                at.count = counts[slot];
                at.slot = slot;
                return at;
            }
            at.entry += rows;
            essentials += rows;
            // Starts again from the record's head, as a whole table has been read only in part by
            // now.
            next = skip_record(record);
        }
        record = next;
    }
}

QString ActivityLog::table_row(const Located& at, bool spoken) const {
    // The segment's whole table of this block, then each change up to this one.
    const char* read = at.full + 1;
    const auto start = int(get_varint(read));
    get_varint(read);
    QVarLengthArray<quint16, 128> values(int(at.count));
    for (quint16& value : values) {
        value = quint16(std::uint8_t(read[0]) | std::uint8_t(read[1]) << 8);
        read += 2;
    }
    // All these records lie in one block, so their addresses give their order. If the entry is in
    // the whole table itself, the first step is already past it and no change is applied.
    for (const char* record = skip_record(at.full); record <= at.record;) {
        const unsigned head = std::uint8_t(*record);
        if ((head & type_mask) != table_change || int(head >> slot_shift & slot_mask) != at.slot) {
            record = skip_record(record);
            continue;
        }
        read = record + 1;
        std::size_t i = 0;
        for (std::uint64_t n = get_varint(read); n > 0; --n, ++i) {
            i += get_varint(read);
            // Cutting to 16 bits undoes the wrap: 65535 plus 1 gives 0.
            values[int(i)] = quint16(values[int(i)] + unzigzag(get_varint(read)));
        }
        record = read;
    }
    return spoken ? spoken_register_row(start, values.constData(), int(at.count), int(at.row))
                  : format_register_row(start, values.constData(), int(at.count), int(at.row));
}

// Table records are data by type; their flag bits belong to the slot number.
ActivityLog::Kind ActivityLog::kind(std::size_t index) const {
    const Located at = locate(index, false);
    const unsigned head = std::uint8_t(*at.record);
    return (head & type_mask) >= whole_table || head & data_flag ? Kind::data : Kind::log;
}

bool ActivityLog::essential(std::size_t index) const {
    const Located at = locate(index, false);
    const unsigned head = std::uint8_t(*at.record);
    return (head & type_mask) >= whole_table || head & essential_flag;
}

// Turns a position in the filtered list into an index that text() and the others take.
std::size_t ActivityLog::essential_entry(std::size_t k) const {
    return locate(k, true).entry;
}

QString ActivityLog::text(std::size_t index) const {
    const Located at = locate(index, false);
    const unsigned head = std::uint8_t(*at.record);
    if ((head & type_mask) >= whole_table)
        return table_row(at, false);
    if (!(head & stamped_flag))
        return QString::fromUtf8(at.bytes, int(at.length));
    QVarLengthArray<char, 256> utf8(int(stamp_length + at.length));
    write_stamp(at.time, utf8.data());
    std::memcpy(utf8.data() + stamp_length, at.bytes, at.length);
    return QString::fromUtf8(utf8.constData(), utf8.size());
}

QString ActivityLog::spoken_text(std::size_t index) const {
    const Located at = locate(index, false);
    const unsigned head = std::uint8_t(*at.record);
    const bool table = (head & type_mask) >= whole_table;
    if (!table && !(head & stamped_flag))
        return QString::fromUtf8(at.bytes, int(at.length));
    // The time of day alone: the date is the same all day long, and a
    // listener hears it before every row otherwise.
    char stamp[stamp_length];
    write_stamp(at.time, stamp);
    // The date and its brackets take 12 characters, and HH:mm:ss the next 8.
    const QString time_of_day = QString::fromLatin1(stamp + 12, 8);
    // A table record has no time of its own; it takes the last timestamp before it in the log.
    if (table)
        return table_row(at, true) + QStringLiteral(", read at ") + time_of_day;
    return QString::fromUtf8(at.bytes, int(at.length)) + QStringLiteral(", ") + time_of_day;
}

// Found from lengths alone, without building the text.
std::size_t ActivityLog::text_size(std::size_t index) const {
    const Located at = locate(index, false);
    const unsigned head = std::uint8_t(*at.record);
    if ((head & type_mask) >= whole_table)
        return register_row_length(int(at.count), int(at.row));
    return (head & stamped_flag ? stamp_length : 0) + at.length;
}
