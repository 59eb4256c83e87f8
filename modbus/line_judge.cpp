#include "line_judge.h"

#include "answer_frame.h"
#include "line_timing.h"
#include "link_log.h"

#include <algorithm>

using namespace line_timing;

namespace {

// A glitch of the line is a byte or two (a character cut short as an RS-485
// bus turns round may read as any value); anything longer is taken for an
// answer that broke off.
constexpr std::size_t longest_glitch = 2;

// No answer is shorter than an exception: bytes fewer than that before a whole
// answer are no frame of anybody's.
constexpr std::size_t shortest_answer = 5;

// How long a slave is let take to begin an answer when the operator stops a
// read, until the slave has shown a slower pace.
constexpr auto usual_turnaround = std::chrono::milliseconds(100);

// The requests last sent that are remembered, for a slave that answers
// twice; the oldest are forgotten.
constexpr std::size_t requests_remembered = 32;

// Whether a whole frame has the shape of an answer to `asked`: an exception
// to it, the registers it asks for, or the copy of itself that a write's
// reply is. With `damaged_too`, a frame whose CRC is wrong is judged by its
// header; a damaged write's reply by its function alone, for any byte of it
// may be what broke.
bool answer_shaped(const LineJudge::Adu& asked, const std::vector<std::uint8_t>& frame,
                   bool damaged_too) {
    const AnswerFrame shape = answer_frame(frame.data(), frame.size(), asked[0]);
    const bool damaged = shape.verdict == AnswerFrame::Verdict::bad_crc;
    const bool whole = shape.verdict == AnswerFrame::Verdict::complete || (damaged_too && damaged);
    if (!whole || shape.length != frame.size() || frame[0] != asked[0])
        return false;
    if (frame[1] == (asked[1] | 0x80))
        return true;
    if (frame[1] != asked[1])
        return false;
    if (asked[1] == function_code::read_holding_registers)
        return frame[2] == 2 * ((asked[4] << 8) | asked[5]);
    return damaged || std::equal(asked.begin(), asked.end(), frame.begin());
}

} // namespace

void take_over_line(LineState& fresh, const LineState& before, SerialPort::Time now) {
    fresh.last_activity = std::max(fresh.last_activity, before.last_activity);
    fresh.dirty = fresh.dirty || before.dirty;
    if (before.window_until > fresh.window_until) {
        fresh.window_until = before.window_until;
        fresh.window_request = before.window_request;
        fresh.window_begins_by = before.window_begins_by;
        fresh.window_answer_time = before.window_answer_time;
        fresh.window_chunk.clear();
    }
    // A slave may answer the old connection's requests a second time, however
    // long ago; and a device that has no wire has none now either.
    fresh.asked.insert(fresh.asked.begin(), before.asked.begin(), before.asked.end());
    fresh.untimed = fresh.untimed || before.untimed;
    const bool recent =
        std::any_of(before.asked.begin(), before.asked.end(),
                    [&](const LineState::Asked& asked) { return asked.until > now; });
    if (!recent)
        return;
    fresh.echoes = fresh.echoes || before.echoes;
    fresh.unechoed_answers = std::max(fresh.unechoed_answers, before.unechoed_answers);
    fresh.slave_delay = std::max(fresh.slave_delay, before.slave_delay);
}

LineJudge::LineJudge(const SerialSettings& settings, LineState& line, const Adu& request,
                     std::chrono::milliseconds timeout, int retries, Time now)
    : settings_(settings), line_(line), request_(request), timeout_(timeout), retries_(retries),
      began_(now), full_(request[1] == function_code::read_holding_registers
                             ? 5 + 2 * ((request[4] << 8) | request[5])
                             : 8) {
    received_.reserve(longest_rtu_frame);
    arrival_.reserve(longest_rtu_frame);
}

// Twice the time-out after the request, and the character that an answer
// begun just before then takes to arrive.
LineJudge::Time LineJudge::listened_until() const {
    return sent_ + 2 * timeout_ + characters_time(settings_, 10);
}

bool LineJudge::is_read() const {
    return request_[1] == function_code::read_holding_registers;
}

LineJudge::Decision LineJudge::wait_until(Time until) const {
    Decision decision;
    decision.until = until;
    return decision;
}

LineJudge::Decision LineJudge::fail(ModbusError error) {
    phase_ = Phase::done;
    Decision decision;
    decision.what = Decision::Do::fail;
    decision.failure = std::move(error);
    return decision;
}

LineJudge::Decision LineJudge::rejected(ModbusError::Kind kind, const QString& why) {
    return fail(ModbusError(
        kind, QStringLiteral("response from slave %1 rejected: %2").arg(request_[0]).arg(why)));
}

void LineJudge::keep_window_open(std::optional<Time> answer_began) {
    line_.dirty = true;
    Time until = listened_until();
    if (answer_began)
        until = std::max(until, *answer_began + answer_time());
    // An answer begun just before the end of listening is still arriving.
    if (!line_.asked.empty() && line_.asked.back().request == request_)
        line_.asked.back().until = std::max(line_.asked.back().until, until);
    if (until > line_.window_until) {
        line_.window_until = until;
        line_.window_request = request_;
        line_.window_begins_by = listened_until();
        line_.window_answer_time = answer_time();
        line_.window_chunk.clear();
    }
}

// Twice what the answer and an echo take on the line at this speed (2.4 s
// for 125 registers at 1200 baud): how long an answer that has begun is
// waited for.
std::chrono::microseconds LineJudge::answer_time() const {
    return 2 * characters_time(settings_, 10 * std::int64_t(full_ + 8)) +
           settle_interval(settings_);
}

void LineJudge::begin_answer(Time at) {
    answer_began_ = at;
    deadline_ = std::max(listened_until(), at + answer_time());
}

void LineJudge::interrupted() {
    // A request that went out may still be answered, however its exchange
    // ended: the next one waits for that answer as after any failure, or
    // until what came of it so far proves whole and the line falls silent.
    if (sends_ > 0 && phase_ != Phase::done) {
        if (!received_.empty())
            line_.last_activity = std::max(line_.last_activity, last_growth_);
        keep_window_open(answer_began_);
        if (line_.window_request == request_) {
            const bool echo_first = received_.size() >= request_.size() &&
                                    std::equal(request_.begin(), request_.end(), received_.begin());
            line_.window_chunk.assign(received_.begin() + (echo_first && !echo_taken_ && is_read()
                                                               ? std::ptrdiff_t(request_.size())
                                                               : 0),
                                      received_.end());
        }
    }
    line_.dirty = true;
    phase_ = Phase::done;
}

void LineJudge::answer_refused() {
    // A frame that is not the answer to this request (another function,
    // another count, another register) may be the answer to an earlier
    // one; this request's own may still come. Unless no earlier request
    // explains it: then it was this one's, wrong as it is, and, whole by
    // its CRC, has left the line as a good answer leaves it.
    if (taken_closes_window_)
        return;
    mark_answered(false);
    keep_window_open(answer_began_);
}

LineJudge::Time LineJudge::stop_grace(Time now) const {
    // Before the slave has shown its pace, what most slaves take.
    const auto turnaround =
        std::max<std::chrono::microseconds>(2 * line_.slave_delay, usual_turnaround);
    const Time due =
        std::min(sent_ + timeout_, sent_ + request_crossing_time(settings_, request_.size()) +
                                       turnaround + characters_time(settings_, 10 * full_) +
                                       silent_interval(settings_) + character_tail(settings_));
    switch (phase_) {
    case Phase::assembling:
        // What has begun to arrive (an answer, or an echo before it) is let
        // come whole, for as long as it takes on the wire and an adapter's
        // settle, not for the whole of its deadline.
        return std::max(now, std::min(deadline_, std::max(due, answer_began_ + answer_time())));
    case Phase::awaiting:
        return std::max(now, due);
    case Phase::quieting:
    case Phase::late:
    case Phase::done:
        break;
    }
    return now;
}

void LineJudge::mark_answered(bool answered) {
    if (!line_.asked.empty() && line_.asked.back().request == request_) {
        line_.asked.back().answered = answered;
        line_.asked.back().seen = true;
    }
}

void LineJudge::mark_seen() {
    if (!line_.asked.empty() && line_.asked.back().request == request_)
        line_.asked.back().seen = true;
}

bool LineJudge::earlier_request_explains(const std::vector<std::uint8_t>& frame,
                                         Explained how) const {
    return std::any_of(earlier_.begin(), earlier_.end(), [&](const LineState::Asked& asked) {
        const bool may_answer = how == Explained::ever || asked.seen || asked.until > sent_;
        return may_answer && answer_shaped(asked.request, frame, true);
    });
}

bool LineJudge::sooner_than_a_wire(const std::vector<std::uint8_t>& frame) const {
    const bool copy_of_request = frame.size() == request_.size() &&
                                 std::equal(request_.begin(), request_.end(), frame.begin());
    // A write's reply is a copy of its request, and a copy back once the
    // request alone has crossed may be an echo that an adapter held back.
    const auto soonest = copy_of_request
                             ? request_crossing_time(settings_, request_.size())
                             : exchange_crossing_time(settings_, request_.size(), frame.size());
    return line_.last_activity - sent_ < soonest;
}

bool LineJudge::only_this_request_explains(const std::vector<std::uint8_t>& frame) const {
    // After a second attempt, the first one's answer, late, looks the same,
    // and the second one's may still come. And a pause that ends a frame
    // inside it may have ended the slave's piece of one that noise made as
    // long as the whole; but where bytes came in bunches, an adapter's
    // latency timer or a loaded machine held them back, and pauses up to
    // that hold are how any frame is handed over, a damaged answer's too.
    const auto pause_that_tells =
        frame_at_wire_pace_ ? silent_interval(settings_) : hand_over_pause(settings_);
    if (sends_ != 1 || frame_pause_ >= pause_that_tells || frame.empty() || frame[0] != request_[0])
        return false;
    const AnswerFrame shape = answer_frame(frame.data(), frame.size(), request_[0]);
    if ((shape.verdict != AnswerFrame::Verdict::complete &&
         shape.verdict != AnswerFrame::Verdict::bad_crc) ||
        shape.length != frame.size())
        return false;
    // In before any answer could cross the wire, it was on its way already.
    if (!line_.untimed && sooner_than_a_wire(frame))
        return false;
    // The beginning of the request's own copy, the rest held back by the
    // adapter, looks like a short answer; on a line that echoes, whatever
    // comes before the echo may be a piece of it.
    if ((line_.echoes && !echo_taken_) ||
        (frame.size() < request_.size() &&
         std::equal(frame.begin(), frame.end(), request_.begin())))
        return false;
    // An earlier request whose answer has not come may be answered late,
    // and wrongly: a slave that sends another count of registers answers
    // in no request's shape.
    if (std::any_of(earlier_.begin(), earlier_.end(), [&](const LineState::Asked& asked) {
            return asked.until + asked.answer_time > sent_ && (!asked.answered || asked.sent_again);
        }))
        return false;
    // Of another shape (another count, another register), only a frame with
    // a good CRC under this request's function is the slave's answer to it,
    // wrong: noise makes any header, and seldom a good CRC; and none that an
    // earlier request explains, however long ago, for a slave may answer
    // twice. One of this request's own shape could pass for its answer as a
    // good one would.
    if (!answer_shaped(request_, frame, true))
        return shape.verdict == AnswerFrame::Verdict::complete && frame[1] == request_[1] &&
               !earlier_request_explains(frame, Explained::ever);
    // A damaged write's reply is known by its function alone: any earlier
    // write's second or late reply may be what came.
    const bool damaged = shape.verdict == AnswerFrame::Verdict::bad_crc;
    return !(damaged && !is_read() && earlier_request_explains(frame, Explained::ever));
}

void LineJudge::arrived(const std::uint8_t* bytes, std::size_t size, Time at) {
    if (size == 0)
        return;
    switch (phase_) {
    case Phase::quieting: {
        const auto needed = line_.dirty ? settle_interval(settings_)
                                        : silent_interval(settings_) + character_tail(settings_);
        if (!in_burst_ || at - line_.last_activity >= needed) {
            burst_began_ = at;
            in_burst_ = true;
        }
        if (line_.window_until != Time{}) {
            if (at - line_.last_activity >= silent_interval(settings_))
                line_.window_chunk.clear();
            // The failed request's answer may be arriving: it is waited for
            // as an answer is, if it may have begun while it was listened
            // for, that is, any time since the link last looked at the line.
            const Time earliest = line_.looked == Time{} ? at : std::min(at, line_.looked);
            if (earliest <= line_.window_begins_by)
                line_.window_until = std::max(line_.window_until, at + line_.window_answer_time);
            // Whatever comes may be the failed request's answer, which a
            // slave that answers twice may send again.
            for (LineState::Asked& asked : line_.asked)
                if (asked.request == line_.window_request)
                    asked.seen = true;
            // A babbling line is no answer; what a frame cannot hold is
            // not kept.
            const std::size_t room =
                longest_rtu_frame - std::min(line_.window_chunk.size(), longest_rtu_frame);
            line_.window_chunk.insert(line_.window_chunk.end(), bytes,
                                      bytes + std::min(size, room));
        }
        line_.looked = at;
        stray_bytes_ += int(size);
        line_.last_activity = at;
        line_.dirty = true;
        return;
    }
    case Phase::awaiting:
        begin_answer(at);
        phase_ = Phase::assembling;
        break;
    case Phase::assembling:
    case Phase::late:
        break;
    case Phase::done:
        return;
    }
    // A flooded line never ends; what a frame cannot hold is dropped, and
    // the frame will not check.
    const std::size_t room =
        2 * longest_rtu_frame - std::min(received_.size(), 2 * longest_rtu_frame);
    const std::size_t kept = std::min(size, room);
    received_.insert(received_.end(), bytes, bytes + kept);
    arrival_.insert(arrival_.end(), kept, at);
    last_growth_ = at;
}

void LineJudge::sent(Time at) {
    ++sends_;
    auto& asked = line_.asked;
    // Another attempt at this request is no earlier request: an answer to
    // the first attempt answers this one.
    if (sends_ == 1) {
        earlier_ = asked;
        if (asked.size() >= requests_remembered)
            asked.erase(asked.begin());
    }
    if (stray_bytes_ > 0)
        qCDebug(lc_link) << "discarded" << stray_bytes_ << "stray byte(s) before a request";
    stray_bytes_ = 0;
    in_burst_ = false;
    line_.dirty = false;
    line_.last_activity = at;
    line_.window_until = Time{};
    line_.window_chunk.clear();
    phase_ = Phase::awaiting;
    sent_ = at;
    const LineState::Asked own{request_, listened_until(), answer_time(), false};
    if (sends_ == 1 || asked.empty() || asked.back().request != request_)
        asked.push_back(own);
    else {
        asked.back().until = own.until;
        asked.back().sent_again = true;
    }
    echo_taken_ = false;
    glitch_began_ = Time{};
    noise_glued_ = false;
    received_.clear();
    arrival_.clear();
}

LineJudge::Decision LineJudge::next(Time now) {
    // Between exchanges nobody looks at the line; from the second decision
    // of an exchange on, the link has looked at it up to now.
    if (looked_once_)
        line_.looked = now;
    looked_once_ = true;
    switch (phase_) {
    case Phase::quieting:
        return quieting(now);
    case Phase::awaiting:
        // The answer must begin within the time-out; noise before it does
        // not count as its beginning.
        if (now >= sent_ + timeout_) {
            phase_ = Phase::late;
            return late(now);
        }
        return wait_until(sent_ + timeout_);
    case Phase::assembling:
        return assembling(now);
    case Phase::late:
        return late(now);
    case Phase::done:
        break;
    }
    return fail(ModbusError(ModbusError::Kind::closed, QStringLiteral("the exchange has ended")));
}

// Only a frame that can be nothing but the failed request's answer closes
// its window early: an answer of the shape that request asks for, or an
// exception to it. A read's request never has a read answer's shape, so its
// echo, late, cannot pass; a write's answer is a copy of its request, which
// its echo is too, so only on a line without wire timing, where nothing
// echoes, does a copy count.
bool LineJudge::answers_failed_request(const std::vector<std::uint8_t>& frame) const {
    const Adu& asked = line_.window_request;
    if (!answer_shaped(asked, frame, false))
        return false;
    return asked[1] == function_code::read_holding_registers || frame[1] == (asked[1] | 0x80) ||
           line_.untimed;
}

LineJudge::Decision LineJudge::quieting(Time now) {
    const auto frame_end = silent_interval(settings_);
    // The line must be silent for 3.5 characters before a request, and for
    // longer when it has just carried something nobody asked for.
    const auto needed =
        line_.dirty ? settle_interval(settings_) : frame_end + character_tail(settings_);
    if (line_.window_until != Time{}) {
        // The failed request's answer, whole and followed by silence, has
        // come and gone: nothing more will come of it.
        if (!line_.window_chunk.empty() && now - line_.last_activity >= frame_end) {
            if (answers_failed_request(line_.window_chunk)) {
                qCDebug(lc_link) << "the answer to the failed request came and went";
                line_.window_until = Time{};
                for (auto a = line_.asked.rbegin(); a != line_.asked.rend(); ++a)
                    if (a->request == line_.window_request && !a->answered) {
                        a->answered = a->seen = true;
                        break;
                    }
            }
            line_.window_chunk.clear();
        }
        // Closed by the clock only once the line has been looked at since:
        // bytes that came meanwhile are taken in first.
        if (now >= line_.window_until && line_.looked >= line_.window_until) {
            line_.window_until = Time{};
            line_.window_chunk.clear();
        }
    }
    if (in_burst_ && now - line_.last_activity >= needed)
        in_burst_ = false;
    // How long bytes may keep arriving without a pause before the line
    // counts as busy: the time-out, and a whole frame at the line's speed
    // beyond it, for the longest frame may have begun just before the
    // time-out.
    const auto busy_limit = timeout_ + longest_frame_time(settings_);
    if (in_burst_ && line_.last_activity - burst_began_ >= busy_limit) {
        qCDebug(lc_link) << "discarded" << stray_bytes_ << "byte(s) on a busy line";
        line_.dirty = true;
        return fail(ModbusError(
            ModbusError::Kind::line_busy,
            QStringLiteral("the line is busy: bytes kept arriving for %1 s without a pause; "
                           "nothing was sent")
                .arg(measured_seconds(busy_limit))));
    }
    Time due = line_.last_activity + needed;
    const bool held = line_.window_until > due && line_.window_chunk.empty();
    if (line_.window_until != Time{}) {
        due = std::max(due, line_.window_until);
        if (!line_.window_chunk.empty())
            due = std::min(due, line_.last_activity + frame_end);
    }
    if (now < due) {
        Decision decision = wait_until(due);
        if (held)
            decision.held_until = due;
        return decision;
    }
    Decision decision;
    decision.what = Decision::Do::send;
    return decision;
}

std::optional<std::size_t> LineJudge::echo_beginning() const {
    if (echo_taken_)
        return std::nullopt;
    for (std::size_t offset = 0; offset <= longest_glitch && offset < received_.size(); ++offset) {
        const std::size_t copied = received_.size() - offset;
        if (copied < request_.size() && std::equal(received_.begin() + std::ptrdiff_t(offset),
                                                   received_.end(), request_.begin()))
            return offset;
    }
    return std::nullopt;
}

LineJudge::Echo LineJudge::echo_in_received() const {
    // One echo to a request: a copy after it is the answer.
    if (echo_taken_)
        return {};
    for (std::size_t offset = 0; offset <= longest_glitch; ++offset) {
        if (received_.size() < offset + request_.size())
            return {};
        const auto copy = received_.begin() + std::ptrdiff_t(offset);
        if (!std::equal(request_.begin(), request_.end(), copy))
            continue;
        const Echo echo{offset, request_.size()};
        if (is_read()) {
            // A read's answer begins with its request only when the
            // registers happen to spell it; then the whole answer, and no
            // more, is in.
            if (received_.size() - offset == std::size_t(full_) &&
                crc_holds(received_.data() + offset, std::size_t(full_)))
                return {};
            return echo;
        }
        const auto copy_back_after = arrival_[offset + request_.size() - 1] - sent_;
        if (line_.echoes)
            return echo;
        // A copy back before the request could have crossed a wire was not
        // sent back by a transmitter: on a line without wire timing there is
        // no echo, and every copy is the reply.
        if (line_.untimed || copy_back_after < request_crossing_time(settings_, request_.size()))
            return {};
        // A copy of a write back sooner than any reply could be is its echo.
        // An adapter that holds the echo back longer blurs the two: its line
        // is known by a read's echo, and until then a lone copy can only be
        // taken for the reply. So does a fast line: where the request
        // crosses the wire in less time than a software slave takes to
        // answer on a virtual null-modem, or a busy machine to look at the
        // port, when the copy came tells nothing.
        if (request_crossing_time(settings_, request_.size()) >= timing_tells_echo &&
            copy_back_after <= write_echo_window(settings_))
            return echo;
        // Two copies taken in at once are the echo and the reply, handed
        // over together by a busy machine or a batching adapter, or a slave
        // that answered twice: either way the slave replied, unless the
        // write went out twice or an earlier one of the same value may have
        // been answered late. They teach nothing of the line, which a slave
        // that answers twice would make fail every later write. On a line
        // that reads have shown to have no echo, they are a reply doubled,
        // refused as a read's is.
        if (sends_ == 1 && !line_.echo_free() && received_.size() >= offset + 2 * request_.size() &&
            std::equal(request_.begin(), request_.end(), copy + std::ptrdiff_t(request_.size())) &&
            !earlier_request_explains(std::vector<std::uint8_t>(request_.begin(), request_.end()),
                                      Explained::may_answer))
            return echo;
        return {};
    }
    return {};
}

// The request's own copy, found in what came, is taken for its echo: what
// came before it is noise, and a write's copy may have been the reply.
void LineJudge::take_echo(const Echo& echo) {
    if (echo.size == 0)
        return;
    const std::size_t echo_end = echo.offset + echo.size;
    const auto copy_back_after = arrival_[echo_end - 1] - sent_;
    if (echo.offset > 0)
        qCDebug(lc_link) << "discarded" << echo.offset << "byte(s) of noise before the echo";
    glitch_bytes_ += int(echo.offset);
    received_.erase(received_.begin(), received_.begin() + std::ptrdiff_t(echo_end));
    arrival_.erase(arrival_.begin(), arrival_.begin() + std::ptrdiff_t(echo_end));

    echoed_ = true;
    echo_taken_ = true;
    glitches_before_copy_ = glitch_bytes_;
    if (is_read()) {
        line_.unechoed_answers = 0;
        return;
    }
    // Only a copy back sooner than any reply could be, on a line with
    // wire timing that a read has shown to echo, is surely not the
    // slave's reply to a write that took effect.
    const bool too_soon_for_a_reply =
        request_crossing_time(settings_, request_.size()) >= timing_tells_echo &&
        copy_back_after <= write_echo_window(settings_);
    if (!(line_.echoes && too_soon_for_a_reply)) {
        write_echo_unproven_ = true;
        copy_note_ = line_.echoes ? QStringLiteral(" (only a copy of the request came back, "
                                                   "not so soon that only the line's echo "
                                                   "could have; it may have been the slave's "
                                                   "reply)")
                                  : QStringLiteral(" (only a copy of the request came back, "
                                                   "as soon as the line's echo would; it may "
                                                   "have been the slave's reply)");
    }
}

// Far too short to be any answer, and then a pause no frame has: a
// glitch on the line, not the answer, which may still come.
LineJudge::Decision LineJudge::discard_glitch(Time now) {
    qCDebug(lc_link) << "discarded" << received_.size() << "byte(s) of noise before an answer";
    glitch_bytes_ += int(received_.size());
    if (glitch_began_ == Time{})
        glitch_began_ = arrival_.front();
    // A slave that took a write may have begun its reply with them.
    if (!is_read())
        reply_may_have_begun_ = true;
    received_.clear();
    arrival_.clear();
    line_.last_activity = now;
    phase_ = Phase::awaiting;
    return next(now);
}

// The answer begun is not whole by its deadline: it stopped short, or is
// still arriving.
LineJudge::Decision LineJudge::incomplete_at_deadline(Time now, bool stopped) {
    keep_window_open(last_growth_);
    line_.last_activity = last_growth_;
    const QString how =
        stopped
            ? QStringLiteral("stopped short")
            : QStringLiteral("was still arriving %1 s after it").arg(measured_seconds(now - sent_));
    Decision decision = fail(ModbusError(
        ModbusError::Kind::incomplete_answer,
        QStringLiteral("incomplete response from slave %1: the answer began %2 s after the "
                       "request and %3")
            .arg(request_[0])
            .arg(measured_seconds(answer_began_ - sent_), how)));
    decision.frame = received_;
    return decision;
}

LineJudge::Decision LineJudge::assembling(Time now) {
    const auto gap = settle_interval(settings_);
    const auto frame_end = silent_interval(settings_);
    const Echo echo = echo_in_received();
    const std::size_t echo_end = echo.offset + echo.size;
    const std::size_t pending = received_.size() - echo_end;
    const auto quiet = now - last_growth_;
    const std::uint8_t* const answer = received_.data() + echo_end;
    // An answer that followed the echo without a pause begins after it.
    if (echo.size > 0 && pending > 0 && answer_began_ < arrival_[echo_end])
        begin_answer(arrival_[echo_end]);
    // How long the answer says it is. A network serial server, a radio link
    // or an adapter under load hands a frame over in pieces, with pauses far
    // longer than the silence between frames; a frame that says how long it
    // is has not ended until it is that long, or until the deadline. Until
    // the request's own length is in, what came may be the beginning of its
    // echo, which tells nothing.
    const auto echo_begins = echo.size == 0 ? echo_beginning() : std::nullopt;
    const bool maybe_echo = echo_begins.has_value();
    const std::size_t claimed =
        maybe_echo
            ? *echo_begins + request_.size()
            : std::min(answer_frame(answer, pending, request_[0]).length, 2 * longest_rtu_frame);
    // The request's own echo, followed by the silence that ends a frame: the
    // answer is still to come.
    if (echo.size > 0 && pending == 0 && quiet >= frame_end) {
        take_echo(echo);
        line_.last_activity = last_growth_;
        phase_ = Phase::awaiting;
        return next(now);
    }
    // Complete, and followed by the silence that ends a frame (a longer frame
    // than asked for keeps coming). The beginning of the request's copy is
    // as long as a read's answer of one register one byte short of its end:
    // it has not ended there unless, after the glitch before it, its CRC
    // holds as that answer's.
    const std::size_t copy_from = maybe_echo ? *echo_begins : 0;
    const bool answer_so_far = pending == copy_from + std::size_t(full_) &&
                               crc_holds(answer + copy_from, std::size_t(full_));
    const std::size_t expected = claimed == 0 ? std::size_t(full_)
                                 : maybe_echo && !answer_so_far
                                     ? claimed
                                     : std::min(claimed, std::size_t(full_));
    if (pending >= expected && quiet >= frame_end) {
        take_echo(echo);
        line_.last_activity = last_growth_;
        return finish_frame(Arrival::complete, now);
    }
    // Not all that the frame claims, and a pause no frame has between its
    // characters. The beginning of this slave's answer, or of the echo,
    // waits for the rest once it says how long it is: a byte or two before
    // that are a glitch as likely as an answer's beginning, and are taken
    // for one.
    const bool may_begin_answer =
        pending > longest_glitch && answer[0] == request_[0] && (answer[1] & 0x7F) == request_[1];
    const bool waits_for_rest =
        pending > longest_glitch && (maybe_echo || may_begin_answer) && claimed > pending;
    if (pending < expected && quiet >= gap && !waits_for_rest) {
        take_echo(echo);
        if (received_.size() <= longest_glitch)
            return discard_glitch(now);
        return finish_frame(Arrival::stopped, now);
    }
    // A whole answer that came just before the deadline still has the
    // silence after it to keep.
    if (now >= deadline_ + (pending >= expected ? frame_end : microseconds(0)))
        return incomplete_at_deadline(now, quiet >= gap);
    // Wake when more comes, or when the silence that ends this answer is due.
    const Time due = pending >= expected || (echo.size > 0 && pending == 0)
                         ? last_growth_ + frame_end
                     : waits_for_rest ? deadline_
                                      : last_growth_ + gap;
    return wait_until(
        std::min(due, deadline_ + (pending >= expected ? frame_end : microseconds(0))));
}

std::size_t LineJudge::noise_before_answer() const {
    // A whole frame whose own CRC holds is what its sender sent: its last
    // bytes may read as an answer too, but they are part of it.
    if (crc_holds(received_.data(), received_.size()))
        return 0;
    for (const std::size_t length : {std::size_t(full_), shortest_answer}) {
        if (received_.size() <= length || received_.size() - length >= shortest_answer)
            continue;
        const std::vector<std::uint8_t> tail(received_.end() - std::ptrdiff_t(length),
                                             received_.end());
        // A write's reply is a copy of its request, which its echo is too,
        // behind noise that hides where the echo began.
        const bool exception = tail[1] == (request_[1] | 0x80);
        if ((is_read() || exception) && answer_shaped(request_, tail, false))
            return received_.size() - length;
    }
    return 0;
}

void LineJudge::set_noise_apart() {
    if (const std::size_t noise = noise_before_answer(); noise > 0) {
        qCDebug(lc_link) << "discarded" << noise << "byte(s) of noise glued before the answer";
        glitch_bytes_ += int(noise);
        noise_glued_ = true;
        received_.erase(received_.begin(), received_.begin() + std::ptrdiff_t(noise));
        arrival_.erase(arrival_.begin(), arrival_.begin() + std::ptrdiff_t(noise));
        answer_began_ = arrival_.front();
    }
}

void LineJudge::measure_pace() {
    frame_pause_ = microseconds(0);
    frame_at_wire_pace_ = true;
    for (std::size_t i = 1; i < arrival_.size(); ++i) {
        const auto gap = std::chrono::duration_cast<microseconds>(arrival_[i] - arrival_[i - 1]);
        frame_pause_ = std::max(frame_pause_, gap);
        if (gap < characters_time(settings_, 5))
            frame_at_wire_pace_ = false;
    }
}

// Whatever is wrong with it, it may not have been this request's answer,
// which may then still come; unless no other request explains it, and
// the line fell silent after it. A damaged one may then still have
// bytes behind it, that noise inside it pushed past its length and an
// adapter holds back: the next request waits for the line to settle.
LineJudge::Decision LineJudge::refuse(Decision decision, const std::vector<std::uint8_t>& frame,
                                      Arrival arrival, Time frame_start) {
    if (answer_shaped(request_, frame, true))
        mark_seen();
    if (arrival == Arrival::complete && only_this_request_explains(frame)) {
        qCDebug(lc_link) << "a frame only this request explains came and went";
        mark_answered(true);
        line_.dirty =
            line_.dirty || (!crc_holds(frame.data(), frame.size()) && !frame_at_wire_pace_);
    } else {
        keep_window_open(frame_start);
    }
    decision.frame = frame;
    return decision;
}

std::optional<LineJudge::Decision> LineJudge::refused(const std::vector<std::uint8_t>& frame,
                                                      Arrival arrival, Time frame_start) {
    using V = AnswerFrame::Verdict;
    using K = ModbusError::Kind;
    const int slave = request_[0];
    const AnswerFrame shape = answer_frame(frame.data(), frame.size(), slave);
    const auto refuse_with = [&](Decision decision) {
        return refuse(std::move(decision), frame, arrival, frame_start);
    };
    switch (shape.verdict) {
    case V::stopped_short:
        return refuse_with(fail(ModbusError(
            K::incomplete_answer, QStringLiteral("incomplete response from slave %1: the "
                                                 "answer began %2 s after the request and "
                                                 "stopped short")
                                      .arg(slave)
                                      .arg(measured_seconds(answer_began_ - sent_)))));
    case V::too_long:
        // The frame's own length fields were impossible (a byte count beyond
        // what a frame can hold): the slave's fault, not the port's.
        return refuse_with(rejected(
            K::malformed_answer,
            QStringLiteral("its byte count %1 is more than a frame can hold").arg(frame[2])));
    case V::bad_crc: {
        // The frame was sized by the byte count it carries; when that count
        // is not what the request asked for, say so.
        const int asked = (request_[4] << 8) | request_[5];
        if (is_read() && frame[1] == function_code::read_holding_registers && frame[2] != 2 * asked)
            return refuse_with(rejected(
                K::malformed_answer, QStringLiteral("its byte count %1 does not match the %2 "
                                                    "register(s) requested, and its CRC is wrong")
                                         .arg(frame[2])
                                         .arg(asked)));
        return refuse_with(rejected(K::bad_crc, QStringLiteral("bad CRC")));
    }
    case V::other_slave:
    case V::complete:
        break;
    }
    // A frame ends with 3.5 characters of silence; anything sooner belongs
    // to it and makes it no frame at all.
    const std::size_t trailing = frame.size() - shape.length;
    if (trailing > 0)
        return refuse_with(
            rejected(K::bytes_after_answer,
                     QStringLiteral("%1 unexpected byte(s) followed it").arg(trailing)));
    // A frame from another slave, or broadcast, is nobody's answer to this
    // request; its CRC was not checked.
    if (frame[0] != slave)
        return refuse_with(
            rejected(K::other_slave, QStringLiteral("it came from slave %1").arg(frame[0])));
    return std::nullopt;
}

std::optional<LineJudge::Decision>
LineJudge::answer_too_soon(const std::vector<std::uint8_t>& frame, Arrival arrival, Time now) {
    // A whole answer in sooner than the request and the answer could have
    // crossed a wire one after the other was on its way before the request
    // went out, or the line has no wire timing (a software slave on a
    // virtual null-modem), and no transmitter to echo on it. Only where no
    // earlier request could have been answered so does it teach that; on a
    // line that has shown its echo, or where a slave's late or second
    // answer to an earlier request would look the same, it is that answer,
    // nobody's now, and this request's own is still to come.
    if (!line_.untimed && arrival == Arrival::complete && sooner_than_a_wire(frame)) {
        // Sent again after its first attempt was answered that soon and
        // then nothing more came, and answered that soon again: no earlier
        // answer arrives twice just as this request goes out.
        const bool own = answer_shaped(request_, frame, false);
        const bool again = too_soon_before_ && own;
        // On a serial port, whose wire no answer outruns, it is always an
        // earlier request's. Elsewhere, of this request's shape, it is an
        // earlier one's where an answer to that one may still come or has
        // come before and may come twice; of another shape, where any
        // earlier request's answer has it, for such an answer later than
        // the link listened teaches nothing either.
        const bool stale =
            echo_taken_ || line_.echoes || !line_.may_lack_wire_timing ||
            earlier_request_explains(frame, own ? Explained::may_answer : Explained::ever);
        if ((!again || !line_.may_lack_wire_timing) && stale) {
            too_soon_own_ = own;
            qCDebug(lc_link) << "discarded a frame in sooner than any answer could cross the "
                                "wire: an earlier request's";
            glitch_bytes_ += int(frame.size());
            line_.dirty = true;
            // A copy of this write was that soon the reply to an earlier
            // write of the same value, or this one's on a line without
            // wire timing: sent again, it could be applied twice.
            if (!is_read() && frame.size() == request_.size() &&
                std::equal(request_.begin(), request_.end(), frame.begin())) {
                write_echo_unproven_ = true;
                glitches_before_copy_ = glitch_bytes_;
                copy_note_ = QStringLiteral(" (a copy of the request came back sooner than a "
                                            "reply could cross the wire, as an earlier write's "
                                            "second reply would; it may have been this one's)");
            }
            phase_ = Phase::awaiting;
            return next(now);
        }
        // After another attempt at this request, it may be that attempt's
        // answer, late: this request's all the same, but no lesson.
        // Only an answer of this request's shape teaches it: another is
        // refused, whoever sent it.
        if (own && (again || sends_ == 1) && line_.may_lack_wire_timing && !noise_glued_) {
            qCDebug(lc_link) << "the line has no wire timing: a whole answer came back in"
                             << std::chrono::duration_cast<std::chrono::microseconds>(
                                    line_.last_activity - sent_)
                                    .count()
                             << "us";
            line_.untimed = true;
        }
    }
    return std::nullopt;
}

void LineJudge::learn_echo() {
    // A read's echo that a whole frame from the slave followed shows that
    // the line echoes: registers can spell a read's request, but then no
    // frame follows. A write's cannot show it: a late reply to an earlier
    // copy of the write, or a slave's second answer to it, passes for its
    // echo, and a plain line taken to echo would fail every write after.
    if (echo_taken_ && !line_.echoes && is_read()) {
        qCDebug(lc_link) << "the line echoes requests";
        line_.echoes = true;
    }
}

void LineJudge::count_unechoed(const std::vector<std::uint8_t>& frame) {
    // A read answered on its first attempt (a later attempt's answer may be
    // the first's, in before the echo) without its echo, by its own answer
    // or an exception: an echo would have come sooner than any frame in no
    // sooner than a wire carries it. Twice in a row, for an adapter may lose
    // an echo now and then, and a lone copy taken for a write's reply on
    // that lesson would claim a write nobody applied.
    // Bytes before the answer, glued to it or not, may be what an adapter
    // kept of the echo: such a read is no read answered without it.
    if (is_read() && glitch_bytes_ > 0)
        line_.unechoed_answers = 0;
    else if (is_read() && !echo_taken_ && !line_.echoes && sends_ == 1 &&
             line_.unechoed_answers < 2 && answer_shaped(request_, frame, false) &&
             ++line_.unechoed_answers == 2)
        qCDebug(lc_link) << "the line does not echo: reads were answered without their echo";
}

LineJudge::Decision LineJudge::finish_frame(Arrival arrival, Time now) {
    if (arrival == Arrival::complete)
        set_noise_apart();
    // Where this request's own answer began, if it is among what came, no
    // rule can tell: its window runs from the last byte, the latest it can
    // have begun.
    const Time frame_start = arrival_.empty() ? now : arrival_.back();
    measure_pace();
    std::vector<std::uint8_t> frame = std::move(received_);
    received_.clear();
    arrival_.clear();
    if (arrival != Arrival::complete)
        line_.last_activity = now;
    if (std::optional<Decision> decision = refused(frame, arrival, frame_start))
        return *decision;
    learn_echo();
    if (std::optional<Decision> decision = answer_too_soon(frame, arrival, now))
        return *decision;
    count_unechoed(frame);
    // A write's lone copy, on a line not known to lack an echo, may be an
    // adapter's echo with the slave's reply still to come, or nobody behind
    // it: it is held as the echo, and if nothing follows it, the write
    // fails saying so, for reading the register back to tell.
    if (!is_read() && !echo_taken_ && !line_.echo_free() && !line_.untimed &&
        arrival == Arrival::complete && frame.size() == request_.size() &&
        std::equal(request_.begin(), request_.end(), frame.begin())) {
        qCDebug(lc_link) << "a lone copy of the write came back: listening for a reply after it";
        echo_taken_ = true;
        echoed_ = true;
        glitches_before_copy_ = glitch_bytes_;
        write_echo_unproven_ = true;
        copy_note_ = QStringLiteral(" (only a copy of the request came back; it may have been "
                                    "the line's echo or the slave's reply)");
        line_.last_activity = last_growth_;
        phase_ = Phase::awaiting;
        return next(now);
    }
    // A reply after the write's copy: whether the copy was an adapter's
    // echo or the slave's first reply, the slave took the write.
    if (!is_read() && echo_taken_)
        write_echo_unproven_ = false;
    taken_closes_window_ = arrival == Arrival::complete && only_this_request_explains(frame);
    // What the slave took, once the request was in, to begin this answer.
    if (!line_.untimed && !sooner_than_a_wire(frame)) {
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
            answer_began_ - sent_ - request_crossing_time(settings_, request_.size()));
        line_.slave_delay = std::max(took, line_.slave_delay * 3 / 4);
    }
    mark_answered(true);
    phase_ = Phase::done;
    Decision decision;
    decision.what = Decision::Do::take;
    decision.frame = std::move(frame);
    return decision;
}

LineJudge::Decision LineJudge::late_arrival() {
    const int slave = request_[0];
    // Listening on for as long again: an answer that comes now is late,
    // and must not pass for the answer to the next request. The rest of
    // it is still on its way; the next request waits for it to pass.
    const Time arrived = arrival_.front();
    const bool from_slave = received_.front() == slave;
    if (from_slave)
        mark_seen();
    line_.last_activity = last_growth_;
    keep_window_open(arrived);
    line_.window_chunk = received_;
    if (!from_slave)
        return fail(ModbusError(
            ModbusError::Kind::no_answer,
            QStringLiteral("no response from slave %1 within %2 s; bytes from elsewhere "
                           "arrived %3 s after the request and were discarded")
                .arg(slave)
                .arg(seconds_text(int(timeout_.count())), measured_seconds(arrived - sent_))));
    ModbusError error(
        ModbusError::Kind::late_answer,
        QStringLiteral("slave %1 answered %2 s after the request, later than the %3 s "
                       "time-out; %4")
            .arg(slave)
            .arg(measured_seconds(arrived - sent_), seconds_text(int(timeout_.count())),
                 is_read() ? QStringLiteral("nothing shown")
                           : QStringLiteral("the write may have taken effect")));
    if (!is_read())
        error.set_may_have_taken_effect();
    return fail(std::move(error));
}

// Nothing that answers this request came while it was listened for.
LineJudge::Decision LineJudge::no_answer(Time now) {
    const int slave = request_[0];
    QString glitches = glitch_bytes_ > 0
                           ? QStringLiteral(" (%1 stray byte(s) discarded)").arg(glitch_bytes_)
                           : QString();
    if (reply_may_have_begun_)
        glitches += QStringLiteral(" (they may have been the beginning of the slave's reply)");
    if (write_echo_unproven_)
        glitches += copy_note_;
    else if (echoed_)
        glitches += QStringLiteral(" (only the line's echo of the request came back)");
    // A read's copy, and nothing after it for twice the time-out, can only
    // have been the line's echo: a slave's answer whose registers spell the
    // request goes on.
    if (echoed_ && is_read() && glitch_bytes_ == 0 && !line_.echoes) {
        qCDebug(lc_link) << "the line echoes requests";
        line_.echoes = true;
    }
    using CameBack = ModbusError::CameBack;
    // Only a write's copy and nothing after it leaves the question that
    // reading the register back answers; bytes after it may have begun the
    // reply.
    const bool only_copy = glitch_bytes_ == glitches_before_copy_;
    const CameBack came_back =
        write_echo_unproven_ && only_copy
            ? (echo_taken_ ? CameBack::copy_in_doubt : CameBack::copy_maybe_earlier)
        : echoed_ && glitch_bytes_ == 0 && !reply_may_have_begun_ ? CameBack::only_echo
                                                                  : CameBack::unknown;
    if (sends_ == 1)
        return fail(ModbusError(ModbusError::Kind::no_answer,
                                QStringLiteral("no response from slave %1 within %2 s%3")
                                    .arg(slave)
                                    .arg(seconds_text(int(timeout_.count())), glitches))
                        .set_came_back(came_back));
    return fail(
        ModbusError(
            ModbusError::Kind::no_answer,
            QStringLiteral("no response from slave %1 to %2 attempts of %3 s each (%4 s in all, "
                           "listening for late answers included)%5")
                .arg(slave)
                .arg(sends_)
                .arg(seconds_text(int(timeout_.count())), measured_seconds(now - began_), glitches))
            .set_came_back(came_back));
}

LineJudge::Decision LineJudge::late(Time now) {
    const int slave = request_[0];
    if (!received_.empty())
        return late_arrival();
    if (now < listened_until())
        return wait_until(listened_until());
    line_.last_activity = now;
    // A glitch may have been the beginning of an answer that goes on after
    // a pause: nothing goes out, not even this request again, before such
    // an answer has had its time.
    if (glitch_began_ != Time{})
        keep_window_open(glitch_began_);
    // A copy of a write taken for its echo without proof, or a byte or two
    // after it, may have been the reply of a slave that took the write:
    // sending it again could apply it twice.
    // A read answered, in its shape, sooner than any wire could carry it,
    // while an earlier request's second answer could have looked the same,
    // and nothing after: on a line without wire timing that was its answer.
    // It is asked once more, which tells.
    const bool confirm = is_read() && too_soon_own_ && !too_soon_before_;
    if (too_soon_own_) {
        too_soon_before_ = true;
        too_soon_own_ = false;
    }
    if ((sends_ <= retries_ || confirm) && !write_echo_unproven_ && !reply_may_have_begun_) {
        qCDebug(lc_link) << "no response from slave" << slave << "to attempt" << sends_
                         << "- sending again";
        phase_ = Phase::quieting;
        return quieting(now);
    }
    return no_answer(now);
}
