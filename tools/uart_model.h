#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

// How a UART frames each character on a serial line.
struct UartFormat {
    int baudrate = 19200;
    int data_bits = 8; // 5 to 8
    char parity = 'N'; // 'N', 'E' or 'O'
    int stop_bits = 2; // 1 or 2
};

// Start bit, data bits, parity bit and stop bits.
int bits_per_character(const UartFormat& format);

// How long one character occupies the line.
std::chrono::nanoseconds character_time(const UartFormat& format);

// What a receiving UART makes of a run of characters.
struct UartReception {
    std::vector<std::uint8_t> bytes;
    // When each byte is complete (the middle of its first stop bit, where a
    // UART hands it over), from the start of the first character sent.
    std::vector<std::chrono::nanoseconds> completed_at;
    // Characters whose first stop bit read low, and characters whose parity
    // did not check; each is handed over as 0, as a terminal that checks
    // parity and neither ignores nor marks errors does.
    int framing_errors = 0;
    int parity_errors = 0;
};

// The bytes a UART set to `receiver` reads when one set to `sender` sends
// `sent` back to back on an otherwise idle line. With equal formats that is
// `sent` itself; with another baud rate, parity or word length it is what a
// real line would deliver: other bytes, zeros for errors, more or fewer of
// them. Only the first stop bit is checked, as UARTs do, so a difference in
// stop bits alone does not garble back-to-back characters.
UartReception receive_as(const std::vector<std::uint8_t>& sent, const UartFormat& sender,
                         const UartFormat& receiver);
