#pragma once

#include "serial_settings.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

// The times by which the link judges a serial line, as pure functions of its
// settings: the same at every baud rate, with no clock and no port.
namespace line_timing {

using std::chrono::microseconds;

// How long a number of characters, in tenths, take on the line: a start bit,
// the data bits, the parity bit if any and the stop bits each.
microseconds characters_time(const SerialSettings& s, std::int64_t tenths);

// The silence of 3.5 characters that ends a frame; above 19200 baud it is
// fixed at 1.75 ms.
microseconds silent_interval(const SerialSettings& s);

// A write's copy back within this long after the request went out is its
// echo, not the slave's reply.
microseconds write_echo_window(const SerialSettings& s);

// How much later than a character's arrival the line falls silent: a UART
// hands a byte over in the middle of its first stop bit.
microseconds character_tail(const SerialSettings& s);

// The longest frame RTU has, from its first character to its last.
microseconds longest_frame_time(const SerialSettings& s);

// The time a request of this many bytes needs to cross the wire, up to the
// moment a receiver has taken its last character.
microseconds request_crossing_time(const SerialSettings& s, std::size_t bytes);

// The soonest a whole answer can be in after its request went out on a wire:
// the request crosses, then the answer, and each receiver takes its last
// character before the character has ended.
microseconds exchange_crossing_time(const SerialSettings& s, std::size_t request_bytes,
                                    std::size_t answer_bytes);

// The shortest time on the wire by which a copy of a request can be told for
// an echo: a software slave on a virtual null-modem answers within about a
// millisecond, and a busy machine looks at the port about as late. A request
// crosses a wire in this time at 38400 baud.
constexpr microseconds timing_tells_echo{2000};

// How long the line must stay quiet after a failed exchange before the next
// request.
microseconds settle_interval(const SerialSettings& s);

// The longest pause that an adapter's batches or a busy machine put inside a
// frame as it is handed over: a longer one may have ended a slave's piece of
// it.
microseconds hand_over_pause(const SerialSettings& s);

} // namespace line_timing
