#include "uart_model.h"

#include <cmath>

namespace {

bool has_parity(const UartFormat& format) {
    return format.parity == 'E' || format.parity == 'O';
}

// The parity bit that makes the count of ones even ('E') or odd ('O').
bool parity_bit(unsigned data, int data_bits, char parity) {
    int ones = 0;
    for (int bit = 0; bit < data_bits; ++bit)
        ones += (data >> bit) & 1;
    return (ones % 2 == 1) == (parity == 'E');
}

// The line's level in each bit time of the sender: low for a start bit and
// zeros, high for ones, parity and stop bits.
std::vector<bool> waveform(const std::vector<std::uint8_t>& sent, const UartFormat& format) {
    std::vector<bool> levels;
    levels.reserve(sent.size() * std::size_t(bits_per_character(format)));
    for (const std::uint8_t byte : sent) {
        levels.push_back(false);
        for (int bit = 0; bit < format.data_bits; ++bit)
            levels.push_back((byte >> bit) & 1);
        if (has_parity(format))
            levels.push_back(parity_bit(byte, format.data_bits, format.parity));
        for (int bit = 0; bit < format.stop_bits; ++bit)
            levels.push_back(true);
    }
    return levels;
}

} // namespace

int bits_per_character(const UartFormat& format) {
    return 1 + format.data_bits + (has_parity(format) ? 1 : 0) + format.stop_bits;
}

std::chrono::nanoseconds character_time(const UartFormat& format) {
    return std::chrono::nanoseconds(std::int64_t(bits_per_character(format)) * 1000000000 /
                                    format.baudrate);
}

UartReception receive_as(const std::vector<std::uint8_t>& sent, const UartFormat& sender,
                         const UartFormat& receiver) {
    const std::vector<bool> levels = waveform(sent, sender);
    const auto total = std::int64_t(levels.size());
    // Time runs in the sender's bit times; the line idles high outside the
    // characters sent.
    const auto level_at = [&](double t) {
        const auto index = std::int64_t(std::floor(t));
        return index < 0 || index >= total || levels[std::size_t(index)];
    };
    // One receiver bit time, in sender bit times.
    const double bit = double(sender.baudrate) / double(receiver.baudrate);
    const double ns_per_sender_bit = 1e9 / double(sender.baudrate);

    UartReception reception;
    // A character begins where the line falls from high to low, anywhere
    // after the last stop bit sampled; a line that stays low after a
    // framing error must rise again first.
    double after = -1;
    std::int64_t edge = 0;
    for (;;) {
        while (edge < total &&
               (edge <= after || !level_at(double(edge) - 0.5) || levels[std::size_t(edge)]))
            ++edge;
        if (edge >= total)
            break;
        const double start = double(edge);
        const auto sample = [&](int index) { return level_at(start + (index + 0.5) * bit); };

        unsigned data = 0;
        for (int i = 0; i < receiver.data_bits; ++i)
            data |= unsigned(sample(1 + i)) << i;
        int next = 1 + receiver.data_bits;
        bool parity_ok = true;
        if (has_parity(receiver))
            parity_ok = sample(next++) == parity_bit(data, receiver.data_bits, receiver.parity);
        const bool framed = sample(next);
        const double stop_middle = start + (next + 0.5) * bit;

        if (!framed)
            ++reception.framing_errors;
        else if (!parity_ok)
            ++reception.parity_errors;
        reception.bytes.push_back(framed && parity_ok ? std::uint8_t(data) : std::uint8_t(0));
        reception.completed_at.push_back(
            std::chrono::nanoseconds(std::int64_t(std::llround(stop_middle * ns_per_sender_bit))));
        after = stop_middle;
        edge = std::int64_t(std::floor(stop_middle)) + 1;
    }
    return reception;
}
