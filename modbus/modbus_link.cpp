#include "modbus_link.h"

#include "answer_frame.h"
#include "line_timing.h"
#include "port_holder.h"
#include "port_names.h"
#include "request_checks.h"
#include "rtu_preview.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>

#include <modbus/modbus.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lc_link, "modbus.link")

using namespace line_timing;

namespace {

std::atomic<bool> g_debug{false};

// The length of the frame whose beginning this is, as its function code and
// byte count tell it, or 0 while they do not tell (too few bytes yet, or a
// function code no answer to this master carries).
int claimed_frame_length(const std::uint8_t* frame, std::size_t size) {
    if (size < 2)
        return 0;
    if (frame[1] & 0x80)
        return 5;
    switch (frame[1]) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS: {
        if (size < 3)
            return 0;
        const int length = 5 + frame[2];
        return length <= MODBUS_RTU_MAX_ADU_LENGTH ? length : 0;
    }
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        return 8;
    default:
        return 0;
    }
}

// A time-out as set, e.g. "2" or "0.4".
QString seconds_text(int milliseconds) {
    return QString::number(milliseconds / 1000.0);
}

// A measured time, e.g. "2.47".
QString measured_seconds(std::chrono::steady_clock::duration elapsed) {
    return QString::number(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 1000.0, 'f', 2);
}

// ppoll() waits to the nanosecond; poll() only to the millisecond, which is
// half the silence between frames at 19200 baud.
timespec as_timespec(std::chrono::steady_clock::duration duration) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}

QString system_error_text(int error_number) {
    return QString::fromLocal8Bit(strerror(error_number));
}

// libmodbus's own error numbers lie above the system's; its texts for them
// are not the program's to show.
QString port_error_text(int error_number) {
    if (error_number < MODBUS_ENOBASE)
        return system_error_text(error_number);
    return QStringLiteral("the serial driver reported error %1").arg(error_number);
}

void refuse_if(const QString& problem) {
    if (!problem.isEmpty())
        throw ModbusError(ModbusError::Kind::bad_request, problem);
}

} // namespace

// libmodbus's context for one port, freed with the link.
class ModbusLink::Rtu {
public:
    explicit Rtu(modbus_t* context) : ctx(context) {}
    ~Rtu() { modbus_free(ctx); }
    Rtu(const Rtu&) = delete;
    Rtu& operator=(const Rtu&) = delete;

    modbus_t* const ctx;
};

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

ModbusLink::Turn::Turn(Turn&& other) noexcept : link_(other.link_), ticket_(other.ticket_) {
    other.link_ = nullptr;
}

ModbusLink::Turn& ModbusLink::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        if (link_)
            link_->release_turn(ticket_);
        link_ = other.link_;
        ticket_ = other.ticket_;
        other.link_ = nullptr;
    }
    return *this;
}

ModbusLink::Turn::~Turn() {
    if (link_)
        link_->release_turn(ticket_);
}

ModbusLink::ModbusLink(const SerialSettings& settings, int response_timeout_ms)
    : device_(device_for_port(settings.port)), settings_(settings),
      requested_timeout_ms_(response_timeout_ms), response_timeout_ms_(response_timeout_ms) {
    using K = ModbusError::Kind;
    if (settings.parity != 'N' && settings.parity != 'E' && settings.parity != 'O')
        throw ModbusError(K::bad_settings, QStringLiteral("parity must be N, E or O"));
    if (settings.bytesize < 5 || settings.bytesize > 8)
        throw ModbusError(K::bad_settings,
                          QStringLiteral("%1 data bits cannot be used").arg(settings.bytesize));
    if (settings.stopbits != 1 && settings.stopbits != 2)
        throw ModbusError(K::bad_settings,
                          QStringLiteral("%1 stop bits cannot be used").arg(settings.stopbits));
    if (settings.baudrate <= 0)
        throw ModbusError(K::bad_settings,
                          QStringLiteral("baud rate %1 cannot be used").arg(settings.baudrate));
    if (response_timeout_ms <= 0)
        throw ModbusError(K::bad_settings,
                          QStringLiteral("the response time-out must be positive"));

    const QByteArray path = device_.toLocal8Bit();
    modbus_t* const context = modbus_new_rtu(path.constData(), settings.baudrate, settings.parity,
                                             settings.bytesize, settings.stopbits);
    if (!context) {
        const int error_number = errno;
        throw ModbusError(
            K::bad_settings,
            QStringLiteral("cannot set up %1: %2").arg(device_, port_error_text(error_number)));
    }
    rtu_ = std::make_unique<Rtu>(context);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        const int error_number = errno;
        throw ModbusError(
            K::port_unusable,
            QStringLiteral("cannot set up %1: %2").arg(device_, system_error_text(error_number)));
    }
    received_.reserve(longest_rtu_frame);
    modbus_set_debug(context, g_debug ? TRUE : FALSE);
    // Never let libmodbus reopen the port or resynchronise by itself: a failed
    // exchange is reported, and the line is cleared before the next one.
    modbus_set_error_recovery(context, MODBUS_ERROR_RECOVERY_NONE);
    qCDebug(lc_link) << "created link for" << settings.port << "on" << device_;
}

ModbusLink::~ModbusLink() {
    close();
    if (wake_fd_ >= 0)
        ::close(wake_fd_);
}

namespace {

// Why a port would not open, as the operator can act on it.
ModbusError::Kind open_failure_kind(int error_number) {
    using K = ModbusError::Kind;
    switch (error_number) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return K::port_missing;
    case EACCES:
    case EPERM:
        return K::port_permission;
    case EBUSY:
    case EWOULDBLOCK:
        return K::port_in_use;
    case EISDIR:
    case ENOTTY:
        return K::not_serial;
    default:
        return K::port_unusable;
    }
}

bool in_group(gid_t group_id) {
    if (::getegid() == group_id)
        return true;
    gid_t groups[256];
    const int count = ::getgroups(256, groups);
    return std::find(groups, groups + std::max(count, 0), group_id) != groups + std::max(count, 0);
}

// What the operator can do about a port the system will not let them open.
// Nothing that the device's owner and mode explain when the operator is root
// or already in its group: a sandbox, a container's device rules or a mount
// without devices keep them out, not the permissions.
QString permission_advice(const QString& device) {
    struct stat node = {};
    if (::stat(QFile::encodeName(device).constData(), &node) != 0 || ::geteuid() == 0)
        return {};
    const mode_t group_rw = S_IRGRP | S_IWGRP;
    if ((node.st_mode & group_rw) == group_rw) {
        if (in_group(node.st_gid))
            return {};
        if (const group* owners = ::getgrgid(node.st_gid))
            return QStringLiteral("add your user to the %1 group and log in again")
                .arg(QString::fromLocal8Bit(owners->gr_name));
    }
    if (node.st_uid == ::geteuid())
        return {};
    if (const passwd* owner = ::getpwuid(node.st_uid))
        return QStringLiteral("only %1 may open it").arg(QString::fromLocal8Bit(owner->pw_name));
    return {};
}

QString open_failure_reason(ModbusError::Kind kind, int error_number, const QString& device) {
    using K = ModbusError::Kind;
    switch (kind) {
    case K::port_missing:
        return QStringLiteral("no such device: is the adapter plugged in?");
    case K::port_permission: {
        const QString advice = permission_advice(device);
        return advice.isEmpty() ? QStringLiteral("permission denied")
                                : QStringLiteral("permission denied: %1").arg(advice);
    }
    case K::port_in_use: {
        const auto holder = port_holder(device);
        if (!holder)
            return QStringLiteral("in use by another program");
        if (holder->is_this_process)
            return QStringLiteral("in use by another connection of this program");
        return QStringLiteral("in use by another program (%1)")
            .arg(holder->name.isEmpty()
                     ? QStringLiteral("pid %1").arg(holder->pid)
                     : QStringLiteral("%1, pid %2").arg(holder->name).arg(holder->pid));
    }
    case K::not_serial:
        return QStringLiteral("not a serial device");
    default:
        return system_error_text(error_number);
    }
}

} // namespace

ModbusError ModbusLink::open_failure(ModbusError::Kind kind, const QString& shown,
                                     const QString& reason) {
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
    lock_fd_ = -1;
    ModbusError error(kind, QStringLiteral("%1: %2").arg(shown, reason));
    qCWarning(lc_link).noquote() << "cannot open" << error.description();
    return error;
}

void ModbusLink::open() {
    using K = ModbusError::Kind;
    std::lock_guard<std::mutex> lock(mutex_);
    if (connected_)
        return;
    if (closed_for_good_) {
        const ModbusError error(K::not_open,
                                QStringLiteral("%1 has been closed; connect again").arg(device_));
        qCWarning(lc_link).noquote() << "not reopening:" << error.description();
        throw error;
    }
    const QFileInfo info(device_);
    const QString shown =
        info.isSymLink() ? QStringLiteral("%1 (linked to %2)").arg(device_, info.symLinkTarget())
                         : device_;
    const auto refuse = [&](int error_number) {
        const K kind = open_failure_kind(error_number);
        return open_failure(kind, shown, open_failure_reason(kind, error_number, device_));
    };

    // Two masters on one line garble each other's frames, and each would
    // show the other's answers as its own. The lock is taken before libmodbus
    // opens the port, because its open already changes the line's settings.
    const QByteArray path = device_.toLocal8Bit();
    lock_fd_ = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (lock_fd_ < 0)
        throw refuse(errno);
    // A file, a pipe or /dev/null opens as well as a port does, and would
    // take every request without a word.
    if (!::isatty(lock_fd_))
        throw refuse(ENOTTY);
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0)
        throw refuse(errno);
    if (modbus_connect(rtu_->ctx) == -1) {
        const int error_number = errno;
        // libmodbus refuses a baud rate the terminal does not know with EINVAL.
        if (error_number == EINVAL)
            throw open_failure(K::port_unusable, shown,
                               QStringLiteral("the port does not take these settings"));
        throw refuse(error_number);
    }
    fd_ = modbus_get_socket(rtu_->ctx);
    // Programs that do not know the lock are kept out by the terminal itself.
    // A serial port forgets exclusive mode when its last user closes it, a
    // crashed one too; a pseudo-terminal (a simulated or networked port)
    // keeps it for as long as its other end is open, and would stay shut to
    // everyone but root after a crash. There the lock alone keeps guard.
    struct stat node = {};
    const bool pseudo_terminal = ::fstat(fd_, &node) == 0 && S_ISCHR(node.st_mode) &&
                                 major(node.st_rdev) >= 136 && major(node.st_rdev) <= 143;
    if (!pseudo_terminal && ::ioctl(fd_, TIOCEXCL) != 0)
        qCDebug(lc_link).noquote() << "cannot make" << device_ << "exclusive:" << strerror(errno);
    connected_ = true;
    discard_input_locked();
    last_activity_ = Clock::now();
    qCDebug(lc_link).noquote() << "opened" << device_;
}

bool ModbusLink::is_open() const {
    return connected_;
}

void ModbusLink::close() {
    closing_ = true;
    // Wakes an exchange that waits for an answer, so that the lock below is
    // had at once rather than after a time-out.
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    turns_.close();
    std::lock_guard<std::mutex> lock(mutex_);
    closed_for_good_ = true;
    if (connected_) {
        // A terminal keeps exclusive mode while any descriptor holds it open.
        ::ioctl(fd_, TIOCNXCL);
        modbus_close(rtu_->ctx);
        fd_ = -1;
        ::close(lock_fd_);
        lock_fd_ = -1;
        connected_ = false;
        qCDebug(lc_link).noquote() << "closed" << device_;
    }
}

void ModbusLink::set_response_timeout(int milliseconds) {
    if (milliseconds <= 0)
        throw ModbusError(ModbusError::Kind::bad_settings,
                          QStringLiteral("the response time-out must be positive"));
    requested_timeout_ms_ = milliseconds;
}

void ModbusLink::set_retry_count(int count) {
    if (count < 0)
        throw ModbusError(ModbusError::Kind::bad_settings,
                          QStringLiteral("the retry count cannot be negative"));
    retry_count_ = count;
}

int ModbusLink::retry_count() const {
    return retry_count_;
}

ModbusLink::Turn ModbusLink::reserve_turn() {
    return Turn(this, turns_.draw());
}

void ModbusLink::wait_for_turn(const Turn& turn) {
    if (turn.link_ != this)
        return;
    turns_.wait_until_served(turn.ticket_);
}

void ModbusLink::release_turn(std::uint64_t ticket) {
    turns_.give_back(ticket);
}

void ModbusLink::wait_for_turn_or_give_up(Turn& turn) {
    if (turn.link_ == this) {
        turns_.wait_until_served_or_closed(turn.ticket_);
        return;
    }
    turn = Turn(this, turns_.draw());
    if (turns_.wait_until_served_or_closed(turn.ticket_,
                                           std::chrono::milliseconds(requested_timeout_ms_)) ==
        TurnQueue::Wait::gave_up)
        throw ModbusError(
            ModbusError::Kind::queue_timeout,
            QStringLiteral("%1 earlier request(s) still held the link after %2 s; this one "
                           "was not sent")
                .arg(turns_.held_ahead_of(turn.ticket_))
                .arg(seconds_text(requested_timeout_ms_)));
}

ModbusLink::LineEvent ModbusLink::wait_line_locked(Clock::time_point until) {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const auto left = std::max(Clock::duration::zero(), until - Clock::now());
        const timespec timeout = as_timespec(left);
        const int rc = ::ppoll(fds, 2, &timeout, nullptr);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0 || (fds[1].revents & POLLIN))
            return rc < 0 ? LineEvent::lost : LineEvent::closed;
        // A device that is unplugged, or a terminal whose other end is gone,
        // reports an error or a hang-up for ever, whether or not bytes wait.
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            return LineEvent::lost;
        if (fds[0].revents & POLLIN)
            return LineEvent::data;
        if (rc == 0 && Clock::now() >= until)
            return LineEvent::quiet;
    }
}

int ModbusLink::discard_input_locked() {
    int discarded = 0;
    std::uint8_t sink[256];
    // A flooded line never empties; the caller's deadline must get a look in.
    while (discarded < 4096) {
        int pending = 0;
        if (::ioctl(fd_, FIONREAD, &pending) != 0 || pending <= 0)
            return discarded;
        const ssize_t got =
            ::read(fd_, sink, std::min<std::size_t>(std::size_t(pending), sizeof sink));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return discarded > 0 ? discarded : -1;
        if (got == 0)
            return discarded;
        discarded += int(got);
    }
    return discarded;
}

[[noreturn]] void ModbusLink::fail_on_event_locked(LineEvent event) {
    line_dirty_ = true;
    if (event == LineEvent::closed)
        throw ModbusError(ModbusError::Kind::closed,
                          QStringLiteral("the connection to %1 was closed").arg(device_));
    throw ModbusError(
        ModbusError::Kind::port_lost,
        QStringLiteral("serial port %1 is gone: the device hung up or reported an error; check "
                       "the adapter and connect again")
            .arg(device_));
}

ModbusLink::Clock::duration ModbusLink::busy_limit_locked() const {
    return std::chrono::milliseconds(response_timeout_ms_) + longest_frame_time(settings_);
}

int ModbusLink::await_silence_locked(std::chrono::microseconds silence, bool after_answer) {
    const auto limit = busy_limit_locked();
    const auto give_up = Clock::now() + limit;
    int discarded = 0;
    const int pending = discard_input_locked();
    if (pending < 0)
        fail_on_event_locked(LineEvent::lost);
    if (pending > 0) {
        discarded += pending;
        last_activity_ = Clock::now();
    }
    for (;;) {
        const LineEvent event = wait_line_locked(last_activity_ + silence);
        if (event == LineEvent::quiet)
            return discarded;
        if (event != LineEvent::data)
            fail_on_event_locked(event);
        const int got = discard_input_locked();
        if (got < 0)
            fail_on_event_locked(LineEvent::lost);
        discarded += got;
        last_activity_ = Clock::now();
        if (last_activity_ >= give_up) {
            line_dirty_ = true;
            qCDebug(lc_link) << "discarded" << discarded << "byte(s) on a busy line";
            if (after_answer)
                throw rejected(ModbusError::Kind::bytes_after_answer, slave_,
                               QStringLiteral("bytes kept arriving after it for %1 s "
                                              "without a pause")
                                   .arg(measured_seconds(limit)));
            throw ModbusError(
                ModbusError::Kind::line_busy,
                QStringLiteral("the line is busy: bytes kept arriving for %1 s without a pause; "
                               "nothing was sent")
                    .arg(measured_seconds(limit)));
        }
    }
}

void ModbusLink::settle_after_failure_locked() {
    line_dirty_ = true;
    try {
        const int discarded = await_silence_locked(settle_interval(settings_));
        if (discarded > 0)
            qCDebug(lc_link) << "discarded" << discarded << "byte(s) after a failed exchange";
        line_dirty_ = false;
    } catch (const ModbusError& error) {
        // The failure at hand is the one to report; the next request clears
        // the line again before it goes out.
        qCDebug(lc_link).noquote() << "after a failed exchange:" << error.description();
    }
}

int ModbusLink::take_input_locked() {
    int taken = 0;
    // A flooded line never empties; the caller's deadline must get a look in.
    while (taken < 4096) {
        int pending = 0;
        if (::ioctl(fd_, FIONREAD, &pending) != 0)
            return -1;
        if (pending <= 0)
            return taken;
        const std::size_t before = received_.size();
        received_.resize(before + std::size_t(pending));
        const ssize_t got = ::read(fd_, received_.data() + before, std::size_t(pending));
        received_.resize(before + std::size_t(std::max<ssize_t>(got, 0)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return -1;
        taken += int(got);
    }
    return taken;
}

std::size_t ModbusLink::echo_length_locked(const Adu& request, int full,
                                           Clock::duration copy_back_after) const {
    // One echo to a request: a copy after it is the answer.
    if (echo_taken_ || received_.size() < request.size() ||
        !std::equal(request.begin(), request.end(), received_.begin()))
        return 0;
    if (request[1] == MODBUS_FC_READ_HOLDING_REGISTERS) {
        // A read's answer begins with its request only when the registers
        // happen to spell it; then the whole answer, and no more, is in.
        if (int(received_.size()) == full) {
            const std::vector<int> bytes(received_.begin(), received_.end());
            if (calculate_crc16(bytes) == std::vector<int>{0, 0})
                return 0;
        }
        return request.size();
    }
    if (line_echoes_)
        return request.size();
    // A copy back before the request could have crossed a wire was not sent
    // back by a transmitter: on a line without wire timing there is no echo,
    // and every copy is the reply.
    if (line_untimed_ || copy_back_after < request_crossing_time(settings_, request.size()))
        return 0;
    // A copy of a write back sooner than any reply could be is its echo.
    // An adapter that holds the echo back longer blurs the two: its line is
    // known by a read's echo, and until then a lone copy can only be taken
    // for the reply. So does a fast line: where the request crosses the
    // wire in less time than a software slave takes to answer on a virtual
    // null-modem, or a busy machine to look at the port, when the copy came
    // tells nothing.
    if (request_crossing_time(settings_, request.size()) >= timing_tells_echo &&
        copy_back_after <= write_echo_window(settings_))
        return request.size();
    // Two copies taken in at once, on a line that has sent a write back that
    // soon before, are the echo and the reply: a busy machine read the port
    // late. Elsewhere they are a slave that answered twice. A lone copy stays
    // the reply even here, for a slave's second answer that crossed the next
    // write may have been what came back so soon, and no write may fail on
    // that.
    if (writes_echoed_ && received_.size() >= 2 * request.size() &&
        std::equal(request.begin(), request.end(), received_.begin() + request.size()))
        return request.size();
    return 0;
}

ModbusLink::Arrival ModbusLink::await_answer_locked(const Adu& request, Clock::time_point sent,
                                                    Clock::time_point began) {
    // libmodbus waits on the port alone, a byte time-out at a time, for as
    // long as bytes keep coming: an answer that trickles in would hold the
    // link, and a read the window, far beyond the time-out, deaf to
    // Disconnect. So the answer is taken in here first, within a deadline,
    // and handed over once it is complete, or has stopped for as long as a
    // frame may pause.
    const int asked = (request[4] << 8) | request[5];
    const int full = request[1] == MODBUS_FC_READ_HOLDING_REGISTERS ? 5 + 2 * asked : 8;
    // A glitch of the line is a byte or two; anything longer is taken for
    // an answer that broke off.
    constexpr int longest_glitch = 2;
    const auto gap = settle_interval(settings_);
    const auto frame_end = silent_interval(settings_);
    // Twice the time-out after the request, or twice what the answer and an
    // echo take on the line at this speed (2.4 s for 125 registers at 1200
    // baud).
    const auto on_the_line =
        characters_time(settings_, 10 * std::int64_t(full + int(request.size())));
    const auto deadline = std::max(sent + 2 * std::chrono::milliseconds(response_timeout_ms_),
                                   began + 2 * on_the_line + gap);
    auto last_growth = Clock::now();
    Clock::time_point copy_back{};
    for (;;) {
        const int taken = take_input_locked();
        if (taken < 0)
            fail_on_event_locked(LineEvent::lost);
        const auto now = Clock::now();
        if (taken > 0) {
            last_growth = now;
            if (copy_back == Clock::time_point{} && received_.size() >= request.size())
                copy_back = now;
        }
        const std::size_t echo = echo_length_locked(request, full, copy_back - sent);
        const int pending = int(received_.size() - echo);
        const auto quiet = now - last_growth;
        // How long the answer says it is. A network serial server, a radio
        // link or an adapter under load hands a frame over in pieces, with
        // pauses far longer than the silence between frames; a frame that
        // says how long it is has not ended until it is that long, or until
        // the deadline. Until the request's own length is in, what came may
        // be the beginning of its echo, which tells nothing.
        const bool may_be_echo = echo == 0 && !echo_taken_ && received_.size() < request.size() &&
                                 std::equal(received_.begin(), received_.end(), request.begin());
        const int claimed =
            may_be_echo ? int(request.size())
                        : claimed_frame_length(received_.data() + echo, std::size_t(pending));
        const auto take_echo = [&] {
            if (echo == 0)
                return;
            received_.erase(received_.begin(), received_.begin() + std::ptrdiff_t(echo));
            echoed_ = true;
            echo_taken_ = true;
            if (request[1] != MODBUS_FC_READ_HOLDING_REGISTERS && !line_echoes_)
                write_echo_unproven_ = true;
            // A late look at the port only makes a copy look later.
            if (request[1] != MODBUS_FC_READ_HOLDING_REGISTERS && !writes_echoed_ &&
                copy_back - sent <= write_echo_window(settings_)) {
                qCDebug(lc_link) << "the line sent a write back before any reply could come";
                writes_echoed_ = true;
            }
        };
        // The request's own echo, followed by the silence that ends a frame:
        // the answer is still to come.
        if (echo > 0 && pending == 0 && quiet >= frame_end) {
            take_echo();
            last_activity_ = last_growth;
            return Arrival::echo;
        }
        // Complete, and followed by the silence that ends a frame (a longer
        // frame than asked for keeps coming, and must not hold libmodbus).
        const int expected = claimed > 0 ? std::min(claimed, full) : full;
        if (pending >= expected && quiet >= frame_end) {
            take_echo();
            last_activity_ = last_growth;
            return Arrival::complete;
        }
        // Not all that the frame claims, and a pause no frame has between its
        // characters. The beginning of this slave's answer, or of the echo,
        // waits for the rest once it says how long it is: a byte or two
        // before that are a glitch as likely as an answer's beginning, and
        // are taken for one (a character cut short as the bus turns round
        // may read as any value, the slave's address too).
        const bool may_begin_answer = pending > longest_glitch && received_[echo] == request[0] &&
                                      (received_[echo + 1] & 0x7F) == request[1];
        const bool waits_for_rest =
            pending > longest_glitch && (may_be_echo || may_begin_answer) && claimed > pending;
        if (pending < expected && quiet >= gap && !waits_for_rest) {
            // Far too short to be any answer, and then a pause no frame
            // has: a glitch on the line (an RS-485 bus turning round), not
            // the answer, which may still come.
            if (pending <= longest_glitch) {
                take_echo();
                qCDebug(lc_link) << "discarded" << pending << "byte(s) of noise before an answer";
                glitch_bytes_ += pending;
                received_.clear();
                last_activity_ = now;
                return Arrival::noise;
            }
            take_echo();
            return Arrival::stopped;
        }
        if (now >= deadline) {
            settle_after_failure_locked();
            const QString how = quiet >= gap ? QStringLiteral("stopped short")
                                             : QStringLiteral("was still arriving %1 s after it")
                                                   .arg(measured_seconds(now - sent));
            throw ModbusError(ModbusError::Kind::incomplete_answer,
                              QStringLiteral("incomplete response from slave %1: the answer began "
                                             "%2 s after the request and %3")
                                  .arg(request[0])
                                  .arg(measured_seconds(began - sent), how));
        }
        // Wake when more comes, or when the silence that ends this answer is
        // due.
        const auto due = pending >= expected || (echo > 0 && pending == 0) ? last_growth + frame_end
                         : waits_for_rest                                  ? deadline
                                                                           : last_growth + gap;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const timespec wait = as_timespec(
            std::max<Clock::duration>(std::min(due, deadline) - now, Clock::duration::zero()));
        if (::ppoll(fds, 2, &wait, nullptr) > 0) {
            if (fds[1].revents & POLLIN)
                fail_on_event_locked(LineEvent::closed);
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                fail_on_event_locked(LineEvent::lost);
        }
    }
}

ModbusError ModbusLink::rejected(ModbusError::Kind kind, int slave, const QString& why) const {
    return ModbusError(kind,
                       QStringLiteral("response from slave %1 rejected: %2").arg(slave).arg(why));
}

ModbusLink::Frame ModbusLink::transact_locked(const std::uint8_t (&request)[6]) {
    const int slave = request[0];
    const int function = request[1];
    slave_ = slave;
    sent_ = false;
    glitch_bytes_ = 0;
    echoed_ = false;
    write_echo_unproven_ = false;
    received_.clear();
    Adu adu;
    std::copy(std::begin(request), std::end(request), adu.begin());
    const auto crc = calculate_crc16(std::vector<int>(std::begin(request), std::end(request)));
    adu[6] = std::uint8_t(crc[0]);
    adu[7] = std::uint8_t(crc[1]);
    const auto timeout = std::chrono::milliseconds(response_timeout_ms_);
    modbus_set_slave(rtu_->ctx, slave);
    modbus_set_response_timeout(rtu_->ctx, static_cast<uint32_t>(response_timeout_ms_ / 1000),
                                static_cast<uint32_t>((response_timeout_ms_ % 1000) * 1000));

    const auto began = Clock::now();
    for (int attempt = 1;; ++attempt) {
        // The line must be silent for 3.5 characters before a request, and
        // for longer when it has just carried something nobody asked for.
        const int stray = await_silence_locked(line_dirty_ ? settle_interval(settings_)
                                                           : silent_interval(settings_) +
                                                                 character_tail(settings_));
        if (stray > 0) {
            qCDebug(lc_link) << "discarded" << stray << "stray byte(s) before a request";
            await_silence_locked(settle_interval(settings_));
        }
        line_dirty_ = false;

        const auto sent = Clock::now();
        echo_taken_ = false;
        if (modbus_send_raw_request(rtu_->ctx, request, 6) == -1) {
            const int error_number = errno;
            if (error_number == EIO || error_number == ENXIO || error_number == EBADF)
                fail_on_event_locked(LineEvent::lost);
            settle_after_failure_locked();
            throw ModbusError(
                ModbusError::Kind::port_error,
                QStringLiteral("serial port %1: %2").arg(device_, port_error_text(error_number)));
        }
        last_activity_ = Clock::now();
        sent_ = true;

        // The answer must begin within the time-out; noise before it does not
        // count as its beginning.
        LineEvent first = LineEvent::quiet;
        Clock::time_point answer_began;
        Arrival arrival = Arrival::noise;
        while (arrival == Arrival::noise || arrival == Arrival::echo) {
            first = wait_line_locked(sent + timeout);
            if (first == LineEvent::closed || first == LineEvent::lost)
                fail_on_event_locked(first);
            if (first == LineEvent::quiet)
                break;
            answer_began = Clock::now();
            arrival = await_answer_locked(adu, sent, answer_began);
        }
        if (first == LineEvent::quiet) {
            // Listen on for as long again: an answer that comes now is late,
            // and must not pass for the answer to the next request.
            const LineEvent late = wait_line_locked(sent + 2 * timeout);
            if (late == LineEvent::closed || late == LineEvent::lost)
                fail_on_event_locked(late);
            if (late == LineEvent::data) {
                const auto arrived = Clock::now();
                std::uint8_t first_byte = 0;
                const bool from_slave = ::read(fd_, &first_byte, 1) == 1 && first_byte == slave;
                settle_after_failure_locked();
                if (!from_slave)
                    throw ModbusError(
                        ModbusError::Kind::no_answer,
                        QStringLiteral("no response from slave %1 within %2 s; bytes from "
                                       "elsewhere arrived %3 s after the request and were "
                                       "discarded")
                            .arg(slave)
                            .arg(seconds_text(response_timeout_ms_),
                                 measured_seconds(arrived - sent)));
                throw ModbusError(
                    ModbusError::Kind::late_answer,
                    QStringLiteral("slave %1 answered %2 s after the request, later than the %3 s "
                                   "time-out; %4")
                        .arg(slave)
                        .arg(measured_seconds(arrived - sent), seconds_text(response_timeout_ms_),
                             function == MODBUS_FC_WRITE_SINGLE_REGISTER
                                 ? QStringLiteral("the write may have taken effect")
                                 : QStringLiteral("nothing shown")));
            }
            last_activity_ = Clock::now();
            // A lone copy of a write, taken for its echo only by when it came,
            // may have been the reply of a slave that took the write: sending
            // it again could apply it twice.
            if (attempt <= retry_count_ && !closing_ && !write_echo_unproven_) {
                qCDebug(lc_link) << "no response from slave" << slave << "to attempt" << attempt
                                 << "- sending again";
                continue;
            }
            QString glitches =
                glitch_bytes_ > 0
                    ? QStringLiteral(" (%1 stray byte(s) discarded)").arg(glitch_bytes_)
                    : QString();
            if (write_echo_unproven_)
                glitches += QStringLiteral(" (only a copy of the request came back, as soon as "
                                           "the line's echo would; it may have been the "
                                           "slave's reply)");
            else if (echoed_)
                glitches += QStringLiteral(" (only the line's echo of the request came back)");
            if (attempt == 1)
                throw ModbusError(ModbusError::Kind::no_answer,
                                  QStringLiteral("no response from slave %1 within %2 s%3")
                                      .arg(slave)
                                      .arg(seconds_text(response_timeout_ms_), glitches));
            throw ModbusError(
                ModbusError::Kind::no_answer,
                QStringLiteral("no response from slave %1 to %2 attempts of %3 s each (%4 s in "
                               "all, listening for late answers included)%5")
                    .arg(slave)
                    .arg(attempt)
                    .arg(seconds_text(response_timeout_ms_), measured_seconds(Clock::now() - began),
                         glitches));
        }

        const auto answer_complete = last_activity_;

        // The answer is in, or has stopped: its header says how long the
        // frame is, and nothing more is coming.
        Frame frame;
        frame.bytes.assign(received_.begin(), received_.end());
        received_.clear();
        const AnswerFrame shape = answer_frame(frame.bytes.data(), frame.bytes.size(), slave);
        if (g_debug)
            qCDebug(lc_link).noquote()
                << "received"
                << format_frame(std::vector<int>(frame.bytes.begin(), frame.bytes.end()));
        if (arrival != Arrival::complete)
            last_activity_ = Clock::now();
        using V = AnswerFrame::Verdict;
        switch (shape.verdict) {
        case V::stopped_short:
            settle_after_failure_locked();
            throw ModbusError(ModbusError::Kind::incomplete_answer,
                              QStringLiteral("incomplete response from slave %1: the answer "
                                             "began %2 s after the request and stopped short")
                                  .arg(slave)
                                  .arg(measured_seconds(answer_began - sent)));
        case V::too_long:
            // The frame's own length fields were impossible (a byte count
            // beyond what a frame can hold): the slave's fault, not the port's.
            settle_after_failure_locked();
            throw rejected(ModbusError::Kind::malformed_answer, slave,
                           QStringLiteral("its byte count %1 is more than a frame can hold")
                               .arg(frame.bytes[2]));
        case V::bad_crc: {
            settle_after_failure_locked();
            // The frame was sized by the byte count it carries; when that
            // count is not what the request asked for, say so.
            const int asked = (request[4] << 8) | request[5];
            if (function == MODBUS_FC_READ_HOLDING_REGISTERS &&
                frame.bytes[1] == MODBUS_FC_READ_HOLDING_REGISTERS && frame.bytes[2] != 2 * asked)
                throw rejected(ModbusError::Kind::malformed_answer, slave,
                               QStringLiteral("its byte count %1 does not match the "
                                              "%2 register(s) requested, and its CRC "
                                              "is wrong")
                                   .arg(frame.bytes[2])
                                   .arg(asked));
            throw rejected(ModbusError::Kind::bad_crc, slave, QStringLiteral("bad CRC"));
        }
        case V::other_slave:
        case V::complete:
            break;
        }
        const int left_over = int(frame.bytes.size() - shape.length);
        frame.bytes.resize(shape.length);
        const int length = int(shape.length);

        // A frame ends with 3.5 characters of silence; anything sooner
        // belongs to it and makes it no frame at all.
        const int trailing = left_over + await_silence_locked(silent_interval(settings_), true);
        if (trailing > 0) {
            settle_after_failure_locked();
            throw rejected(ModbusError::Kind::bytes_after_answer, slave,
                           QStringLiteral("%1 unexpected byte(s) followed it").arg(trailing));
        }
        // A frame from another slave, or broadcast, is nobody's answer to
        // this request; its CRC was not checked.
        if (frame.bytes[0] != slave) {
            settle_after_failure_locked();
            throw rejected(ModbusError::Kind::other_slave, slave,
                           QStringLiteral("it came from slave %1").arg(frame.bytes[0]));
        }
        // A read's echo that a whole frame from the slave followed shows
        // that the line echoes: registers can spell a read's request, but
        // then no frame follows. A write's cannot show it: a late reply to
        // an earlier copy of the write, or a slave's second answer to it,
        // passes for its echo, and a plain line taken to echo would fail
        // every write after.
        if (echo_taken_ && !line_echoes_ && function == MODBUS_FC_READ_HOLDING_REGISTERS) {
            qCDebug(lc_link) << "the line echoes requests";
            line_echoes_ = true;
        }
        // A whole answer, with no echo before it, that was in sooner than the
        // request and the answer could have crossed a wire one after the
        // other: the line has no wire timing, and no transmitter to echo on
        // it. An echoing line always sends its echo first, so this is never
        // learnt there. A write's reply is a copy of its request, and a copy
        // back once the request alone has crossed may be an echo that an
        // adapter held back, taken for the reply: only a copy back sooner
        // than that teaches it.
        const bool copy_of_request =
            length == int(adu.size()) && std::equal(adu.begin(), adu.end(), frame.bytes.begin());
        const std::size_t crossed = copy_of_request ? adu.size() : adu.size() + std::size_t(length);
        if (!echo_taken_ && !line_untimed_ && arrival == Arrival::complete &&
            answer_complete - sent < request_crossing_time(settings_, crossed)) {
            qCDebug(lc_link) << "the line has no wire timing: a whole answer came back in"
                             << std::chrono::duration_cast<std::chrono::microseconds>(
                                    answer_complete - sent)
                                    .count()
                             << "us";
            line_untimed_ = true;
        }
        return frame;
    }
}

std::vector<quint16> ModbusLink::exchange(const std::uint8_t (&request)[6], Turn& turn) {
    // The turn lets the next exchange go when its holder gives it back.
    wait_for_turn_or_give_up(turn);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connected_ || closing_)
        throw ModbusError(ModbusError::Kind::not_open,
                          QStringLiteral("serial port %1 is not open").arg(device_));
    response_timeout_ms_ = requested_timeout_ms_;
    if (request[1] != MODBUS_FC_WRITE_SINGLE_REGISTER)
        return exchange_locked(request);
    try {
        return exchange_locked(request);
    } catch (const ModbusError& error) {
        // Once a write has gone out, only its echo says whether the slave
        // took it; whatever went wrong after that, it may have. An exception
        // response is the slave's own word that it did not.
        const QString effect = QStringLiteral("the write may have taken effect");
        if (!sent_ || error.kind() == ModbusError::Kind::exception ||
            error.description().contains(effect))
            throw;
        throw ModbusError(error.kind(), QStringLiteral("%1; %2").arg(error.description(), effect));
    }
}

std::vector<quint16> ModbusLink::exchange_locked(const std::uint8_t (&request)[6]) {
    using K = ModbusError::Kind;
    const int slave = request[0];
    const int function = request[1];
    const Frame frame = transact_locked(request);
    const auto& reply = frame.bytes;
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
        settle_after_failure_locked();
        throw rejected(K::malformed_answer, slave,
                       QStringLiteral("it answered with function %1 to a function %2 request")
                           .arg(reply[1] & 0x7F)
                           .arg(function));
    }

    if (function == MODBUS_FC_READ_HOLDING_REGISTERS) {
        const int asked = (request[4] << 8) | request[5];
        const int carried = length >= 3 ? reply[2] : 0;
        if (carried != 2 * asked || length != 5 + carried) {
            settle_after_failure_locked();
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

    // libmodbus takes any function-6 reply as success without comparing its
    // echo with the request; a slave that answers with another register or
    // value has not confirmed this write.
    if (length != 8 || std::memcmp(reply.data(), request, sizeof request) != 0) {
        settle_after_failure_locked();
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

std::vector<quint16> ModbusLink::read_holding_registers(int start, int count, int slave,
                                                        Turn turn) {
    refuse_if(slave_address_problem(IntegerText::from_int64(slave)));
    refuse_if(read_range_problem(IntegerText::from_int64(start), IntegerText::from_int64(count)));

    const std::uint8_t request[6] = {
        static_cast<std::uint8_t>(slave),      MODBUS_FC_READ_HOLDING_REGISTERS,
        static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start & 0xFF),
        static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count & 0xFF)};
    return exchange(request, turn);
}

void ModbusLink::write_register(int address, quint16 value, int slave) {
    Turn turn;
    write_register(address, value, slave, turn);
}

void ModbusLink::write_register(int address, quint16 value, int slave, Turn& turn) {
    refuse_if(slave_address_problem(IntegerText::from_int64(slave)));
    refuse_if(write_register_problem(IntegerText::from_int64(address)));

    const std::uint8_t request[6] = {
        static_cast<std::uint8_t>(slave),        MODBUS_FC_WRITE_SINGLE_REGISTER,
        static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xFF),
        static_cast<std::uint8_t>(value >> 8),   static_cast<std::uint8_t>(value & 0xFF)};
    exchange(request, turn);
}
