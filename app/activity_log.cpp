#include "activity_log.h"

#include <algorithm>
#include <cstring>

bool is_essential_message(const QString& text) {
    return text.contains(QLatin1String("Read successful")) ||
           text.contains(QLatin1String("Write request completed"));
}

void ActivityLog::append(Kind kind, const QString& text) {
    QByteArray utf8 = text.toUtf8();
    // A single pasted field could in theory exceed what an entry can address.
    constexpr std::size_t max_length = (1u << 30) - 1;
    if (std::size_t(utf8.size()) > max_length)
        utf8.truncate(int(max_length));
    const std::size_t length = std::size_t(utf8.size());

    if (blocks_.empty() || used_in_last_block_ + length > last_block_capacity_) {
        last_block_capacity_ = std::max(block_size, length);
        blocks_.emplace_back(new char[last_block_capacity_]);
        used_in_last_block_ = 0;
    }
    std::memcpy(blocks_.back().get() + used_in_last_block_, utf8.constData(), length);

    Entry entry{};
    entry.block = std::uint32_t(blocks_.size() - 1);
    entry.offset = std::uint32_t(used_in_last_block_);
    entry.length = std::uint32_t(length);
    entry.data = kind == Kind::data;
    entry.essential = kind == Kind::data || is_essential_message(text);
    entries_.push_back(entry);
    used_in_last_block_ += length;
}

void ActivityLog::clear() {
    entries_.clear();
    entries_.shrink_to_fit();
    blocks_.clear();
    used_in_last_block_ = 0;
    last_block_capacity_ = 0;
}

QString ActivityLog::text(std::size_t index) const {
    const Entry& entry = entries_[index];
    return QString::fromUtf8(blocks_[entry.block].get() + entry.offset, int(entry.length));
}
