/*
 * Works out when each byte will reach the master instead of letting time pass. Slave frames, echo
 * and noise all go through arrive(), which files every byte under its delivery time; wait() then
 * moves the clock and take() hands over the bytes that are due. send() calls the slave's callback
 * directly, and the answer is scheduled ahead of the clock. Apart from idle(), only wait() moves
 * the clock, so a master that polls without waiting sees nothing new.
 */
#include "virtual_line.h"

#include "line_timing.h"

#include <algorithm>
#include <cerrno>

namespace {

// A character's time on the wire, to the nanosecond: rounded to whole
// microseconds, a frame of 256 characters would cross a fast line a quarter
// of a millisecond sooner than any wire carries it.
VirtualLine::Duration character_on_the_wire(const SerialSettings& s) {
    // A start bit, the data bits, an optional parity bit and the stop bits: 8N1 makes 10 bits,
    // which at 19200 baud take 520833 ns.
    const int bits = 1 + s.bytesize + (s.parity == 'N' ? 0 : 1) + s.stopbits;
    return VirtualLine::Duration(std::int64_t(bits) * 1000000000 / std::max(1, s.baudrate));
}

} // namespace

VirtualLine::VirtualLine(const Conditions& conditions)
    : conditions_(conditions),
      character_(conditions.untimed ? Duration(0) : character_on_the_wire(conditions.serial)),
      random_(conditions.seed) {}

VirtualLine::Time VirtualLine::delivery(Time arrived) const {
    arrived += conditions_.receive_delay;
    const auto latency = conditions_.adapter_latency;
    if (latency <= Duration(0))
        return arrived;
    // The adapter's timer runs on its own; a byte waits for its next tick.
    const auto since = arrived - origin();
    // Rounds up to a whole number of ticks since origin(). With a latency of 16 ms, a byte at 17
    // ms is handed over at 32 ms, and one at exactly 16 ms does not wait.
    return origin() + ((since + latency - Duration(1)) / latency) * latency;
}

VirtualLine::Duration VirtualLine::late() {
    if (conditions_.lateness <= Duration(0))
        return Duration(0);
    // Both ends are included, and the seeded generator gives the same delays on each run.
    return Duration(
        std::uniform_int_distribution<std::int64_t>(0, conditions_.lateness.count())(random_));
}

void VirtualLine::arrive(Time at, std::uint8_t value) {
    const Byte byte{delivery(at), at, value};
    // Kept in the order the port hands them over, and among bytes handed
    // over together, in the order they arrived.
    const auto place = std::upper_bound(
        incoming_.begin(), incoming_.end(), byte, [](const Byte& a, const Byte& b) {
            return a.delivered != b.delivered ? a.delivered < b.delivered : a.arrived < b.arrived;
        });
    incoming_.insert(place, byte);
    // Kept apart from incoming_ because take() removes bytes from there, while last_delivery()
    // still needs their times. It must stay sorted for the binary search.
    deliveries_.insert(std::upper_bound(deliveries_.begin(), deliveries_.end(), byte.delivered),
                       byte.delivered);
}

VirtualLine::Time VirtualLine::last_delivery(Time at) const {
    const auto after = std::upper_bound(deliveries_.begin(), deliveries_.end(), at);
    // Time::min() says that nothing had been handed over by then; a delivery at exactly `at`
    // counts.
    return after == deliveries_.begin() ? Time::min() : *(after - 1);
}

VirtualLine::Time VirtualLine::transmit(const Transmission& transmission) {
    Time at = transmission.start;
    for (std::size_t i = 0; i < transmission.bytes.size(); ++i) {
        // With pause_after 3, bytes 0 to 2 go out, then the pause, then byte 3.
        if (transmission.pause_after > 0 && i == transmission.pause_after)
            at += transmission.pause;
        at += character_;
        arrive(at, transmission.bytes[i]);
    }
    // The two lists grow together: in_flight() and send() use one index for both.
    transmissions_.push_back(transmission);
    transmission_ends_.push_back(at);
    return at;
}

VirtualLine::Time VirtualLine::end_of(const Transmission& transmission) const {
    return transmission.start + std::int64_t(transmission.bytes.size()) * character_ +
           (transmission.pause_after > 0 ? transmission.pause : Duration(0));
}

void VirtualLine::noise(Time at, const Bytes& bytes) {
    // At least a microsecond apart, since on an untimed line a character takes no time.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        arrive(at + Duration(std::int64_t(i + 1) * std::max(character_, Duration(1000))), bytes[i]);
}

void VirtualLine::hang_up(Time at) {
    hang_up_ = std::min(hang_up_, at);
}

void VirtualLine::idle(Duration how_long) {
    now_ += how_long;
}

std::vector<VirtualLine::InFlight> VirtualLine::in_flight() const {
    std::vector<InFlight> flying;
    for (std::size_t i = 0; i < transmissions_.size(); ++i) {
        const Transmission& t = transmissions_[i];
        // Judged by the handover, not the wire: bytes still held by the adapter count as in
        // flight.
        if (delivery(transmission_ends_[i]) <= now_)
            continue;
        Time at = t.start;
        Time next = Time::max();
        for (std::size_t b = 0; b < t.bytes.size(); ++b) {
            if (t.pause_after > 0 && b == t.pause_after)
                at += t.pause;
            at += character_;
            // Repeats the timing of transmit() to find the first byte the master cannot have yet.
            if (delivery(at) > now_) {
                next = delivery(at);
                break;
            }
        }
        flying.push_back({t.answers, t.repeated, t.start, next, transmission_ends_[i]});
    }
    return flying;
}

SerialPort::Event VirtualLine::wait(Time until) {
    ++waits_;
    // A hang-up outranks data, so bytes already due are not reported after it.
    if (now_ >= hang_up_)
        return Event::lost;
    if (!incoming_.empty() && incoming_.front().delivered <= now_)
        return Event::data;
    const Time next = incoming_.empty() ? Time::max() : incoming_.front().delivered;
    const Time wake = std::min({next, until, hang_up_});
    // max() keeps the clock from going back when `until` has passed. Lateness can carry it beyond
    // the wake-up: with `until` at 10 ms, a byte due at 12 ms and 3 ms of lateness, the master
    // wakes at 13 ms and finds data. Hence both conditions are tested again below.
    now_ = std::max(now_, wake) + late();
    if (now_ >= hang_up_)
        return Event::lost;
    if (next <= now_)
        return Event::data;
    return Event::quiet;
}

bool VirtualLine::take(Bytes& into, std::size_t limit) {
    if (now_ >= hang_up_)
        return false;
    std::size_t taken = 0;
    // The queue is sorted by delivery, so the first byte not yet due ends the search. Taking
    // nothing still returns true; false means the device is gone.
    while (taken < limit && taken < incoming_.size() && incoming_[taken].delivered <= now_) {
        into.push_back(incoming_[taken].value);
        ++taken;
    }
    incoming_.erase(incoming_.begin(), incoming_.begin() + std::ptrdiff_t(taken));
    return true;
}

int VirtualLine::send(const std::uint8_t* frame, std::size_t size) {
    if (now_ >= hang_up_)
        return EIO;
    const Time start = now_;
    const Time end = start + std::int64_t(size) * character_;
    sent_.push_back({Bytes(frame, frame + size), start});
    if (sending)
        sending(int(sent_.size()) - 1);
    if (conditions_.echo && !conditions_.untimed &&
        conditions_.echo_lost != int(sent_.size()) - 1) {
        for (std::size_t i = 0; i < size; ++i)
            arrive(start + std::int64_t(i + 1) * character_, frame[i]);
    }
    // A request that crosses the slave's own transmission reaches it garbled.
    for (std::size_t i = 0; i < transmissions_.size(); ++i) {
        // Times that merely touch do not overlap. A garbled request stays in sent() and returns 0
        // like any other, but the slave is not called.
        if (transmissions_[i].start < end && transmission_ends_[i] > start)
            return 0;
    }
    // The slave runs inside send(), with the clock still at the start of the request; it should
    // time its answer from `received`, not from now().
    if (slave)
        slave(Request{int(sent_.size()) - 1, Bytes(frame, frame + size), end}, *this);
    return 0;
}
