#include "exchange.h"

#include "answer_frame.h"
#include "link_log.h"
#include "rtu_preview.h"
#include "write_check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

constexpr auto held_worth_telling = std::chrono::milliseconds(200);

ModbusError rejected(ModbusError::Kind kind, int slave, const QString& why) {
    return ModbusError(kind,
                       QStringLiteral("response from slave %1 rejected: %2").arg(slave).arg(why));
}

QString frame_text(const std::vector<std::uint8_t>& bytes) {
    return format_frame(std::vector<int>(bytes.begin(), bytes.end()));
}

} // namespace

Exchange::Exchange(SerialPort& port, LineState& line, const SerialSettings& settings,
                   const QString& device)
    : port_(port), line_(line), settings_(settings), device_(device) {}

std::vector<quint16> Exchange::run(const std::uint8_t (&request)[6], const Policy& policy) {
    sends_ = 0;
    if (request[1] != function_code::write_single_register)
        return run_unwrapped(request, policy);
    try {
        return run_unwrapped(request, policy);
    } catch (const ModbusError& error) {
        // Once a write has gone out, only its echo says whether the slave
        // took it; whatever went wrong after that, it may have. An exception
        // response is the slave's own word that it did not.
        if (sends_ == 0 || error.kind() == ModbusError::Kind::exception ||
            error.may_have_taken_effect())
            throw;
        throw ModbusError(
            error.kind(),
            QStringLiteral("%1; the write may have taken effect").arg(error.description()))
            .set_came_back(error.came_back())
            .set_may_have_taken_effect();
    }
}

std::optional<QString> Exchange::write(const std::uint8_t (&request)[6], const Policy& policy,
                                       const std::function<void()>& reading_back) {
    const int slave = request[0];
    const int address = (request[2] << 8) | request[3];
    const quint16 value = quint16((request[4] << 8) | request[5]);
    using CameBack = ModbusError::CameBack;
    bool own_copy = true;
    try {
        run(request, policy);
        return std::nullopt;
    } catch (const ModbusError& error) {
        if (error.came_back() != CameBack::copy_in_doubt &&
            error.came_back() != CameBack::copy_maybe_earlier)
            throw;
        // Set aside as an earlier write's second reply, it may have been
        // this one's: only the value can tell.
        own_copy = error.came_back() == CameBack::copy_in_doubt;
    }
    if (reading_back)
        reading_back();
    // The read-back is its own exchange within the write's turn: what waits
    // behind gets its time too, its request asked at most twice (once more
    // when its only answer came too soon), each listened to for twice the
    // time-out, late answers included.
    if (policy.longer)
        policy.longer(4 * policy.timeout);
    const std::uint8_t read[6] = {
        request[0], function_code::read_holding_registers, request[2], request[3], 0, 1};
    Policy once = policy;
    once.retries = 0;
    ReadBack back;
    try {
        back.value = run(read, once).at(0);
    } catch (const ModbusError& error) {
        back.failure = error;
    }
    back.echoed = echoed_;
    back.echo_free = line_.echo_free();
    const WriteSettled settled = settle_write(address, value, slave, own_copy, back);
    if (settled.failure)
        throw *settled.failure;
    return settled.remark;
}

std::vector<quint16> Exchange::run_unwrapped(const std::uint8_t (&request)[6],
                                             const Policy& policy) {
    LineJudge::Adu adu;
    std::copy(std::begin(request), std::end(request), adu.begin());
    const auto crc = calculate_crc16(std::vector<int>(std::begin(request), std::end(request)));
    adu[6] = std::uint8_t(crc[0]);
    adu[7] = std::uint8_t(crc[1]);
    LineJudge judge(settings_, line_, adu, policy.timeout, policy.retries, port_.now());
    echoed_ = false;
    try {
        const std::vector<std::uint8_t> reply = transact(judge, adu, policy);
        echoed_ = judge.echoed();
        return check(request, reply, judge);
    } catch (const ModbusError&) {
        echoed_ = judge.echoed();
        throw;
    }
}

[[noreturn]] void Exchange::fail_on_event(SerialPort::Event event, LineJudge& judge) {
    judge.interrupted();
    if (event == SerialPort::Event::closed)
        throw ModbusError(
            ModbusError::Kind::closed,
            sends_ == 0
                ? QStringLiteral("the connection to %1 was closed; nothing was sent").arg(device_)
                : QStringLiteral("the connection to %1 was closed").arg(device_));
    throw ModbusError(
        ModbusError::Kind::port_lost,
        QStringLiteral("serial port %1 is gone: the device hung up or reported an error; check "
                       "the adapter and connect again")
            .arg(device_));
}

void Exchange::check_interrupt(const Policy& policy, LineJudge& judge, int slave) {
    if (!policy.stopped || !policy.stopped())
        return;
    // An answer on its way, or due within what the slave lately takes, is
    // let come: a healthy read is not made to fail, nor its request to hold
    // the next one, for a Stop that came as it was being answered.
    const SerialPort::Time now = port_.now();
    if (!stop_at_)
        stop_at_ = judge.stop_grace(now);
    if (now < *stop_at_)
        return;
    stop(judge, slave);
}

void Exchange::stop(LineJudge& judge, int slave) {
    // Whatever the slave still sends is the judge's to wait out before the
    // next request.
    judge.interrupted();
    throw ModbusError(ModbusError::Kind::stopped,
                      sends_ == 0 ? QStringLiteral("stopped before it was sent")
                                  : QStringLiteral("stopped before slave %1 answered").arg(slave));
}

std::vector<std::uint8_t> Exchange::transact(LineJudge& judge, const LineJudge::Adu& adu,
                                             const Policy& policy) {
    const bool trace = policy.trace;
    using Do = LineJudge::Decision::Do;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(512);
    const auto take_in = [&] {
        bytes.clear();
        // A flooded line never empties; the judge must get a look in.
        if (!port_.take(bytes, 4096))
            fail_on_event(SerialPort::Event::lost, judge);
        judge.arrived(bytes.data(), bytes.size(), port_.now());
    };
    stop_at_.reset();
    bool told_held = false;
    bool told_longer = false;
    for (;;) {
        LineJudge::Decision decision = judge.next(port_.now());
        if (policy.longer && !told_longer && judge.copy_in_doubt()) {
            told_longer = true;
            // Listening on to twice the time-out, then one read without retry.
            policy.longer(2 * policy.timeout);
        }
        // Asked to stop, and let run for its answer: not past then, and no
        // request sent again.
        if (stop_at_ && decision.what != Do::take && decision.what != Do::fail &&
            (decision.what == Do::send || port_.now() >= *stop_at_))
            stop(judge, adu[0]);
        switch (decision.what) {
        case Do::wait: {
            // Told only where the operator would wonder at the wait.
            if (policy.held && sends_ == 0 && !told_held &&
                decision.held_until != SerialPort::Time{} &&
                decision.held_until - port_.now() >= held_worth_telling) {
                told_held = true;
                policy.held(std::chrono::ceil<std::chrono::milliseconds>(decision.held_until -
                                                                         port_.now()));
            }
            const SerialPort::Event event =
                port_.wait(stop_at_ ? std::min(decision.until, *stop_at_) : decision.until);
            if (event == SerialPort::Event::data)
                take_in();
            else if (event == SerialPort::Event::interrupted)
                check_interrupt(policy, judge, adu[0]);
            else if (event != SerialPort::Event::quiet)
                fail_on_event(event, judge);
            break;
        }
        case Do::send: {
            // A link closed, or a device gone, since the last look sends
            // nothing more; bytes that came meanwhile are the judge's.
            const SerialPort::Event event = port_.wait(port_.now());
            if (event == SerialPort::Event::data) {
                take_in();
                break;
            }
            if (event == SerialPort::Event::interrupted) {
                check_interrupt(policy, judge, adu[0]);
                break;
            }
            if (event != SerialPort::Event::quiet)
                fail_on_event(event, judge);
            if (trace)
                qCDebug(lc_link).noquote()
                    << "sending" << format_frame(std::vector<int>(adu.begin(), adu.end()));
            // The request begins to go out as the write begins; a copy back
            // is timed from then.
            const SerialPort::Time sending = port_.now();
            const int error_number = port_.send(adu.data(), adu.size());
            if (error_number == EIO || error_number == ENXIO || error_number == EBADF)
                fail_on_event(SerialPort::Event::lost, judge);
            if (error_number != 0) {
                judge.interrupted();
                throw ModbusError(
                    ModbusError::Kind::port_error,
                    QStringLiteral("serial port %1: %2")
                        .arg(device_, QString::fromLocal8Bit(strerror(error_number))));
            }
            ++sends_;
            judge.sent(sending);
            break;
        }
        case Do::take:
            if (trace)
                qCDebug(lc_link).noquote() << "received" << frame_text(decision.frame);
            return std::move(decision.frame);
        case Do::fail:
            if (trace && !decision.frame.empty())
                qCDebug(lc_link).noquote() << "received" << frame_text(decision.frame);
            qCDebug(lc_link).noquote() << decision.failure->description();
            throw *decision.failure;
        }
    }
}

std::vector<quint16> Exchange::check(const std::uint8_t (&request)[6],
                                     const std::vector<std::uint8_t>& reply, LineJudge& judge) {
    using K = ModbusError::Kind;
    const int slave = request[0];
    const int function = request[1];
    const int length = int(reply.size());

    if (length == 5 && reply[1] == (function | 0x80)) {
        const int code = reply[2];
        throw ModbusError(K::exception,
                          QStringLiteral("slave %1 answered with exception %2 (%3)")
                              .arg(slave)
                              .arg(code)
                              .arg(modbus_exception_meaning(code)),
                          code);
    }
    if (reply[1] != function) {
        judge.answer_refused();
        throw rejected(K::malformed_answer, slave,
                       QStringLiteral("it answered with function %1 to a function %2 request")
                           .arg(reply[1] & 0x7F)
                           .arg(function));
    }

    if (function == function_code::read_holding_registers) {
        const int asked = (request[4] << 8) | request[5];
        const int carried = length >= 3 ? reply[2] : 0;
        if (carried != 2 * asked || length != 5 + carried) {
            judge.answer_refused();
            if (carried % 2 == 0 && length == 5 + carried)
                throw rejected(
                    K::malformed_answer, slave,
                    QStringLiteral("it carried %1 %2, %3 requested")
                        .arg(carried / 2)
                        .arg(carried == 2 ? QStringLiteral("value") : QStringLiteral("values"))
                        .arg(asked));
            throw rejected(
                K::malformed_answer, slave,
                QStringLiteral("its byte count %1 does not match its length").arg(carried));
        }
        std::vector<quint16> registers;
        registers.reserve(std::size_t(asked));
        for (int i = 0; i < asked; ++i)
            registers.push_back(quint16((reply[3 + 2 * i] << 8) | reply[4 + 2 * i]));
        return registers;
    }

    // A function-6 reply that carries another register or value has not
    // confirmed this write.
    if (length != 8 || std::memcmp(reply.data(), request, sizeof request) != 0) {
        judge.answer_refused();
        throw rejected(K::not_echoed, slave,
                       QStringLiteral("the reply does not echo register %1 and value %2 (it "
                                      "carried register %3 and value %4)")
                           .arg((request[2] << 8) | request[3])
                           .arg((request[4] << 8) | request[5])
                           .arg(length >= 4 ? (reply[2] << 8) | reply[3] : -1)
                           .arg(length >= 6 ? (reply[4] << 8) | reply[5] : -1));
    }
    return {};
}
