#pragma once

#include <QString>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

// Every entry of the activity log, kept for the whole run.
//
// A day of polling adds about ten million entries, so entries are packed:
// texts live as UTF-8 in large shared blocks, each entry costs twelve bytes of
// bookkeeping, and the lines of a result table keep the values read rather
// than their text (250 bytes for 125 registers instead of about 2.3 KB),
// rendered again whenever they are shown. Whether an entry passes the "hide
// non-essential" filter is decided once, when it is added.
class ActivityLog {
public:
    enum class Kind : std::uint8_t { log, data };

    void append(Kind kind, const QString& text);
    // Adds the lines of a result table as data entries; they read exactly as
    // the lines format_register_table() makes.
    void append_table(int start, const std::vector<quint16>& values);
    void clear();

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    Kind kind(std::size_t index) const { return entries_[index].data ? Kind::data : Kind::log; }
    QString text(std::size_t index) const;
    // Upper bound of the text's length in characters (its UTF-8 size).
    std::size_t text_size(std::size_t index) const;
    // Shown while non-essential entries are hidden: result-table lines, the
    // messages that mark a completed read or write, and every error.
    bool essential(std::size_t index) const { return entries_[index].essential; }

    // The essential entries alone, in order: what the filter lets through,
    // kept as entries are added so that the filter costs nothing to switch.
    std::size_t essential_count() const { return essential_.size(); }
    std::size_t essential_entry(std::size_t k) const { return essential_[k]; }

    // The longest text_size() of all entries, and of the essential ones.
    std::size_t widest() const { return widest_; }
    std::size_t widest_essential() const { return widest_essential_; }

private:
    struct Entry {
        std::uint32_t block;
        std::uint32_t offset;
        std::uint32_t length : 29; // text bytes, or the row of a table
        std::uint32_t table : 1;
        std::uint32_t data : 1;
        std::uint32_t essential : 1;
    };
    static constexpr std::size_t block_size = 1 << 20;
    static constexpr std::size_t max_length = (1u << 29) - 1;

    Entry store(const char* bytes, std::size_t length);
    void add(const Entry& entry);

    // A deque grows without ever copying what it holds: no doubling peaks.
    std::deque<Entry> entries_;
    std::deque<std::uint32_t> essential_;
    std::size_t widest_ = 0;
    std::size_t widest_essential_ = 0;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_in_last_block_ = 0;
    std::size_t last_block_capacity_ = 0;
};

// Whether a message counts as essential for the filter.
bool is_essential_message(const QString& text);
