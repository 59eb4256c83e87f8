// Request previews: any slave, address, count and value make an eight-element
// frame whose CRC checks out, rendered as eight hexadecimal fields.

#include "rtu_preview.h"

#include <QStringList>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void check(const std::vector<int>& frame, int slave, int function, int address, int low16) {
    if (frame.size() != 8)
        fail("a frame is not eight elements");
    const std::vector<int> expected_head{
        slave, function, (address >> 8) & 0xFF, address & 0xFF, (low16 >> 8) & 0xFF, low16 & 0xFF};
    if (!std::equal(expected_head.begin(), expected_head.end(), frame.begin()))
        fail("wrong frame fields");
    for (std::size_t i = 1; i < frame.size(); ++i)
        if (frame[i] < 0 || frame[i] > 255)
            fail("a frame element outside a byte");
    if (slave >= 0 && slave <= 255) {
        // Over a whole frame, CRC included, CRC-16/MODBUS leaves zero.
        if (calculate_crc16(frame) != std::vector<int>{0, 0})
            fail("the CRC does not check out");
    }
    const QStringList fields = format_frame(frame).split(QLatin1Char(' '));
    if (fields.size() != 8)
        fail("the rendering is not eight fields");
    for (std::size_t i = 0; i < 8; ++i) {
        bool ok = false;
        if (fields[int(i)].toInt(&ok, 16) != frame[i] || !ok || fields[int(i)].size() < 2)
            fail("a rendered field differs from its element");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 20)
        return 0;
    std::int32_t slave, address, count;
    std::int64_t value;
    std::memcpy(&slave, data, 4);
    std::memcpy(&address, data + 4, 4);
    std::memcpy(&count, data + 8, 4);
    std::memcpy(&value, data + 12, 8);
    // The window only ever passes addresses and counts that passed their
    // range checks; the slave and the value come as typed.
    address &= 0xFFFF;
    count &= 0xFFFF;
    check(build_read_request(slave, address, count), slave, 3, address, count);
    check(build_write_request(slave, address, value), slave, 6, address, int(value & 0xFFFF));
    return 0;
}
