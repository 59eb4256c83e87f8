#include "line_timing.h"

#include "answer_frame.h"

#include <algorithm>

namespace line_timing {

microseconds characters_time(const SerialSettings& s, std::int64_t tenths) {
    const int bits_per_char = 1 + s.bytesize + (s.parity == 'N' ? 0 : 1) + s.stopbits;
    return microseconds(tenths * bits_per_char * 100000 / std::max(1, s.baudrate));
}

// Serial lines need a silent gap of 3.5 characters between frames to tell
// them apart; above 19200 baud the gap is fixed at 1.75 ms.
microseconds silent_interval(const SerialSettings& s) {
    if (s.baudrate > 19200)
        return microseconds(1750);
    return characters_time(s, 35);
}

// A write's reply is its request. No slave can have it back before the
// request has crossed the line and the reply has crossed it again, 16
// characters; the echo is back after the request's own 8. Half-way tells
// them apart, within a character of scheduling on fast lines.
microseconds write_echo_window(const SerialSettings& s) {
    return characters_time(s, 120);
}

microseconds character_tail(const SerialSettings& s) {
    return microseconds(1000000LL * s.stopbits / std::max(1, s.baudrate));
}

// A busy line is one that stays busy for longer than the longest frame, and
// a wait for silence that gives up sooner would send a request into a frame
// still arriving.
microseconds longest_frame_time(const SerialSettings& s) {
    return characters_time(s, 10 * std::int64_t(longest_rtu_frame));
}

// A copy of a request back any sooner than this was never sent back by a
// transmitter: the line has no wire timing at all (a software slave on a
// virtual null-modem), and the copy is the slave's reply.
microseconds request_crossing_time(const SerialSettings& s, std::size_t bytes) {
    // A receiver takes the last character in the middle of its first stop
    // bit, before the character has ended.
    return characters_time(s, 10 * std::int64_t(bytes)) - character_tail(s);
}

microseconds exchange_crossing_time(const SerialSettings& s, std::size_t request_bytes,
                                    std::size_t answer_bytes) {
    return characters_time(s, 10 * std::int64_t(request_bytes + answer_bytes)) -
           2 * character_tail(s);
}

// After a failed exchange the rest of a broken frame, a second answer or
// noise may still be on its way; USB adapters pass bytes on in batches up to
// about 40 ms apart, so a few character times of quiet prove nothing.
microseconds settle_interval(const SerialSettings& s) {
    return std::max<microseconds>(std::chrono::milliseconds(50), 4 * silent_interval(s));
}

// USB adapters pass bytes on in batches up to about 40 ms apart, and a loaded
// machine hands them to the link late; below 19200 baud or so, the silence
// that ends a frame is the longer.
microseconds hand_over_pause(const SerialSettings& s) {
    return std::max<microseconds>(std::chrono::milliseconds(50), silent_interval(s));
}

} // namespace line_timing
