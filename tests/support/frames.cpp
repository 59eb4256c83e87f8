/*
 * Builds a slave's answer from the request alone, keeping no registers, and closes it with a CRC.
 */
#include "frames.h"

#include "rtu_preview.h"

namespace frames {

Bytes with_crc(Bytes frame) {
    const auto crc = calculate_crc16(std::vector<int>(frame.begin(), frame.end()));
    frame.push_back(std::uint8_t(crc[0]));
    frame.push_back(std::uint8_t(crc[1]));
    return frame;
}

Bytes answer_to(const Bytes& request) {
    // Leaves out the request's CRC, since one is computed afresh at the end; needs at least six
    // bytes.
    Bytes frame(request.begin(), request.begin() + 6);
    if (request[1] == 3) {
        const int start = (request[2] << 8) | request[3];
        const int count = (request[4] << 8) | request[5];
        frame.resize(2);
        frame.push_back(std::uint8_t(2 * count));
        for (int i = 0; i < count; ++i) {
            // Wraps past the last address: two registers from 0xFFFF read 0xFFFF, then 0.
            const int value = (start + i) & 0xFFFF;
            frame.push_back(std::uint8_t(value >> 8));
            frame.push_back(std::uint8_t(value & 0xFF));
        }
    }
    return with_crc(frame);
}

} // namespace frames
