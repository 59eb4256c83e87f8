// Answer frames: the link sizes and checks what a slave sent exactly as
// libmodbus reads a confirmation from a stream that holds those bytes and no
// more. The first input byte picks the slave asked; the rest is the answer.

#include "answer_frame.h"

#include <modbus/modbus.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char* what, int rc, int error_number, std::size_t length) {
    std::fprintf(stderr, "%s (libmodbus %d, errno %d; frame length %zu)\n", what, rc, error_number,
                 length);
    std::abort();
}

struct Reader {
    Reader() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
            std::abort();
        ctx = modbus_new_rtu("/dev/null", 19200, 'N', 8, 2);
        if (!ctx)
            std::abort();
        modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_NONE);
        // Everything is in the stream before libmodbus reads: any wait for
        // more ends at once.
        modbus_set_response_timeout(ctx, 0, 1000);
        modbus_set_byte_timeout(ctx, 0, 1000);
        modbus_set_socket(ctx, pair[1]);
    }
    int drain() {
        int left = 0;
        std::uint8_t sink[512];
        ssize_t got;
        while ((got = ::read(pair[1], sink, sizeof sink)) > 0)
            left += int(got);
        return left;
    }
    int pair[2];
    modbus_t* ctx;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Reader reader;
    if (size < 1 || size > 400)
        return 0;
    const int slave = 1 + data[0] % 247;
    const std::uint8_t* answer = data + 1;
    const std::size_t length = size - 1;
    reader.drain();
    if (length > 0 && ::write(reader.pair[0], answer, length) != ssize_t(length))
        std::abort();
    modbus_set_slave(reader.ctx, slave);
    std::uint8_t frame[MODBUS_RTU_MAX_ADU_LENGTH];
    const int rc = modbus_receive_confirmation(reader.ctx, frame);
    const int error_number = errno;
    const int left = reader.drain();

    const AnswerFrame shape = answer_frame(answer, length, slave);
    using V = AnswerFrame::Verdict;
    switch (shape.verdict) {
    case V::stopped_short:
        if (rc != -1 || error_number != ETIMEDOUT)
            fail("stopped short here, not for libmodbus", rc, error_number, shape.length);
        return 0;
    case V::too_long:
        if (rc != -1 || error_number != EMBBADDATA)
            fail("too long here, not for libmodbus", rc, error_number, shape.length);
        return 0;
    case V::bad_crc:
        if (rc != -1 || error_number != EMBBADCRC)
            fail("bad CRC here, not for libmodbus", rc, error_number, shape.length);
        break;
    case V::other_slave:
        // libmodbus passes over another slave's frame; from 3.1.11 on it
        // checks the CRC first, and a bad one is its reason to refuse it.
        // Refused either way, as the link refuses it.
        if (rc != 0 && !(rc == -1 && error_number == EMBBADCRC && !crc_holds(answer, shape.length)))
            fail("another slave's here, not for libmodbus", rc, error_number, shape.length);
        break;
    case V::complete:
        if (rc != int(shape.length))
            fail("complete here, not for libmodbus", rc, error_number, shape.length);
        break;
    }
    if (std::size_t(left) != length - shape.length)
        fail("libmodbus left other bytes over", rc, error_number, shape.length);
    return 0;
}
