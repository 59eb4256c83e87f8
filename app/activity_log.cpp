#include "activity_log.h"

#include "register_table.h"

#include "essential_phrases.h"

#include <algorithm>
#include <cstring>
#include <iterator>

bool is_essential_message(const QString& text) {
    return std::any_of(std::begin(essential::all), std::end(essential::all),
                       [&text](QLatin1String phrase) { return text.contains(phrase); });
}

ActivityLog::Entry ActivityLog::store(const char* bytes, std::size_t length) {
    if (blocks_.empty() || used_in_last_block_ + length > last_block_capacity_) {
        last_block_capacity_ = std::max(block_size, length);
        blocks_.emplace_back(new char[last_block_capacity_]);
        used_in_last_block_ = 0;
    }
    std::memcpy(blocks_.back().get() + used_in_last_block_, bytes, length);
    Entry entry{};
    entry.block = std::uint32_t(blocks_.size() - 1);
    entry.offset = std::uint32_t(used_in_last_block_);
    used_in_last_block_ += length;
    return entry;
}

void ActivityLog::add(const Entry& entry) {
    entries_.push_back(entry);
    const std::size_t index = entries_.size() - 1;
    const std::size_t size = text_size(index);
    widest_ = std::max(widest_, size);
    if (entry.essential) {
        essential_.push_back(std::uint32_t(index));
        widest_essential_ = std::max(widest_essential_, size);
    }
}

void ActivityLog::append(Kind kind, const QString& text) {
    QByteArray utf8 = text.toUtf8();
    // Far beyond anything a field can hold; kept only so that the length fits.
    if (std::size_t(utf8.size()) > max_length)
        utf8.truncate(int(max_length));
    Entry entry = store(utf8.constData(), std::size_t(utf8.size()));
    entry.length = std::uint32_t(utf8.size());
    entry.data = kind == Kind::data;
    entry.essential = kind == Kind::data || is_essential_message(text);
    add(entry);
}

void ActivityLog::append_table(int start, const std::vector<quint16>& values) {
    // The record: start address, count, then the values as read.
    const std::uint16_t head[2] = {std::uint16_t(start), std::uint16_t(values.size())};
    std::vector<char> record(sizeof head + values.size() * sizeof(quint16));
    std::memcpy(record.data(), head, sizeof head);
    std::memcpy(record.data() + sizeof head, values.data(), values.size() * sizeof(quint16));
    const Entry stored = store(record.data(), record.size());
    for (int row = 0; row < register_table_rows(int(values.size())); ++row) {
        Entry entry = stored;
        entry.length = std::uint32_t(row);
        entry.table = 1;
        entry.data = 1;
        entry.essential = 1;
        add(entry);
    }
}

void ActivityLog::clear() {
    entries_.clear();
    entries_.shrink_to_fit();
    essential_.clear();
    essential_.shrink_to_fit();
    widest_ = widest_essential_ = 0;
    blocks_.clear();
    used_in_last_block_ = 0;
    last_block_capacity_ = 0;
}

QString ActivityLog::text(std::size_t index) const {
    const Entry& entry = entries_[index];
    const char* at = blocks_[entry.block].get() + entry.offset;
    if (!entry.table)
        return QString::fromUtf8(at, int(entry.length));
    std::uint16_t head[2];
    std::memcpy(head, at, sizeof head);
    std::vector<quint16> values(head[1]);
    std::memcpy(values.data(), at + sizeof head, values.size() * sizeof(quint16));
    return format_register_row(head[0], values.data(), head[1], int(entry.length));
}

std::size_t ActivityLog::text_size(std::size_t index) const {
    const Entry& entry = entries_[index];
    if (!entry.table)
        return entry.length;
    std::uint16_t head[2];
    std::memcpy(head, blocks_[entry.block].get() + entry.offset, sizeof head);
    return register_row_length(head[1], int(entry.length));
}
