#include "modbus_link.h"

#include "port_names.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>

#include <modbus/modbus.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>

Q_LOGGING_CATEGORY(lc_link, "modbus.link")

namespace {

std::atomic<bool> g_debug{false};

// Serial lines need a silent gap of 3.5 characters between frames to tell
// them apart; above 19200 baud the gap is fixed at 1.75 ms.
std::chrono::microseconds silent_interval(const SerialSettings& s) {
    if (s.baudrate > 19200)
        return std::chrono::microseconds(1750);
    const int bits_per_char = 1 + s.bytesize + (s.parity == 'N' ? 0 : 1) + s.stopbits;
    return std::chrono::microseconds(3500000LL * bits_per_char / std::max(1, s.baudrate));
}

QString seconds_text(int milliseconds) {
    return QString::number(milliseconds / 1000.0);
}

bool is_exception(int error_number) {
    return error_number > MODBUS_ENOBASE && error_number < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX;
}

bool is_frame_error(int error_number) {
    switch (error_number) {
    case EMBBADCRC:
    case EMBBADDATA:
    case EMBBADEXC:
    case EMBUNKEXC:
    case EMBMDATA:
    case EMBBADSLAVE:
        return true;
    default:
        return false;
    }
}

void check_slave(int slave) {
    const QString problem = slave_address_problem(IntegerText::from_int64(slave));
    if (!problem.isEmpty())
        throw ModbusError(problem);
}

} // namespace

ModbusError::ModbusError(const QString& description)
    : std::runtime_error(description.toStdString()), description_(description) {}

QString slave_address_problem(const IntegerText& slave) {
    if (slave.in_range(1, 247))
        return {};
    if (slave.in_range(0, 0))
        return QStringLiteral("slave address 0 is the broadcast address, which no slave answers; "
                              "use 1-247");
    return QStringLiteral("slave address %1 is out of range (1-247)").arg(slave.to_string());
}

QString modbus_exception_meaning(int code) {
    switch (code) {
    case 1:
        return QStringLiteral("illegal function");
    case 2:
        return QStringLiteral("illegal data address");
    case 3:
        return QStringLiteral("illegal data value");
    case 4:
        return QStringLiteral("slave device failure");
    case 5:
        return QStringLiteral("acknowledge");
    case 6:
        return QStringLiteral("slave device busy");
    case 7:
        return QStringLiteral("negative acknowledge");
    case 8:
        return QStringLiteral("memory parity error");
    case 10:
        return QStringLiteral("gateway path unavailable");
    case 11:
        return QStringLiteral("gateway target device failed to respond");
    default:
        return QStringLiteral("unknown exception");
    }
}

void ModbusLink::set_debug(bool enabled) {
    g_debug = enabled;
}

ModbusLink::ModbusLink(const SerialSettings& settings, int response_timeout_ms)
    : device_(device_for_port(settings.port)), settings_(settings),
      response_timeout_ms_(response_timeout_ms) {
    if (settings.parity != 'N' && settings.parity != 'E' && settings.parity != 'O')
        throw ModbusError(QStringLiteral("parity must be N, E or O"));
    if (settings.bytesize < 5 || settings.bytesize > 8)
        throw ModbusError(QStringLiteral("%1 data bits cannot be used").arg(settings.bytesize));
    if (settings.stopbits != 1 && settings.stopbits != 2)
        throw ModbusError(QStringLiteral("%1 stop bits cannot be used").arg(settings.stopbits));
    if (response_timeout_ms <= 0)
        throw ModbusError(QStringLiteral("the response time-out must be positive"));

    const QByteArray path = device_.toLocal8Bit();
    ctx_ = modbus_new_rtu(path.constData(), settings.baudrate, settings.parity, settings.bytesize,
                          settings.stopbits);
    if (!ctx_) {
        const int error_number = errno;
        throw ModbusError(QStringLiteral("cannot set up %1: %2")
                              .arg(device_, QString::fromLocal8Bit(modbus_strerror(error_number))));
    }
    modbus_set_debug(ctx_, g_debug ? TRUE : FALSE);
    // Never let libmodbus reopen the port or resynchronise by itself: a failed
    // exchange is reported, and the input is flushed before the next one.
    modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
    qCDebug(lc_link) << "created link for" << settings.port << "on" << device_;
}

ModbusLink::~ModbusLink() {
    close();
    modbus_free(ctx_);
}

bool ModbusLink::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connected_)
        return true;
    if (closed_for_good_) {
        last_error_ = QStringLiteral("%1 has been closed; connect again").arg(device_);
        qCWarning(lc_link).noquote() << "not reopening:" << last_error_;
        return false;
    }
    if (modbus_connect(ctx_) == -1) {
        const int error_number = errno;
        const QFileInfo info(device_);
        const QString shown =
            info.isSymLink()
                ? QStringLiteral("%1 (linked to %2)").arg(device_, info.symLinkTarget())
                : device_;
        last_error_ = QStringLiteral("cannot open %1: %2")
                          .arg(shown, QString::fromLocal8Bit(modbus_strerror(error_number)));
        qCWarning(lc_link).noquote() << last_error_;
        return false;
    }
    connected_ = true;
    last_error_.clear();
    flush_input_locked("port opened");
    qCDebug(lc_link).noquote() << "opened" << device_;
    return true;
}

bool ModbusLink::is_open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

void ModbusLink::close() {
    closing_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    closed_for_good_ = true;
    if (connected_) {
        modbus_close(ctx_);
        connected_ = false;
        qCDebug(lc_link).noquote() << "closed" << device_;
    }
}

void ModbusLink::set_response_timeout(int milliseconds) {
    if (milliseconds <= 0)
        throw ModbusError(QStringLiteral("the response time-out must be positive"));
    std::lock_guard<std::mutex> lock(mutex_);
    response_timeout_ms_ = milliseconds;
}

void ModbusLink::set_retry_count(int count) {
    if (count < 0)
        throw ModbusError(QStringLiteral("the retry count cannot be negative"));
    std::lock_guard<std::mutex> lock(mutex_);
    retry_count_ = count;
}

int ModbusLink::retry_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return retry_count_;
}

QString ModbusLink::last_error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_error_;
}

void ModbusLink::flush_input_locked(const char* why) {
    int pending = 0;
    const int fd = modbus_get_socket(ctx_);
    if (fd >= 0 && ioctl(fd, FIONREAD, &pending) == 0 && pending > 0)
        qCDebug(lc_link) << "discarding" << pending << "stale byte(s):" << why;
    modbus_flush(ctx_);
}

std::chrono::milliseconds ModbusLink::late_answer_window() const {
    return std::chrono::milliseconds(response_timeout_ms_ / 4);
}

void ModbusLink::wait_out_late_answer_locked() {
    // RTU answers carry nothing that ties them to their request: an answer
    // that comes after its time-out would pass for the answer to the next
    // request of the same size. So after a time-out the line must stay quiet
    // for a while before anything is sent; whatever comes in the meantime is
    // that late answer, and is discarded.
    const int fd = modbus_get_socket(ctx_);
    while (fd >= 0 && !closing_) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= late_answer_until_)
            return;
        pollfd in{fd, POLLIN, 0};
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(late_answer_until_ - now);
        if (::poll(&in, 1, int(wait.count()) + 1) > 0 && (in.revents & POLLIN)) {
            flush_input_locked("a late answer");
            // Let the rest of that frame arrive and go too.
            late_answer_until_ = std::max(late_answer_until_, std::chrono::steady_clock::now() +
                                                                  std::chrono::milliseconds(50) +
                                                                  silent_interval(settings_));
        } else if (in.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            return;
        }
    }
}

QString ModbusLink::describe_failure(int error_number, int slave, qint64 elapsed_ms) const {
    if (error_number == ETIMEDOUT) {
        // The response time-out only runs until the first byte; a frame that
        // starts and then stops ends at the shorter byte time-out instead.
        if (elapsed_ms < response_timeout_ms_ * 7 / 8)
            return QStringLiteral("incomplete response from slave %1: the frame stopped short")
                .arg(slave);
        return QStringLiteral("no response from slave %1 within %2 s")
            .arg(slave)
            .arg(seconds_text(response_timeout_ms_));
    }
    const QString reason = frame_problem_.isEmpty()
                               ? QString::fromLocal8Bit(modbus_strerror(error_number))
                               : frame_problem_;
    if (is_frame_error(error_number))
        return QStringLiteral("response from slave %1 rejected: %2").arg(slave).arg(reason);
    return QStringLiteral("serial port %1: %2").arg(device_, reason);
}

template <typename Exchange>
ModbusResponse ModbusLink::exchange(int slave, const char* what, Exchange&& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connected_)
        throw ModbusError(QStringLiteral("serial port %1 is not open").arg(device_));

    modbus_set_slave(ctx_, slave);
    modbus_set_response_timeout(ctx_, static_cast<uint32_t>(response_timeout_ms_ / 1000),
                                static_cast<uint32_t>((response_timeout_ms_ % 1000) * 1000));
    // The gap allowed inside a frame stays well below the wait for its first
    // byte, so a frame that stops short is told apart from no answer at all.
    const int byte_timeout_ms = std::max(1, std::min(500, response_timeout_ms_ / 4));
    modbus_set_byte_timeout(ctx_, 0, static_cast<uint32_t>(byte_timeout_ms * 1000));
    const int fd = modbus_get_socket(ctx_);

    for (int attempt = 0;; ++attempt) {
        // Keep the line silent between frames, so that fast polling never runs
        // our request into the tail of the previous exchange on a real bus.
        const auto quiet_until = last_activity_ + silent_interval(settings_);
        if (std::chrono::steady_clock::now() < quiet_until)
            std::this_thread::sleep_until(quiet_until);
        wait_out_late_answer_locked();
        flush_input_locked("before a request");
        frame_problem_.clear();
        QElapsedTimer elapsed;
        elapsed.start();
        const int rc = call();
        const int error_number = errno;
        last_activity_ = std::chrono::steady_clock::now();

        if (rc >= 0) {
            // A frame followed at once by more bytes is not a valid frame.
            int pending = 0;
            if (ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) {
                flush_input_locked("after the response");
                throw ModbusError(QStringLiteral("response from slave %1 rejected: %2 unexpected "
                                                 "byte(s) followed it")
                                      .arg(slave)
                                      .arg(pending));
            }
            ModbusResponse response;
            response.registers.resize(static_cast<size_t>(rc));
            return response;
        }

        flush_input_locked("after a failed exchange");
        if (is_exception(error_number)) {
            ModbusResponse response;
            response.error = true;
            response.exception_code = error_number - MODBUS_ENOBASE;
            response.description = QStringLiteral("slave %1 answered with exception %2 (%3)")
                                       .arg(slave)
                                       .arg(response.exception_code)
                                       .arg(modbus_exception_meaning(response.exception_code));
            return response;
        }
        const QString description = describe_failure(error_number, slave, elapsed.elapsed());
        if (error_number == ETIMEDOUT)
            late_answer_until_ = last_activity_ + late_answer_window();
        if (error_number == ETIMEDOUT && attempt < retry_count_ && !closing_) {
            qCDebug(lc_link).noquote() << what << "attempt" << attempt + 1
                                       << "failed:" << description << "- sending again";
            continue;
        }
        qCDebug(lc_link).noquote() << what << "failed:" << description;
        throw ModbusError(description);
    }
}

ModbusResponse ModbusLink::read_holding_registers(int start, int count, int slave) {
    check_slave(slave);
    if (start < 0 || start > 65535)
        throw ModbusError(QStringLiteral("start address %1 is out of range (0-65535)").arg(start));
    if (count < 1 || count > MODBUS_MAX_READ_REGISTERS)
        throw ModbusError(QStringLiteral("read count %1 is out of range (1-125)").arg(count));
    if (start + count - 1 > 65535)
        throw ModbusError(
            QStringLiteral("end address %1 exceeds maximum (65535)").arg(start + count - 1));

    std::vector<uint16_t> values(static_cast<size_t>(count));
    ModbusResponse response = exchange(
        slave, "read", [&] { return modbus_read_registers(ctx_, start, count, values.data()); });
    if (response.is_error())
        return response;
    if (response.registers.size() != values.size())
        throw ModbusError(QStringLiteral("response from slave %1 carried %2 values, %3 requested")
                              .arg(slave)
                              .arg(response.registers.size())
                              .arg(count));
    response.registers.assign(values.begin(), values.end());
    return response;
}

ModbusResponse ModbusLink::write_register(int address, qint64 value, int slave) {
    check_slave(slave);
    if (address < 0 || address > 65535)
        throw ModbusError(
            QStringLiteral("register address %1 is out of range (0-65535)").arg(address));
    if (value < 0 || value > 65535)
        throw ModbusError(
            QStringLiteral("value %1 does not fit in a register (0-65535)").arg(value));

    // libmodbus takes any function-6 reply as success without comparing its
    // echo with the request; a slave that answers with another register or
    // value has not confirmed this write, so the reply is compared here.
    const std::uint8_t request[6] = {
        static_cast<std::uint8_t>(slave),        MODBUS_FC_WRITE_SINGLE_REGISTER,
        static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xFF),
        static_cast<std::uint8_t>(value >> 8),   static_cast<std::uint8_t>(value & 0xFF)};
    ModbusResponse response = exchange(slave, "write", [&] {
        if (modbus_send_raw_request(ctx_, request, int(sizeof request)) == -1)
            return -1;
        std::uint8_t reply[MODBUS_RTU_MAX_ADU_LENGTH];
        const int length = modbus_receive_confirmation(ctx_, reply);
        if (length == -1)
            return -1;
        if (reply[0] != request[0]) {
            errno = EMBBADSLAVE;
            return -1;
        }
        if (length == 5 && reply[1] == (MODBUS_FC_WRITE_SINGLE_REGISTER | 0x80)) {
            errno = reply[2] > 0 && reply[2] < MODBUS_EXCEPTION_MAX ? MODBUS_ENOBASE + reply[2]
                                                                    : EMBBADEXC;
            return -1;
        }
        if (length != 8 || std::memcmp(reply, request, sizeof request) != 0) {
            frame_problem_ =
                QStringLiteral("the reply does not echo register %1 and value %2 (it carried "
                               "register %3 and value %4)")
                    .arg(address)
                    .arg(value)
                    .arg(length >= 4 ? (reply[2] << 8) | reply[3] : -1)
                    .arg(length >= 6 ? (reply[4] << 8) | reply[5] : -1);
            errno = EMBBADDATA;
            return -1;
        }
        return 1;
    });
    response.registers.clear();
    return response;
}
