#include "rtu_preview.h"

#include <QStringList>

std::vector<int> calculate_crc16(const std::vector<int>& data) {
    // Wide and signed on purpose: a slave number outside a byte enters the
    // sum unmasked, exactly as it enters the preview.
    long long crc = 0xFFFF;
    for (const int byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            if (crc & 1)
                crc = (crc >> 1) ^ 0xA001;
            else
                crc >>= 1;
        }
    }
    return {static_cast<int>(crc & 0xFF), static_cast<int>((crc >> 8) & 0xFF)};
}

namespace {

std::vector<int> with_crc(std::vector<int> frame) {
    const auto crc = calculate_crc16(frame);
    frame.insert(frame.end(), crc.begin(), crc.end());
    return frame;
}

} // namespace

std::vector<int> build_read_request(int slave, int start, int count) {
    return with_crc(
        {slave, 3, (start >> 8) & 0xFF, start & 0xFF, (count >> 8) & 0xFF, count & 0xFF});
}

std::vector<int> build_write_request(int slave, int address, qint64 value) {
    return with_crc({slave, 6, (address >> 8) & 0xFF, address & 0xFF,
                     static_cast<int>((value >> 8) & 0xFF), static_cast<int>(value & 0xFF)});
}

QString format_frame(const std::vector<int>& frame) {
    QStringList parts;
    parts.reserve(int(frame.size()));
    for (const int byte : frame) {
        // Only an unmasked slave number can be negative; it keeps its sign
        // rather than showing as a 64-bit two's complement.
        const qint64 magnitude = byte < 0 ? -qint64(byte) : qint64(byte);
        parts << QStringLiteral("%1%2")
                     .arg(byte < 0 ? QStringLiteral("-") : QString())
                     .arg(magnitude, 2, 16, QLatin1Char('0'));
    }
    return parts.join(QLatin1Char(' '));
}
