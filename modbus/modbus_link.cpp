/*
 * Runs Modbus reads and writes over one serial port, one exchange at a time. A call checks its
 * arguments, packs six request bytes, waits for its ticket in turns_, locks mutex_ and hands the
 * port and line_ to a short-lived Exchange, under a policy copied from the current settings. The
 * ticket decides the order; the mutex guards the open state and line_. An exchange holds the mutex
 * to its end, so whatever must reach a running one, such as interrupt_reads() or the first steps
 * of close(), works without it.
 */
#include "modbus_link.h"

#include "answer_frame.h"
#include "exchange.h"
#include "link_log.h"
#include "tty_port.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

Q_LOGGING_CATEGORY(lc_link, "modbus.link")

namespace {

// Shared by all links, and atomic because it may be switched while other threads run exchanges;
// take_line() copies it into each policy, so a change shows from the next exchange on.
std::atomic<bool> g_debug{false};

void refuse_if(const QString& problem) {
    if (!problem.isEmpty())
        throw ModbusError(ModbusError::Kind::bad_request, problem);
}

} // namespace

void ModbusLink::set_debug(bool enabled) {
    g_debug = enabled;
    TtyPort::set_debug(enabled);
}

// The source loses its link, so its destructor gives nothing back and each ticket is released by
// one Turn alone.
ModbusLink::Turn::Turn(Turn&& other) noexcept : link_(other.link_), ticket_(other.ticket_) {
    other.link_ = nullptr;
}

ModbusLink::Turn& ModbusLink::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        // A ticket already held is given back before it is overwritten; otherwise nobody could
        // release it and the exchanges behind it would stay blocked.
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
    : settings_(settings), requested_timeout_ms_(response_timeout_ms) {
    using K = ModbusError::Kind;
    // The settings are checked before the TtyPort is made, so unusable ones never get as far as a
    // port object.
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

    port_ = std::make_unique<TtyPort>(settings);
    qCDebug(lc_link) << "created link for" << settings.port << "on" << port_->device();
}

ModbusLink::~ModbusLink() {
    close();
}

void ModbusLink::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connected_)
        return;
    if (closed_for_good_) {
        const ModbusError error(
            ModbusError::Kind::not_open,
            QStringLiteral("%1 has been closed; connect again").arg(port_->device()));
        qCWarning(lc_link).noquote() << "not reopening:" << error.description();
        throw error;
    }
    // If this throws, line_ and connected_ are still as they were, and open() can be tried again.
    port_->open();
    // Wipes whatever was known of the line, so take_over_line_from() has an effect only when it is
    // called after open().
    line_ = LineState();
    line_.last_activity = port_->now();
    line_.may_lack_wire_timing = port_->may_lack_wire_timing();
    connected_ = true;
}

bool ModbusLink::is_open() const {
    return connected_;
}

// True from the first step of close(), which may be before the port has been released.
bool ModbusLink::is_closed() const {
    return closing_;
}

void ModbusLink::take_over_line_from(const ModbusLink& previous) {
    if (!port_->same_device(*previous.port_))
        return;
    LineState before;
    {
        // The other link's state is copied under its own mutex, which is released before this
        // link's is taken. With never more than one held, two links cannot deadlock here.
        std::lock_guard<std::mutex> lock(previous.mutex_);
        before = previous.line_;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    take_over_line(line_, before, port_->now());
}

// Takes no mutex_, which the read in flight holds. The tickets are marked before the port is
// interrupted, so policy.stopped already answers true when the read wakes.
void ModbusLink::interrupt_reads() {
    turns_.interrupt();
    port_->interrupt();
}

void ModbusLink::close() {
    // Set before anything is woken: an exchange that wins mutex_ ahead of close() then sees it in
    // take_line() and sends nothing.
    closing_ = true;
    // Wakes an exchange that waits for an answer, so that the lock below is
    // had at once rather than after a time-out.
    port_->wake();
    turns_.close();
    std::lock_guard<std::mutex> lock(mutex_);
    closed_for_good_ = true;
    // False on a second call, as when the destructor follows an explicit close(), and for a link
    // that was never opened.
    if (connected_) {
        port_->close();
        connected_ = false;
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
    // An empty turn, or one drawn from another link, has no place in this queue, so there is
    // nothing to wait for.
    if (turn.link_ != this)
        return;
    turns_.wait_until_served(turn.ticket_);
}

void ModbusLink::release_turn(std::uint64_t ticket) {
    turns_.give_back(ticket);
}

// A turn that is empty or belongs to another link is replaced by a new ticket at the back of the
// queue, and the caller's Turn then owns it. Reads, and writes that came without a turn, wait no
// longer than the time-out allows.
void ModbusLink::wait_for_turn_or_give_up(Turn& turn, bool is_read) {
    if (turn.link_ != this)
        turn = Turn(this, turns_.draw());
    else if (!is_read) {
        // A write with a reserved turn waits without a time limit. The result can be dropped
        // because close() sets closing_ before it closes the queue, and take_line() checks
        // closing_ next.
        turns_.wait_until_served_or_closed(turn.ticket_);
        return;
    }
    const auto began = std::chrono::steady_clock::now();
    const auto waited = turns_.wait_until_served_or_closed(
        turn.ticket_, std::chrono::milliseconds(requested_timeout_ms_), is_read);
    if (waited == TurnQueue::Wait::closed)
        throw ModbusError(ModbusError::Kind::closed,
                          QStringLiteral("the connection to %1 was closed; nothing was sent")
                              .arg(port_->device()));
    if (waited == TurnQueue::Wait::interrupted)
        throw ModbusError(ModbusError::Kind::stopped, QStringLiteral("stopped before it was sent"));
    if (waited == TurnQueue::Wait::gave_up)
        throw ModbusError(
            ModbusError::Kind::queue_timeout,
            QStringLiteral("%1 earlier request(s) still held the link after %2 s; this one "
                           "was not sent")
                .arg(turns_.held_ahead_of(turn.ticket_))
                .arg(measured_seconds(std::chrono::steady_clock::now() - began)));
}

Exchange::Policy ModbusLink::take_line(const std::uint8_t (&request)[6], Turn& turn,
                                       const std::function<void()>& on_turn, const Held& on_held,
                                       std::unique_lock<std::mutex>& lock) {
    const bool is_read = request[1] == function_code::read_holding_registers;
    // The turn lets the next exchange go when its holder gives it back.
    wait_for_turn_or_give_up(turn, is_read);
    // Called before mutex_ is taken and before the checks below, so a caller may be told its turn
    // has come and still get closed, stopped or not_open.
    if (on_turn)
        on_turn();
    // The lock belongs to the caller, so the line stays locked after this method returns, until
    // the exchange is over.
    lock = std::unique_lock<std::mutex>(mutex_);
    if (closing_)
        throw ModbusError(ModbusError::Kind::closed,
                          QStringLiteral("the connection to %1 was closed; nothing was sent")
                              .arg(port_->device()));
    // Asked again because interrupt_reads() may have come after the turn was served but before the
    // lock was had.
    if (is_read && turns_.interrupted(turn.ticket_))
        throw ModbusError(ModbusError::Kind::stopped, QStringLiteral("stopped before it was sent"));
    if (!connected_)
        throw ModbusError(ModbusError::Kind::not_open,
                          QStringLiteral("serial port %1 is not open").arg(port_->device()));
    Exchange::Policy policy;
    policy.timeout = std::chrono::milliseconds(requested_timeout_ms_);
    policy.retries = retry_count_;
    policy.trace = g_debug;
    policy.held = on_held;
    policy.longer = [this](std::chrono::milliseconds extra) { turns_.allow_longer(extra); };
    // Only a read gets a stop test, so a write is not cut short by interrupt_reads(). The ticket
    // is copied, which leaves the test independent of the Turn object.
    if (is_read) {
        const std::uint64_t ticket = turn.ticket_;
        policy.stopped = [this, ticket] { return turns_.interrupted(ticket); };
    }
    return policy;
}

std::vector<quint16> ModbusLink::read_holding_registers(int start, int count, int slave) {
    Turn turn;
    // The empty turn makes the call below draw a ticket; its destructor gives the ticket back
    // whether the read returns or throws.
    return read_holding_registers(start, count, slave, turn);
}

std::vector<quint16> ModbusLink::read_holding_registers(int start, int count, int slave, Turn& turn,
                                                        const std::function<void()>& on_turn,
                                                        const Held& on_held) {
    // Checked before a ticket is drawn, so a refused request holds up nobody, and the narrowing
    // casts below see only values that passed.
    refuse_if(slave_address_problem(IntegerText::from_int64(slave)));
    refuse_if(read_range_problem(IntegerText::from_int64(start), IntegerText::from_int64(count)));

    // Numbers go high byte first: start 300 is 0x012C and travels as 01 2C, count 2 as 00 02.
    const std::uint8_t request[6] = {
        static_cast<std::uint8_t>(slave),      function_code::read_holding_registers,
        static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start & 0xFF),
        static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count & 0xFF)};
    std::unique_lock<std::mutex> lock;
    const Exchange::Policy policy = take_line(request, turn, on_turn, on_held, lock);
    return Exchange(*port_, line_, settings_, port_->device()).run(request, policy);
}

std::optional<QString> ModbusLink::write_register(int address, quint16 value, int slave) {
    Turn turn;
    return write_register(address, value, slave, turn);
}

std::optional<QString> ModbusLink::write_register(int address, quint16 value, int slave, Turn& turn,
                                                  const Held& on_held,
                                                  const std::function<void()>& on_read_back) {
    // A refused write throws here, before it has waited for anything; a turn the caller reserved
    // stays with the caller.
    refuse_if(slave_address_problem(IntegerText::from_int64(slave)));
    refuse_if(write_register_problem(IntegerText::from_int64(address)));

    // Same layout as a read, with the value in place of the count: 1000 is 0x03E8 and travels as
    // 03 E8.
    const std::uint8_t request[6] = {
        static_cast<std::uint8_t>(slave),        function_code::write_single_register,
        static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xFF),
        static_cast<std::uint8_t>(value >> 8),   static_cast<std::uint8_t>(value & 0xFF)};
    std::unique_lock<std::mutex> lock;
    const Exchange::Policy policy = take_line(request, turn, {}, on_held, lock);
    // The lock and the turn are both still held while the register is read back, so no other
    // exchange on this link can come between the write and that read.
    return Exchange(*port_, line_, settings_, port_->device()).write(request, policy, on_read_back);
}
