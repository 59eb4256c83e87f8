#pragma once

#include <cstddef>
#include <cstdint>

// What the bytes taken in after a request make as an RTU answer, judged by
// the frame's own header: its function code, and the byte count of a read.
// Nothing more is coming: the link hands them over once the line has fallen
// silent or the answer is as long as it says.
struct AnswerFrame {
    enum class Verdict {
        // A frame of `length` bytes from the slave asked, or from address 0,
        // with a good CRC; any bytes after it are left over.
        complete,
        // Fewer bytes than the header claims.
        stopped_short,
        // A byte count that makes the frame longer than RTU allows.
        too_long,
        // A whole frame, whose CRC is wrong.
        bad_crc,
        // A whole frame that names another slave; its CRC is not checked.
        other_slave,
    };
    Verdict verdict = Verdict::stopped_short;
    // The frame's length as its header gives it, once the header is in.
    std::size_t length = 0;
};

// The functions this master asks with.
namespace function_code {
constexpr std::uint8_t read_holding_registers = 3;
constexpr std::uint8_t write_single_register = 6;
} // namespace function_code

// The longest frame RTU allows, in bytes.
constexpr std::size_t longest_rtu_frame = 256;

// Whether a whole frame's CRC, which it carries last, is right: CRC-16/MODBUS
// over the frame with its CRC is zero exactly then.
bool crc_holds(const std::uint8_t* frame, std::size_t length);

// The shape of an answer to a request for `slave`. Sized as libmodbus sizes
// a confirmation: two bytes, then by the function code four more for a
// single write, six for a masked write, else one (a read's byte count or an
// exception's code), then a read's data, then two bytes of CRC.
AnswerFrame answer_frame(const std::uint8_t* bytes, std::size_t size, int slave);
