#pragma once

#include <QDateTime>
#include <QString>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

// Every entry of the activity log, kept for the whole run.
//
// A week of polling adds over seventy million entries, nearly all of them the
// same few messages and a result table that differs little from the one
// before. The log keeps what changed rather than what it shows: each append
// becomes one record in a byte stream, and a message's timestamp is a number
// of seconds since the one before it; a message already seen stands for its
// text; a table is the changes from the last table of the same block (start
// address and count). Texts are made again, byte for byte as they were
// added, only when they are shown.
//
// Records come in segments of at most segment_records. A segment stands on
// its own: its first table of each block is kept whole, its repeated texts
// refer to a copy within it, and it knows the entries and essential entries
// before it. Finding any entry is thus a binary search among segments and a
// walk through at most segment_records records, however long the log.
// Whether an entry passes the "hide non-essential" filter is decided once,
// when it is added; the counts kept with each segment make the filter's n-th
// entry as quick to find as any other.
class ActivityLog {
public:
    enum class Kind : std::uint8_t { log, data };

    // A message with the wall clock's date and time, shown before it as
    // "[yyyy-MM-dd HH:mm:ss] "; whether it passes the filter is the caller's
    // to say.
    void append_message(const QDateTime& time, const QString& message, bool essential);
    // A text whole, as shown: a message with its timestamp, or a data line.
    // A data line always passes the filter; whether a message does is the
    // caller's to say.
    void append(Kind kind, const QString& text, bool essential = false);
    // Adds the lines of a result table as data entries; they read exactly as
    // the lines format_register_table() makes.
    void append_table(int start, const std::vector<quint16>& values);
    void clear();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Kind kind(std::size_t index) const;
    QString text(std::size_t index) const;
    // The text as a screen reader should say it: a message before its time
    // of day, so that what happened is heard first; a table row as its
    // registers and values, with the time of the read it belongs to.
    QString spoken_text(std::size_t index) const;
    // Upper bound of the text's length in characters (its UTF-8 size).
    std::size_t text_size(std::size_t index) const;
    // Shown while non-essential entries are hidden: result-table lines, the
    // messages that mark a completed read or write, and every error.
    bool essential(std::size_t index) const;

    // The essential entries alone, in order: what the filter lets through.
    std::size_t essential_count() const { return essential_count_; }
    std::size_t essential_entry(std::size_t k) const;

    // The longest text_size() of all entries, and of the essential ones.
    std::size_t widest() const { return widest_; }
    std::size_t widest_essential() const { return widest_essential_; }

    // Records in a segment at most. Finding an entry reads no more than this
    // many records, and making a table row's text as many again.
    static constexpr int segment_records = 128;

private:
    struct Segment {
        std::uint64_t first_entry;
        std::uint64_t first_essential;
        std::int64_t time; // the last timestamp before the segment
        std::uint32_t block;
        std::uint32_t offset;
    };
    // What a walk through a segment found: the record holding an entry, and
    // what the records before it in the segment say about it.
    struct Located {
        const char* record = nullptr;
        std::size_t entry = 0;
        std::size_t row = 0;         // of a table
        std::int64_t time = 0;       // of a timestamped text
        const char* bytes = nullptr; // of a text
        std::size_t length = 0;      // of a text
        const char* full = nullptr;  // the whole table this one changes
        std::size_t count = 0;       // registers in a table
        int slot = 0;
    };
    // A block whose last table the next table of the same block is told
    // against, within the segment being written.
    struct Slot {
        bool live = false;
        std::uint16_t start = 0;
        std::vector<quint16> values;
        std::uint64_t used = 0; // when last written, to reuse the oldest
    };
    // A text written in full in the segment being written.
    struct Literal {
        const char* bytes;
        std::uint32_t length;
        std::uint32_t hash;
    };
    static constexpr int block_slots = 8;
    static constexpr std::size_t block_size = 1 << 20;
    static constexpr std::size_t max_length = (1u << 29) - 1;

    char* room_for(std::size_t bound);
    void commit(const char* end, std::size_t entries, std::size_t essentials, std::size_t width);
    void append_text(bool data, bool essential, bool stamped, std::int64_t time, const char* bytes,
                     std::size_t length);
    Located locate(std::size_t target, bool by_essential) const;
    // As shown, or as spoken_text() says it.
    QString table_row(const Located& at, bool spoken) const;

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_in_last_block_ = 0;
    std::size_t last_block_capacity_ = 0;
    // A deque grows without ever copying what it holds: no doubling peaks.
    std::deque<Segment> segments_;
    std::size_t size_ = 0;
    std::size_t essential_count_ = 0;
    std::size_t widest_ = 0;
    std::size_t widest_essential_ = 0;
    std::int64_t last_time_ = 0;

    // The state of the segment being written.
    int segment_length_ = 0;
    int literal_count_ = 0;
    std::array<Literal, segment_records> literals_{};
    std::array<Slot, block_slots> slots_;
    std::uint64_t tables_written_ = 0;
};
