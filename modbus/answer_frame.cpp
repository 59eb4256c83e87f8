#include "answer_frame.h"

namespace {

// What follows the function code before a read's data: the echoed address
// and value of a write, or one byte (a read's byte count, an exception's
// code, and for any other function one byte as libmodbus takes it).
std::size_t header_after_function(std::uint8_t function) {
    switch (function) {
    case 0x05: // write single coil
    case 0x06: // write single register
    case 0x0F: // write multiple coils
    case 0x10: // write multiple registers
        return 4;
    case 0x16: // mask write register
        return 6;
    default:
        return 1;
    }
}

// The data that follow that header: a read's byte count of them.
std::size_t data_after_header(const std::uint8_t* frame) {
    const std::uint8_t function = frame[1];
    if (function <= 0x04 || function == 0x11 || function == 0x17)
        return frame[2];
    return 0;
}

} // namespace

bool crc_holds(const std::uint8_t* frame, std::size_t length) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= frame[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0xA001) : std::uint16_t(crc >> 1);
    }
    return crc == 0;
}

AnswerFrame answer_frame(const std::uint8_t* bytes, std::size_t size, int slave) {
    using V = AnswerFrame::Verdict;
    constexpr std::size_t crc_length = 2;
    AnswerFrame frame;
    if (size < 2)
        return frame;
    const std::size_t header = 2 + header_after_function(bytes[1]);
    if (size < header)
        return frame;
    frame.length = header + data_after_header(bytes) + crc_length;
    if (frame.length > longest_rtu_frame) {
        frame.verdict = V::too_long;
        return frame;
    }
    if (size < frame.length)
        return frame;
    // The broadcast address passes as libmodbus lets it; the link then
    // refuses it as another slave's.
    if (bytes[0] != slave && bytes[0] != 0)
        frame.verdict = V::other_slave;
    else
        frame.verdict = crc_holds(bytes, frame.length) ? V::complete : V::bad_crc;
    return frame;
}
