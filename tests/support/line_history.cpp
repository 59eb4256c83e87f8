#include "line_history.h"

#include "answer_frame.h"
#include "exchange.h"
#include "frames.h"
#include "line_timing.h"

#include <QDebug>
#include <QStringList>

#include <algorithm>
#include <optional>
#include <random>
#include <set>

using namespace std::chrono;
using Act = LineHistory::SlaveTurn::Act;
using Bytes = VirtualLine::Bytes;
using Time = SerialPort::Time;

namespace {

// A frame as a slave sends it, its CRC last.
Bytes with_crc(const Bytes& frame) {
    return frames::with_crc(frame);
}

constexpr int written_area = 0x2000;

// What the slave answers a read in the n-th send with: no two sends share
// it, so a table shows whose answer it is.
quint16 register_value(int send, int address, int i) {
    return quint16((send + 1) * 977 + (address + i) * 31);
}

const char* act_name(Act act) {
    switch (act) {
    case Act::answer:
        return "answers";
    case Act::silent:
        return "is silent";
    case Act::exception:
        return "refuses";
    case Act::split:
        return "answers in two pieces";
    case Act::doubled:
        return "answers twice";
    case Act::cut:
        return "stops part-way";
    case Act::other:
        return "lets another slave answer";
    case Act::bad_crc:
        return "answers, damaged";
    case Act::reply_lost:
        return "answers, lost on the line";
    case Act::hang_up:
        return "hangs up";
    case Act::miscounted:
        return "answers with another count";
    }
    return "?";
}

QString ms(nanoseconds d) {
    return QString::number(double(d.count()) / 1e6, 'f', 3) + QStringLiteral(" ms");
}

} // namespace

LineHistory LineHistory::random(std::uint64_t seed) {
    std::mt19937_64 r(seed);
    const auto chance = [&](double p) {
        return std::uniform_real_distribution<double>(0, 1)(r) < p;
    };
    const auto between = [&](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(r);
    };
    // From a millisecond to a second, as often short as long.
    const auto log_uniform = [&](double low_ms, double high_ms) {
        const double l = std::log(low_ms), h = std::log(high_ms);
        return duration_cast<nanoseconds>(duration<double, std::milli>(
            std::exp(std::uniform_real_distribution<double>(l, h)(r))));
    };

    LineHistory h;
    static const int bauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    h.line.serial.baudrate = bauds[between(0, 7)];
    h.line.serial.parity = "NEO"[between(0, 2)];
    h.line.serial.bytesize = chance(0.1) ? 7 : 8;
    h.line.serial.stopbits = chance(0.5) ? 1 : 2;
    h.line.echo = chance(0.3);
    h.line.untimed = !h.line.echo && chance(0.15);
    h.line.adapter_latency = chance(0.7)   ? nanoseconds(0)
                             : chance(0.5) ? milliseconds(1)
                                           : milliseconds(16);
    h.line.lateness = chance(0.8)    ? nanoseconds(0)
                      : chance(0.75) ? microseconds(2000)
                                     : microseconds(20000);
    h.line.seed = seed;
    static const int timeouts[] = {50, 100, 300, 1000, 2000};
    h.timeout_ms = timeouts[between(0, 4)];
    h.retries = int(between(0, 2));
    h.queues = chance(0.2);

    const nanoseconds timeout = milliseconds(h.timeout_ms);
    const nanoseconds character = line_timing::characters_time(h.line.serial, 10);

    const int steps = int(between(1, 8));
    nanoseconds span{0};
    for (int i = 0; i < steps; ++i) {
        Step step;
        step.write = chance(0.3);
        // Registers written lie apart from those read: a read shows whose
        // answer it is by its values, and a write is read back by value.
        step.address = int(between(0, 1000)) + (step.write ? written_area : 0);
        step.count = step.write     ? 0x1000 + i
                     : chance(0.8)  ? int(between(1, 10))
                     : chance(0.75) ? int(between(11, 60))
                                    : 125;
        step.pause_before = chance(0.2) ? nanoseconds(0) : log_uniform(1, 1000);
        span += step.pause_before + 2 * timeout;
        h.steps.push_back(step);
    }
    const int turns = int(between(1, 6));
    for (int i = 0; i < turns; ++i) {
        SlaveTurn turn;
        const int roll = int(between(0, 99));
        turn.act = roll < 50   ? Act::answer
                   : roll < 58 ? Act::silent
                   : roll < 63 ? Act::exception
                   : roll < 71 ? Act::split
                   : roll < 77 ? Act::doubled
                   : roll < 82 ? Act::cut
                   : roll < 86 ? Act::other
                   : roll < 91 ? Act::bad_crc
                   : roll < 95 ? Act::reply_lost
                   : roll < 96 ? Act::hang_up
                               : Act::answer;
        const int when = int(between(0, 9));
        if (when < 4) {
            turn.delay = nanoseconds(between(0, 20'000'000));
        } else if (when < 7) {
            turn.delay = nanoseconds(between(0, 5 * timeout.count() / 2));
        } else {
            // At the edges the link judges by: the time-out and twice it,
            // give or take a character.
            const nanoseconds edges[] = {timeout - character, timeout,
                                         timeout + character, 2 * timeout - character,
                                         2 * timeout,         2 * timeout + character};
            turn.delay = std::max(nanoseconds(0), edges[between(0, 5)]);
        }
        turn.split_at = std::size_t(between(1, 7));
        turn.pause = chance(0.5) ? nanoseconds(between(0, 4 * character.count()))
                                 : nanoseconds(between(0, 3 * timeout.count()));
        h.turns.push_back(turn);
    }
    const int bursts = chance(0.5) ? 0 : int(between(1, 3));
    for (int i = 0; i < bursts; ++i) {
        Noise noise;
        noise.at = nanoseconds(between(0, span.count()));
        const int size = int(between(1, 4));
        for (int b = 0; b < size; ++b)
            noise.bytes.push_back(std::uint8_t(between(0, 255)));
        h.noise.push_back(noise);
    }
    // Drawn last, so that a seed's history is as it was before these were
    // thought of, with them added.
    if (chance(0.2))
        h.line.receive_delay = nanoseconds(between(0, 10'000'000));
    h.nobody = chance(0.05);
    h.doubles = chance(0.05);
    for (std::size_t i = 1; i < h.steps.size(); ++i)
        h.steps[i].reconnect = chance(0.05);
    for (SlaveTurn& turn : h.turns)
        if (chance(0.05))
            turn.act = Act::miscounted;
    // An adapter that loses one echo, now and then.
    if (h.line.echo && chance(0.2))
        h.line.echo_lost = int(between(0, 5));
    return h;
}

QString LineHistory::describe() const {
    QStringList lines;
    lines << QStringLiteral("line: %1 baud %2%3%4%5%6%7%8, time-out %9 ms, %10 retries%11")
                 .arg(line.serial.baudrate)
                 .arg(line.serial.bytesize)
                 .arg(QChar(line.serial.parity))
                 .arg(line.serial.stopbits)
                 .arg(line.echo ? QStringLiteral(", echoes") : QString())
                 .arg(line.untimed ? QStringLiteral(", no wire timing") : QString())
                 .arg(line.adapter_latency.count() ? QStringLiteral(", adapter hands over every %1")
                                                         .arg(ms(line.adapter_latency))
                                                   : QString())
                 .arg(line.lateness.count()
                          ? QStringLiteral(", master looks up to %1 late").arg(ms(line.lateness))
                          : QString())
                 .arg(timeout_ms)
                 .arg(retries)
                 .arg(queues ? QStringLiteral(", slave queues requests") : QString());
    if (line.receive_delay.count())
        lines << QStringLiteral("the adapter hands bytes over %1 late").arg(ms(line.receive_delay));
    if (line.echo_lost >= 0)
        lines << QStringLiteral("the adapter loses the echo of send %1").arg(line.echo_lost);
    if (nobody)
        lines << QStringLiteral("nobody answers at the address");
    if (doubles)
        lines << QStringLiteral("the slave answers everything twice");
    for (const Step& step : steps)
        lines << (step.write ? QStringLiteral("after %1: %4write %3 to register %2")
                             : QStringLiteral("after %1: %4read %3 from register %2"))
                     .arg(ms(step.pause_before))
                     .arg(step.address)
                     .arg(step.count)
                     .arg(step.reconnect ? QStringLiteral("connect again, ") : QString());
    for (const SlaveTurn& turn : turns)
        lines << QStringLiteral("slave %1 after %2 (split after byte %3, pause %4)")
                     .arg(QString::fromLatin1(act_name(turn.act)), ms(turn.delay))
                     .arg(turn.split_at)
                     .arg(ms(turn.pause));
    for (const Noise& burst : noise) {
        QStringList bytes;
        for (auto b : burst.bytes)
            bytes << QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0'));
        lines << QStringLiteral("noise at %1: %2").arg(ms(burst.at), bytes.join(QLatin1Char(' ')));
    }
    return lines.join(QLatin1Char('\n'));
}

HistoryVerdict play(const LineHistory& h, bool trace) {
    HistoryVerdict verdict;
    VirtualLine line(h.line);
    const SerialSettings& serial = h.line.serial;
    const nanoseconds timeout = milliseconds(h.timeout_ms);
    const nanoseconds character = line.character_time();
    const auto violate = [&](const QString& what) {
        if (verdict.violation.isEmpty())
            verdict.violation = what;
    };
    const auto limit = [&](const char* what) { ++verdict.limits[QString::fromLatin1(what)]; };
    // Whether an answer that began this long after its request is past the
    // master's listening: twice the time-out, by the master's port, which a
    // batching adapter hands the first byte to late.
    const auto beyond_listening = [&](nanoseconds began) {
        return began + h.line.adapter_latency + h.line.receive_delay > 2 * timeout;
    };

    // The slave.
    Time busy_until = VirtualLine::origin();
    bool busy_beyond_listening = false;
    int busy_with = -1; // the send the slave last worked on
    int received = 0;
    std::map<int, int> applied;                      // value written -> times applied
    std::map<int, quint16> stored;                   // register written -> what it holds
    std::map<int, std::vector<quint16>> read_values; // send -> the registers its answer carries
    std::vector<Act> act_of_send;                    // what the slave did for each send
    std::vector<bool> answered_twice;                // per send
    std::set<int> queued_behind; // sends the slave took up only once it was free
    // Sends whose answers came after another's late answer was taken for
    // theirs.
    std::set<int> displaced;
    const auto note_act = [&](int send, Act act) {
        if (int(act_of_send.size()) <= send) {
            act_of_send.resize(std::size_t(send) + 1, Act::silent);
            answered_twice.resize(std::size_t(send) + 1, false);
        }
        act_of_send[std::size_t(send)] = act;
    };
    const auto act_of = [&](int send) {
        return send >= 0 && send < int(act_of_send.size()) ? act_of_send[std::size_t(send)]
                                                           : Act::silent;
    };
    // What the slave did with a send: its act, and whether its answer
    // reached the master's port only after the time-out.
    const auto fate = [&](int send) {
        QString what = QLatin1String(act_name(act_of(send)));
        for (const auto& t : line.transmissions())
            if (t.answers == send && !t.repeated &&
                t.start - line.sent()[std::size_t(send)].at + h.line.adapter_latency +
                        h.line.receive_delay >
                    milliseconds(h.timeout_ms)) {
                what += QStringLiteral(", after the time-out");
                break;
            }
        return what;
    };
    line.slave = [&](const VirtualLine::Request& request, VirtualLine& l) {
        note_act(request.send, Act::silent);
        const Bytes& q = request.bytes;
        if (q.size() != 8 || q[0] != 1 || !crc_holds(q.data(), q.size()))
            return;
        if (h.nobody || (request.received < busy_until && !h.queues))
            return;
        const Time start = std::max(request.received, busy_until);
        // Queued behind a second answer, or behind one later than the master
        // listens, or behind a request queued so: its answer comes late for
        // a reason no rule can see.
        if (start > request.received && (busy_beyond_listening || queued_behind.count(busy_with)))
            queued_behind.insert(request.send);
        busy_with = request.send;
        LineHistory::SlaveTurn turn = h.turns[std::size_t(received++) % h.turns.size()];
        if (h.doubles && turn.act == Act::answer)
            turn.act = Act::doubled;
        note_act(request.send, turn.act);
        const int function = q[1];
        const int address = (q[2] << 8) | q[3];
        const int value = (q[4] << 8) | q[5];
        Bytes reply;
        if (function == 3) {
            const int count = turn.act != Act::miscounted ? value : value < 125 ? value + 1 : 1;
            reply = {1, 3, std::uint8_t(2 * count)};
            for (int i = 0; i < count; ++i) {
                const auto held = stored.find(address + i);
                const quint16 v =
                    held != stored.end() ? held->second : register_value(request.send, address, i);
                read_values[request.send].push_back(v);
                reply.push_back(std::uint8_t(v >> 8));
                reply.push_back(std::uint8_t(v & 0xFF));
            }
            reply = with_crc(reply);
        } else {
            reply = q;
        }
        const bool applies = function == 6 && turn.act != Act::silent &&
                             turn.act != Act::exception && turn.act != Act::other &&
                             turn.act != Act::hang_up;
        if (applies) {
            ++applied[value];
            stored[address] = quint16(value);
        }
        VirtualLine::Transmission t;
        t.start = start + turn.delay;
        t.answers = request.send;
        t.bytes = reply;
        switch (turn.act) {
        case Act::silent:
        case Act::reply_lost:
            busy_until = t.start;
            busy_beyond_listening = false;
            return;
        case Act::hang_up:
            l.hang_up(t.start);
            return;
        case Act::exception:
            t.bytes = with_crc({1, std::uint8_t(function | 0x80), 2});
            break;
        case Act::split:
            t.pause_after = std::min(turn.split_at, t.bytes.size() - 1);
            t.pause = turn.pause;
            break;
        case Act::cut:
            t.bytes.resize(std::min(turn.split_at, t.bytes.size() - 1));
            break;
        case Act::other:
            t.bytes[0] = 2;
            t.bytes = with_crc(Bytes(t.bytes.begin(), t.bytes.end() - 2));
            break;
        case Act::bad_crc:
            t.bytes[std::min(turn.split_at, t.bytes.size() - 1)] ^= 0x10;
            break;
        case Act::answer:
        case Act::doubled:
        case Act::miscounted:
            break;
        }
        busy_until = l.transmit(t);
        busy_beyond_listening = turn.act == Act::doubled ||
                                t.start - l.sent()[std::size_t(request.send)].at > 2 * timeout;
        if (turn.act == Act::doubled) {
            answered_twice[std::size_t(request.send)] = true;
            t.start = busy_until + turn.pause;
            t.repeated = true;
            busy_until = l.transmit(t);
        }
    };
    for (const auto& noise : h.noise)
        line.noise(VirtualLine::origin() + noise.at, noise.bytes);

    // Whether a frame whose last byte is whole on the wire at `end` reaches
    // the master no sooner than an answer to the request sent at `asked`
    // could: sooner, the link can tell it is not that answer, even when it
    // looks late.
    const auto came_when_an_answer_could = [&](const VirtualLine::Transmission& t, Time asked,
                                               int send) {
        if (h.line.untimed)
            return true;
        // As the link times them: a copy of the request as soon as the
        // request alone has crossed, anything else once it and the frame
        // could have.
        const auto soonest = t.bytes == line.sent()[std::size_t(send)].bytes
                                 ? line_timing::request_crossing_time(serial, 8)
                                 : line_timing::exchange_crossing_time(serial, 8, t.bytes.size());
        return line.delivered(line.end_of(t)) + h.line.lateness >= asked + soonest;
    };
    // When each step that has ended began and ended.
    std::vector<std::pair<Time, Time>> step_spans;
    // The transmission a frame in flight is.
    const auto transmission_of = [&](const VirtualLine::InFlight& flying) {
        for (const auto& t : line.transmissions())
            if (t.answers == flying.answers && t.repeated == flying.repeated &&
                t.start == flying.first_byte_sent)
                return t;
        return VirtualLine::Transmission();
    };
    // The send that read the register of the step's write back, if one did.
    int read_back = -1;
    // Which step each send belongs to, and which steps succeeded.
    std::vector<std::size_t> step_of_send;
    std::vector<bool> step_succeeded;
    // Which steps took a frame for their answer: a success, or the slave's
    // exception.
    std::vector<bool> step_took_answer;
    const auto at = [&](Time t) { return ms(t - VirtualLine::origin()); };
    // Whether the step of `send` was over, and a slave's second answer to an
    // earlier request came in during it when an answer to `send` could have:
    // the step may have taken it for its own answer, wrong, and its own
    // answer may then have come after it.
    const auto second_answer_taken = [&](int send) {
        const std::size_t step = step_of_send[std::size_t(send)];
        if (step >= step_spans.size())
            return false;
        const auto [from, to] = step_spans[step];
        for (const auto& t : line.transmissions()) {
            if (!t.repeated || t.answers >= send)
                continue;
            const Time in = line.delivered(line.end_of(t));
            if (in >= from && in <= to &&
                came_when_an_answer_could(t, line.sent()[std::size_t(send)].at, send))
                return true;
        }
        return false;
    };
    line.sending = [&](int send) {
        if (trace)
            qInfo().noquote() << at(line.now()) << "send" << send;
        step_of_send.push_back(step_succeeded.size() - 1);
        const Time now = line.now();
        const Time last = line.last_delivery(now);
        if (last != Time::min() && now - last < line_timing::silent_interval(serial))
            violate(QStringLiteral("send %1 went out %2 after a byte, within the silence that "
                                   "ends a frame")
                        .arg(send)
                        .arg(ms(now - last)));
        for (const VirtualLine::InFlight& flying : line.in_flight()) {
            if (flying.answers < 0 || flying.answers >= send)
                continue;
            const Time asked = line.sent()[std::size_t(flying.answers)].at;
            if (flying.repeated) {
                // One that comes sooner than an answer to the new request
                // could is the link's to refuse, and is checked where a
                // step shows what it took.
                if (!came_when_an_answer_could(transmission_of(flying), now, send))
                    continue;
                limit("a slave's second answer crossed the next request");
                continue;
            }
            const Bytes& asked_for = line.sent()[std::size_t(flying.answers)].bytes;
            // Only a copy of the write came back by its time-out, and the
            // register is read back: a reply that begins later than the
            // time-out is late, and a slave's second answer looks the same.
            if (asked_for[1] == 6 && read_back >= 0 && send >= read_back &&
                flying.answers < read_back &&
                step_of_send[std::size_t(flying.answers)] == step_succeeded.size() - 1 &&
                line.delivered(flying.first_byte_sent) >= asked + timeout &&
                !beyond_listening(flying.first_byte_sent - asked)) {
                limit("a write's reply that began after the time-out crossed its read-back");
                continue;
            }
            if (queued_behind.count(flying.answers)) {
                limit("a slave that queues requests, behind on a late answer, answered the "
                      "next one late");
                continue;
            }
            if (second_answer_taken(flying.answers)) {
                limit("a slave's second answer taken for a later request's, whose own answer "
                      "then crossed the next request");
                continue;
            }
            if (step_took_answer[step_of_send[std::size_t(flying.answers)]]) {
                // The exchange took a frame as its answer while its own was
                // still to come: an earlier request's, which came later than
                // it was listened for (what it showed is checked below).
                limit("an answer later than twice the time-out taken for a later request, whose "
                      "own answer then crossed the next request");
                displaced.insert(flying.answers);
                continue;
            }
            if (beyond_listening(flying.first_byte_sent - asked)) {
                limit("an answer later than twice the time-out crossed the next request");
                continue;
            }
            // An answer that has begun is waited for up to twice what it and
            // an echo take on the line; one that pauses for longer is given
            // up.
            const Bytes& q = line.sent()[std::size_t(flying.answers)].bytes;
            const int full = q[1] == 3 ? 5 + 2 * ((q[4] << 8) | q[5]) : 8;
            const Time deadline = std::max(
                asked + 2 * timeout,
                flying.first_byte_sent + character +
                    2 * nanoseconds(line_timing::characters_time(serial, 10 * (full + 8))) +
                    nanoseconds(line_timing::settle_interval(serial)));
            if (flying.next_byte_in > deadline) {
                limit("an answer that paused past its deadline crossed the next request");
                continue;
            }
            // Noise that made the first piece of a paused answer as long as
            // the whole, arriving after the piece within the silence that
            // ends a frame, or, where bytes reach the master in bunches (an
            // adapter's batches, a master that looks late, no wire at all),
            // within the hold that puts inside any frame: a damaged answer
            // followed by silence, which nothing more comes of unless the
            // slave goes on after a pause no rule can foresee.
            const bool bunched = h.line.adapter_latency > nanoseconds(0) ||
                                 h.line.lateness > nanoseconds(0) || h.line.untimed;
            const nanoseconds pause_unheard =
                bunched ? nanoseconds(line_timing::hand_over_pause(serial))
                        : nanoseconds(line_timing::silent_interval(serial));
            const auto noise_completed = [&] {
                for (const auto& t : line.transmissions()) {
                    if (t.answers != flying.answers || t.repeated || t.pause_after == 0)
                        continue;
                    const Time piece_end = t.start + std::int64_t(t.pause_after) * character;
                    for (const auto& burst : h.noise) {
                        const Time when = VirtualLine::origin() + burst.at;
                        if (when >= t.start && when <= piece_end + pause_unheard + character)
                            return true;
                    }
                }
                return false;
            };
            if (noise_completed()) {
                limit("noise that completed a paused answer's first piece taken for its end");
                continue;
            }
            violate(QStringLiteral("send %1 went out while the answer to send %2 (%3 after it) "
                                   "could still arrive")
                        .arg(send)
                        .arg(flying.answers)
                        .arg(ms(flying.first_byte_sent - asked)));
        }
    };

    // Why a write may rightly have gone out again and been applied twice:
    // a reply that never reached the master, or one later than it listens.
    const auto sent_again_why = [&](int value) -> const char* {
        for (std::size_t s = 0; s < line.sent().size(); ++s) {
            const Bytes& q = line.sent()[s].bytes;
            if (q[1] != 6 || ((q[4] << 8) | q[5]) != value || s >= act_of_send.size())
                continue;
            if (act_of_send[s] == Act::reply_lost)
                return "a write sent again after its reply was lost on the line";
            for (const auto& t : line.transmissions())
                if (t.answers == int(s) && beyond_listening(t.start - line.sent()[s].at))
                    return "a write sent again after its reply came later than twice the "
                           "time-out";
        }
        return nullptr;
    };

    // Whether the second answer to `whose` came, for the last request of
    // a step, when that request's own answer could have.
    const auto second_answer_could_pass = [&](int whose, int last_send) {
        const int asked = last_send - 1;
        for (const auto& t : line.transmissions())
            if (t.answers == whose && t.repeated &&
                came_when_an_answer_could(t, line.sent()[std::size_t(asked)].at, asked))
                return true;
        return false;
    };

    LineState state;
    state.last_activity = line.now();
    // A line without wire timing is a pseudo-terminal; one with it, a
    // serial port.
    state.may_lack_wire_timing = h.line.untimed;
    // Noise that can have reached an exchange that began then.
    const auto noise_near = [&](Time began) {
        for (const auto& burst : h.noise) {
            const Time when = VirtualLine::origin() + burst.at;
            if (when >=
                    began - 4 * timeout - nanoseconds(line_timing::longest_frame_time(serial)) &&
                when <= line.now())
                return true;
        }
        return false;
    };
    // A write read back takes a read's time more, the read perhaps asked
    // twice.
    const nanoseconds bound =
        (h.retries + 5) * (2 * timeout + 2 * nanoseconds(line_timing::longest_frame_time(serial)) +
                           2 * nanoseconds(line_timing::settle_interval(serial))) +
        h.line.adapter_latency + h.line.receive_delay + h.line.lateness + milliseconds(1);
    Exchange::Policy policy;
    policy.timeout = milliseconds(h.timeout_ms);
    policy.retries = h.retries;
    policy.trace = trace;

    for (std::size_t i = 0; i < h.steps.size() && verdict.violation.isEmpty(); ++i) {
        const LineHistory::Step& step = h.steps[i];
        line.idle(step.pause_before);
        if (step.reconnect) {
            LineState fresh;
            fresh.last_activity = line.now();
            fresh.may_lack_wire_timing = h.line.untimed;
            take_over_line(fresh, state, line.now());
            state = std::move(fresh);
        }
        const int first_send = int(line.sent().size());
        const std::uint8_t request[6] = {1,
                                         std::uint8_t(step.write ? 6 : 3),
                                         std::uint8_t(step.address >> 8),
                                         std::uint8_t(step.address & 0xFF),
                                         std::uint8_t(step.count >> 8),
                                         std::uint8_t(step.count & 0xFF)};
        step_succeeded.push_back(false);
        step_took_answer.push_back(false);
        const Time began = line.now();
        const long waits_before = line.waits();
        std::vector<quint16> registers;
        std::optional<ModbusError> failure;
        read_back = -1;
        try {
            Exchange exchange(line, state, serial, QStringLiteral("/dev/virtual"));
            if (step.write)
                exchange.write(request, policy, [&] { read_back = int(line.sent().size()); });
            else
                registers = exchange.run(request, policy);
        } catch (const ModbusError& error) {
            failure = error;
        }
        ++verdict.exchanges;
        step_spans.emplace_back(began, line.now());
        const int last_send = int(line.sent().size());
        verdict.sends += last_send - first_send;
        using K = ModbusError::Kind;
        if (line.now() - began > bound)
            violate(QStringLiteral("step %1 took %2, beyond its bound of %3")
                        .arg(i)
                        .arg(ms(line.now() - began), ms(bound)));
        if (line.waits() - waits_before > 1'000'000)
            violate(QStringLiteral("step %1 waited a million times").arg(i));
        step_took_answer.back() = !failure || failure->kind() == K::exception;
        verdict.outcomes << (failure ? QString::fromLatin1(kind_name(failure->kind()))
                                     : QStringLiteral("success"));
        if (trace) {
            for (const auto& t : line.transmissions())
                qInfo().noquote() << "  transmission for send" << t.answers << "from" << at(t.start)
                                  << t.bytes.size() << "bytes";
            qInfo().noquote() << at(line.now()) << "step" << i << "ended:"
                              << (failure ? failure->description() : QStringLiteral("success"));
        }
        if (failure) {
            ++verdict.failures;
            if (failure->kind() == K::port_lost)
                break;
            const int times = step.write ? applied[step.count] : 0;
            // Nothing on the line tells a slave that hears but whose every
            // answer is lost, or comes later than the master listens, from
            // one that is not there; nor a write's reply whose echo the
            // adapter lost, and a read-back unanswered so, from a write's
            // echo with nobody behind it.
            const auto heard = [&](int from, int to) {
                for (int send = from; send < to; ++send)
                    for (const auto& t : line.transmissions())
                        if (t.answers == send && act_of(send) != Act::reply_lost &&
                            !beyond_listening(t.start - line.sent()[std::size_t(send)].at))
                            return true;
                return false;
            };
            const int write_sends_end = read_back >= 0 ? read_back : last_send;
            const bool echo_lost_on_write =
                h.line.echo_lost >= first_send && h.line.echo_lost < write_sends_end;
            const bool unheard = !heard(write_sends_end, last_send) &&
                                 (!heard(first_send, write_sends_end) || echo_lost_on_write);
            if (times > 0 && failure->kind() == K::no_slave) {
                if (unheard)
                    limit("a slave that took a write, whose read-back went unanswered in time "
                          "and whose reply to the write was lost too or had lost its echo, "
                          "taken for nobody at the address");
                else
                    violate(QStringLiteral("step %1: write reported not applied, applied %2 "
                                           "time(s)")
                                .arg(i)
                                .arg(times));
            }
            // A write that got only a copy of itself back, read back, and
            // failed though the slave took it, by what the read-back met.
            if (times > 0 && read_back >= 0 && failure->kind() != K::no_slave)
                ++verdict.limits[QStringLiteral("a write read back reported failed that was "
                                                "applied: to the read-back, the slave %1")
                                     .arg(read_back < last_send
                                              ? fate(last_send - 1)
                                              : QStringLiteral("got nothing: it was not sent"))];
            // One whose reply was lost, damaged or late says that it may
            // have taken effect.
            else if (times > 0 && failure->kind() != K::no_slave)
                ++verdict.counts[QStringLiteral("a write reported failed that was applied, told "
                                                "it may have taken effect (%1)")
                                     .arg(QLatin1String(kind_name(failure->kind())))];
            continue;
        }
        ++verdict.successes;
        step_succeeded.back() = true;
        if (step.write) {
            const int times = applied[step.count];
            if (times == 1)
                continue;
            if (times > 1 && sent_again_why(step.count))
                continue; // counted below, with the writes that failed
            else
                violate(QStringLiteral("step %1: write reported written, applied %2 time(s)")
                            .arg(i)
                            .arg(times));
            continue;
        }
        // Whose answer the table shows.
        std::optional<int> whose;
        for (int s = 0; s < last_send && !whose; ++s) {
            const auto carried = read_values.find(s);
            if (carried != read_values.end() && int(registers.size()) == step.count &&
                carried->second.size() >= registers.size() &&
                std::equal(registers.begin(), registers.end(), carried->second.begin()))
                whose = s;
        }
        if (whose && *whose >= first_send)
            continue;
        if (!whose) {
            if (noise_near(began))
                limit("noise that passed the CRC shown as an answer");
            else
                violate(QStringLiteral("step %1 showed values that no slave sent").arg(i));
            continue;
        }
        const Time asked = line.sent()[std::size_t(*whose)].at;
        Time answered = Time::max();
        for (const auto& t : line.transmissions())
            if (t.answers == *whose)
                answered = std::min(answered, t.start);
        if (displaced.count(*whose) || queued_behind.count(*whose))
            limit("an answer displaced by a late one shown for the next request");
        else if (answered_twice[std::size_t(*whose)] && second_answer_could_pass(*whose, last_send))
            limit("a slave's second answer shown for the next request");
        else if (beyond_listening(answered - asked))
            limit("an answer later than twice the time-out shown for the next request");
        else
            violate(QStringLiteral("step %1 showed the answer to send %2, not to its own")
                        .arg(i)
                        .arg(*whose));
    }
    verdict.elapsed = line.now() - VirtualLine::origin();
    for (const auto& [value, times] : applied) {
        if (times <= 1)
            continue;
        if (const char* why = sent_again_why(value))
            limit(why);
        else
            violate(QStringLiteral("the write of %1 was applied %2 times").arg(value).arg(times));
    }
    return verdict;
}

LineHistory shrink(const LineHistory& failing) {
    LineHistory best = failing;
    const auto still_fails = [](const LineHistory& h) { return !play(h).violation.isEmpty(); };
    bool smaller = true;
    while (smaller) {
        smaller = false;
        const auto attempt = [&](LineHistory candidate) {
            if (still_fails(candidate)) {
                best = std::move(candidate);
                smaller = true;
                return true;
            }
            return false;
        };
        for (std::size_t i = best.steps.size(); i-- > 0 && best.steps.size() > 1;) {
            LineHistory c = best;
            c.steps.erase(c.steps.begin() + std::ptrdiff_t(i));
            attempt(c);
        }
        for (std::size_t i = best.noise.size(); i-- > 0;) {
            LineHistory c = best;
            c.noise.erase(c.noise.begin() + std::ptrdiff_t(i));
            attempt(c);
        }
        for (std::size_t i = best.turns.size(); i-- > 0 && best.turns.size() > 1;) {
            LineHistory c = best;
            c.turns.erase(c.turns.begin() + std::ptrdiff_t(i));
            attempt(c);
        }
        for (std::size_t i = 0; i < best.turns.size(); ++i) {
            if (best.turns[i].act == Act::answer && best.turns[i].delay == nanoseconds(0))
                continue;
            LineHistory c = best;
            c.turns[i] = LineHistory::SlaveTurn();
            attempt(c);
        }
        for (std::size_t i = 0; i < best.steps.size(); ++i) {
            if (best.steps[i].pause_before == nanoseconds(0))
                continue;
            LineHistory c = best;
            c.steps[i].pause_before = nanoseconds(0);
            attempt(c);
        }
        if (best.line.lateness.count() || best.line.adapter_latency.count() ||
            best.line.receive_delay.count()) {
            LineHistory c = best;
            c.line.lateness = c.line.adapter_latency = c.line.receive_delay = nanoseconds(0);
            attempt(c);
        }
        if (best.retries > 0) {
            LineHistory c = best;
            c.retries = 0;
            attempt(c);
        }
    }
    return best;
}
