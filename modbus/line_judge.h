#pragma once

#include "modbus_error.h"
#include "serial_port.h"
#include "serial_settings.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// What the line has shown so far, kept from one exchange to the next.
struct LineState {
    using Time = SerialPort::Time;
    using Adu = std::array<std::uint8_t, 8>;
    // A request that went out, until the link stops listening for its
    // answer, or an answer begun by then has had its time.
    struct Asked {
        Adu request{};
        Time until{};
        // How long an answer to it takes once begun: one that began just as
        // the link stopped listening may be arriving for that long after.
        std::chrono::microseconds answer_time{0};
        // A frame was taken for its answer.
        bool answered = false;
        // It went out more than once: an answer to one attempt taken, the
        // other's may still come.
        bool sent_again = false;
        // Something of an answer to it came, whole or not, in time or late:
        // a slave that answers twice may send it again.
        bool seen = false;
    };
    // When a byte last crossed the line, either way.
    Time last_activity{};
    // The line has carried something nobody asked for, or an exchange
    // failed: the next request waits for a longer silence.
    bool dirty = false;
    // A failed request whose answer may still come, until this moment: no
    // request goes out before then unless that answer comes and goes.
    Time window_until{};
    std::array<std::uint8_t, 8> window_request{};
    // An answer to it that begins by then is waited for for this long.
    Time window_begins_by{};
    std::chrono::microseconds window_answer_time{0};
    // What has come since the line last fell silent while a window is open.
    std::vector<std::uint8_t> window_chunk;
    // A read's echo followed by its answer has shown that the line echoes.
    bool echoes = false;
    // Reads answered in a row with nothing of their request before the
    // answer, counted up to two.
    int unechoed_answers = 0;
    // Two such reads have shown that the line does not echo: a write's lone
    // copy is its reply.
    bool echo_free() const { return !echoes && unechoed_answers >= 2; }
    // An answer came back sooner than any wire could carry the request and
    // the answer: a software slave on a virtual null-modem, where nothing
    // echoes.
    bool untimed = false;
    // Whether the port can be one without wire timing at all: a
    // pseudo-terminal or a USB device's own virtual port can, a UART never
    // answers sooner than its wire, and is never taught otherwise.
    bool may_lack_wire_timing = true;
    // When the link last looked at the line: bytes it takes in later may
    // have come any time since.
    Time looked{};
    // How long the slave has lately taken to begin an answer once a
    // request was in, as a slowly forgotten maximum: how long a read that
    // the operator stops is let run for its answer.
    std::chrono::microseconds slave_delay{0};
    // The requests sent last, oldest first. A frame one of them explains
    // teaches nothing about the line.
    std::vector<Asked> asked;
};

// What a new connection to a device knows of it from the connection closed
// on it before: an answer to one of its requests may still come, and the new
// one waits for it as the old one would have; a slave may answer them a
// second time, however long ago; a device without wire timing (a
// pseudo-terminal) has none now either. While an answer may still come, what
// the old one learnt of the adapter (its echo) and the slave's pace hold
// whatever the settings; later, another adapter may have been plugged in
// under the same name. `fresh` is the new connection's state, as it opened.
void take_over_line(LineState& fresh, const LineState& before, SerialPort::Time now);

// The link's judgement of one exchange, as a state machine with no clock and
// no port of its own. It is told what arrives and when, and that the request
// went out; asked what to do at a moment, it answers: wait until a time,
// send the request now, take this frame as the answer, or fail.
//
// RTU answers carry nothing that ties them to their request, so the line is
// kept clean between exchanges:
// - a request goes out only after the silence that ends a frame, and after a
//   longer one when the line has carried something nobody asked for;
// - after a failure, the failed request's answer may still come: until the
//   moment the link listens for it, the next request waits, unless that
//   answer comes whole and the line falls silent after it;
// - after a time-out the link listens on for as long again as the time-out,
//   and an answer that comes in that time is reported as late;
// - an answer counts only if the line then stays silent for 3.5 characters.
// Many RS-485 adapters hand the master its own request back before the
// answer. Such an echo is taken for what it is: a read's request can never
// pass for its answer, and a write's, which is byte for byte its reply, is an
// echo when it is back sooner than any slave could have answered, or once
// the line has been seen to echo. A write is sent again only when nothing
// that may have been its reply came back.
class LineJudge {
public:
    using Time = SerialPort::Time;
    // The request as it goes out, with its CRC.
    using Adu = std::array<std::uint8_t, 8>;

    struct Decision {
        enum class Do { wait, send, take, fail };
        Do what = Do::wait;
        // wait: until this moment, or until bytes arrive.
        Time until{};
        // wait: the request is held back until then for an earlier request's
        // answer that may still come.
        Time held_until{};
        // take: the answer, checked for its shape, its slave and its CRC.
        std::vector<std::uint8_t> frame;
        // fail: why, in the operator's words.
        std::optional<ModbusError> failure;
    };

    LineJudge(const SerialSettings& settings, LineState& line, const Adu& request,
              std::chrono::milliseconds timeout, int retries, Time now);

    Decision next(Time now);
    void arrived(const std::uint8_t* bytes, std::size_t size, Time at);
    void sent(Time at);
    // The port failed, or the exchange was stopped, while waiting or
    // sending; the line is in an unknown state, and an answer to a request
    // that went out may still come.
    void interrupted();
    // The frame taken was refused for what it says.
    void answer_refused();
    // The request's echo came back.
    bool echoed() const { return echoed_; }
    // A write's copy came back that may have been its echo or its reply;
    // unless a reply follows, the write ends in doubt.
    bool copy_in_doubt() const { return write_echo_unproven_; }
    // Until when an exchange asked to stop at `now` goes on: an answer that
    // is arriving, or due within what the slave lately takes and the wire
    // carries, is let come; otherwise `now`.
    Time stop_grace(Time now) const;

private:
    enum class Phase { quieting, awaiting, assembling, late, done };
    enum class Arrival { complete, stopped };

    Decision wait_until(Time until) const;
    Decision fail(ModbusError error);
    Decision rejected(ModbusError::Kind kind, const QString& why);
    Decision quieting(Time now);
    Decision assembling(Time now);
    Decision late(Time now);
    // Bytes came while the link listened on after the time-out: an answer,
    // late, or bytes from elsewhere.
    Decision late_arrival();
    Decision no_answer(Time now);
    Decision finish_frame(Arrival arrival, Time now);
    // Bytes of noise glued before a whole answer are set apart from it.
    void set_noise_apart();
    // The longest pause inside the frame being finished, and whether its
    // bytes came at the wire's pace.
    void measure_pace();
    // A frame that is no answer to this request (damaged, cut short, too
    // long, from another slave): the failure, and whether its request's
    // answer may still come.
    std::optional<Decision> refused(const std::vector<std::uint8_t>& frame, Arrival arrival,
                                    Time frame_start);
    Decision refuse(Decision decision, const std::vector<std::uint8_t>& frame, Arrival arrival,
                    Time frame_start);
    // A whole answer in sooner than a wire could carry the request and it:
    // an earlier request's, set aside while this one's is waited for; or
    // the lesson that the line has no wire timing.
    std::optional<Decision> answer_too_soon(const std::vector<std::uint8_t>& frame, Arrival arrival,
                                            Time now);
    // What an answer taken teaches of the line's echo: that it echoes, or,
    // counted, that it does not.
    void learn_echo();
    void count_unechoed(const std::vector<std::uint8_t>& frame);
    // The failed request's answer may still come: until the link has
    // listened for it, or for as long as an answer takes once it has begun.
    void keep_window_open(std::optional<Time> answer_began);
    std::chrono::microseconds answer_time() const;
    // An answer's first byte came: it has until its deadline to be whole.
    void begin_answer(Time at);
    // Where the request's own copy lies in what came back, after a glitch of
    // a byte or two, and whether it is the line's echo; size 0 when none is.
    struct Echo {
        std::size_t offset = 0;
        std::size_t size = 0;
    };
    Echo echo_in_received() const;
    void take_echo(const Echo& echo);
    // A byte or two and then a pause no frame has: a glitch on the line, not
    // the answer, which may still come.
    Decision discard_glitch(Time now);
    Decision incomplete_at_deadline(Time now, bool stopped);
    // Where a copy of the request may be beginning, when what came so far
    // is a glitch of a byte or two and then the first part of that copy.
    std::optional<std::size_t> echo_beginning() const;
    bool answers_failed_request(const std::vector<std::uint8_t>& frame) const;
    // How many bytes of noise came glued before a whole answer to this read,
    // or an exception to this request, with a good CRC: fewer than any
    // frame has, they are nobody's, and the answer is this request's as it
    // would be alone. 0 when what came is no such thing.
    std::size_t noise_before_answer() const;
    // Whether a request sent before this one would be answered by a frame
    // of this shape: any of those remembered (`ever`); or one whose answer
    // may still come, or has come and may come twice, however long ago.
    enum class Explained { ever, may_answer };
    bool earlier_request_explains(const std::vector<std::uint8_t>& frame, Explained how) const;
    // A whole frame followed by silence that only this request explains:
    // its answer has come and gone, damaged or wrong as it may be, and
    // nothing more of it will come.
    bool only_this_request_explains(const std::vector<std::uint8_t>& frame) const;
    // In sooner than the request and this frame could cross a wire.
    bool sooner_than_a_wire(const std::vector<std::uint8_t>& frame) const;
    void mark_answered(bool answered);
    void mark_seen();
    bool is_read() const;
    // Until when an answer to the request in flight is listened for.
    Time listened_until() const;

    const SerialSettings settings_;
    LineState& line_;
    const Adu request_;
    const std::chrono::milliseconds timeout_;
    const int retries_;
    const Time began_;
    const int full_;

    Phase phase_ = Phase::quieting;
    int sends_ = 0;
    // Quieting: when the current burst of bytes began.
    Time burst_began_{};
    bool in_burst_ = false;
    // The attempt in progress.
    Time sent_{};
    Time answer_began_{};
    Time deadline_{};
    Time last_growth_{};
    // When the first byte discarded as a glitch in this attempt came.
    Time glitch_began_{};
    std::vector<std::uint8_t> received_;
    // When each byte of it was taken in.
    std::vector<Time> arrival_;
    bool echo_taken_ = false;
    int stray_bytes_ = 0;
    // The whole exchange.
    int glitch_bytes_ = 0;
    bool echoed_ = false;
    // A write's copy was taken for its echo without proof that it was one: a
    // slave that took the write may have sent it.
    bool write_echo_unproven_ = false;
    // Bytes came after a write that may have begun its reply.
    bool reply_may_have_begun_ = false;
    // What the failure says about such a copy.
    QString copy_note_;
    // The bytes discarded by the time a write's copy came: more after it may
    // have been the beginning of the slave's reply.
    int glitches_before_copy_ = 0;
    // Whether the exchange has looked at the line since it began.
    bool looked_once_ = false;
    // The requests that may still have been answered when this one went out.
    std::vector<LineState::Asked> earlier_;
    // The frame taken was one that only this request explains: refused for
    // what it says, it leaves no answer to wait for.
    bool taken_closes_window_ = false;
    // A frame of this request's answer's shape came sooner than a wire could
    // carry it, in this attempt, and in an earlier one with nothing after.
    bool too_soon_own_ = false;
    // Noise glued before the answer of this attempt was set apart: it may
    // have been what an adapter kept of the echo, or the end of another
    // frame, and the answer teaches nothing of the line.
    bool noise_glued_ = false;
    // The longest pause between two bytes of the frame being finished.
    std::chrono::microseconds frame_pause_{0};
    // Its bytes came one by one, as the wire carries them, none within half
    // a character of the one before: nothing held them back, and a byte
    // pushed past the frame's length would have followed as closely.
    bool frame_at_wire_pace_ = false;
    bool too_soon_before_ = false;
};
