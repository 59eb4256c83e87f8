/*
 * Stands in for a serial device and damages chosen answers on purpose, so that a test can compare
 * what a link reported with what was really sent. Each request enters through answer(), which
 * picks a fault, journals the request with it, tags the registers if asked to, and then either
 * replaces the answer, delays it, garbles it or lets the normal reply go out. The random
 * generator, the fault kinds and the journal are shared with the thread that sets up and reads the
 * slave, so they are used under mutex_.
 */
#include "faulty_slave.h"

#include "answer_frame.h"
#include "frames.h"

namespace {

// The functions a slave with the wrong one answers under.
constexpr std::uint8_t read_input_registers = 4;
constexpr std::uint8_t write_multiple_registers = 16;
constexpr int illegal_data_address = 2;
constexpr int server_busy = 6;

} // namespace

// Returns string literals, which stay valid for the whole run; a value outside the listed kinds
// falls through to "unknown".
const char* FaultySlave::fault_name(Fault fault) {
    switch (fault) {
    case Fault::none:
        return "none";
    case Fault::exception_illegal_address:
        return "exception_illegal_address";
    case Fault::exception_busy:
        return "exception_busy";
    case Fault::no_answer:
        return "no_answer";
    case Fault::late_answer:
        return "late_answer";
    case Fault::bad_crc:
        return "bad_crc";
    case Fault::wrong_slave:
        return "wrong_slave";
    case Fault::short_answer:
        return "short_answer";
    case Fault::trailing_junk:
        return "trailing_junk";
    case Fault::fewer_values:
        return "fewer_values";
    case Fault::wrong_echo:
        return "wrong_echo";
    case Fault::exception_code:
        return "exception_code";
    case Fault::wrong_function:
        return "wrong_function";
    case Fault::bad_byte_count:
        return "bad_byte_count";
    case Fault::double_answer:
        return "double_answer";
    case Fault::noise_before:
        return "noise_before";
    case Fault::late_short_answer:
        return "late_short_answer";
    case Fault::babble:
        return "babble";
    case Fault::glitch_before:
        return "glitch_before";
    }
    return "unknown";
}

FaultySlave::FaultySlave(int slave_id, bool dynamic) : SimulatedSlave(slave_id, dynamic) {
    set_answering(this);
}

// Stops answering before this class's members are destroyed, since answer() uses the journal, the
// generator and the mutex.
FaultySlave::~FaultySlave() {
    stop();
}

// Leaves out late_short_answer, babble and glitch_before; a caller who wants those passes its own
// list to the other overload.
void FaultySlave::set_random_faults(int per_thousand, unsigned seed) {
    set_random_faults(per_thousand, seed,
                      {Fault::exception_illegal_address, Fault::exception_busy, Fault::no_answer,
                       Fault::late_answer, Fault::bad_crc, Fault::wrong_slave, Fault::short_answer,
                       Fault::trailing_junk, Fault::fewer_values, Fault::wrong_echo,
                       Fault::exception_code, Fault::wrong_function, Fault::bad_byte_count,
                       Fault::double_answer, Fault::noise_before});
}

void FaultySlave::set_random_faults(int per_thousand, unsigned seed, std::vector<Fault> kinds) {
    std::lock_guard<std::mutex> lock(mutex_);
    random_.seed(seed);
    // An empty list turns random faults off, because pick_fault() would otherwise compute size() -
    // 1 on zero. The test has to come before the list is moved from.
    random_faults_per_thousand_ = kinds.empty() ? 0 : per_thousand;
    random_fault_kinds_ = std::move(kinds);
}

std::vector<FaultySlave::JournalEntry> FaultySlave::journal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return journal_;
}

// The answer to a tagged read names its request: its start address and its
// number, in its first two registers, which get their own values back once
// the answer is out. A read of one register cannot carry both, and shows
// the register's own value.
class FaultySlave::AnswerTag {
public:
    // A read of 10 registers at 0x0100 with number 7 finds 0x0100 and 7 in its first two
    // registers. The number is cut to 16 bits, so 65537 shows as 1, and whoever compares must cut
    // it likewise.
    AnswerTag(FaultySlave& slave, const std::uint8_t* query, int seq) {
        if (!slave.tagging_ || query[1] != function_code::read_holding_registers ||
            ((query[4] << 8) | query[5]) < 2)
            return;
        slave_ = &slave;
        start_ = (query[2] << 8) | query[3];
        saved_[0] = slave.register_value(start_);
        saved_[1] = slave.register_value(start_ + 1);
        slave.set_register(start_, std::uint16_t(start_));
        slave.set_register(start_ + 1, std::uint16_t(seq));
    }
    // A null slave_ means that the constructor changed nothing, so there is nothing to put back.
    ~AnswerTag() {
        if (!slave_)
            return;
        slave_->set_register(start_, saved_[0]);
        slave_->set_register(start_ + 1, saved_[1]);
    }
    AnswerTag(const AnswerTag&) = delete;
    AnswerTag& operator=(const AnswerTag&) = delete;

private:
    FaultySlave* slave_ = nullptr;
    int start_ = 0;
    std::uint16_t saved_[2] = {};
};

void FaultySlave::answer(const std::uint8_t* query, int length, int seq) {
    const Fault fault = pick_fault();
    if (recording()) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The last two bytes, the CRC, are left out. The entry is made before anything is sent, so
        // a request whose answer has arrived is already in the journal.
        journal_.push_back({seq, std::vector<std::uint8_t>(query, query + length - 2), fault});
    }
    // Must stay a named object: it holds the tags in the registers until answer() returns, on
    // early returns too, and the reply is built from those registers.
    const AnswerTag tag(*this, query, seq);
    if (answer_instead(fault, query) || !wait_before_answer(fault))
        return;
    // Requests with other functions get their normal reply even when a garbling fault was picked,
    // though the journal still names that fault.
    const bool plain_request = query[1] == function_code::read_holding_registers ||
                               query[1] == function_code::write_single_register;
    if (garbles_answer(fault) && plain_request)
        send_raw(garbled_answer(fault, query, length), byte_gap_us_);
    else
        reply(query, length);
    if (fault == Fault::late_answer || fault == Fault::late_short_answer)
        ++late_answers_sent_;
}

// With a rate of 10, draws 0 to 9 pick one of the kinds with equal chance, and draws 10 to 999
// fall back to the fixed fault_.
FaultySlave::Fault FaultySlave::pick_fault() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (random_faults_per_thousand_ <= 0)
        return fault_;
    std::uniform_int_distribution<int> per_thousand(0, 999);
    if (per_thousand(random_) >= random_faults_per_thousand_)
        return fault_;
    std::uniform_int_distribution<std::size_t> kind(0, random_fault_kinds_.size() - 1);
    return random_fault_kinds_[kind(random_)];
}

// True means that the request is dealt with and answer() must send nothing more. These faults skip
// the waits in wait_before_answer().
bool FaultySlave::answer_instead(Fault fault, const std::uint8_t* query) {
    switch (fault) {
    case Fault::no_answer:
        return true;
    case Fault::exception_illegal_address:
        reply_exception(query, illegal_data_address);
        return true;
    case Fault::exception_busy:
        reply_exception(query, server_busy);
        return true;
    case Fault::exception_code:
        send_raw(frames::with_crc(
                     {query[0], std::uint8_t(query[1] | 0x80), std::uint8_t(exception_code_)}),
                 byte_gap_us_);
        return true;
    case Fault::babble:
        // One stray byte follows each 20 ms wait, so a delay of 100 ms gives five bytes and no
        // answer after them.
        for (int waited = 0; waited < late_delay_ms_; waited += 20) {
            if (!wait_or_stop(20))
                return true;
            send_raw({0xFF}, byte_gap_us_);
        }
        return true;
    default:
        return false;
    }
}

// False means that the wait was cut short, and answer() then sends no reply.
bool FaultySlave::wait_before_answer(Fault fault) {
    if (!wait_answer_delay())
        return false;
    switch (fault) {
    case Fault::glitch_before:
        send_raw({0x00}, byte_gap_us_);
        return wait_or_stop(100);
    case Fault::late_answer:
    case Fault::late_short_answer: {
        int delay = late_delay_ms_;
        if (late_spread_ms_ > 0) {
            // The lock covers only the draw and is released before the wait, which would otherwise
            // hold up journal() for the whole delay. A delay of 500 with a spread of 200 gives 500
            // to 700 ms.
            std::lock_guard<std::mutex> lock(mutex_);
            delay += std::uniform_int_distribution<int>(0, late_spread_ms_)(random_);
        }
        return wait_or_stop(delay);
    }
    default:
        return true;
    }
}

// Has to list every kind that garbled_answer() handles: one missing here would go out as a normal
// reply.
bool FaultySlave::garbles_answer(Fault fault) {
    switch (fault) {
    case Fault::bad_crc:
    case Fault::wrong_slave:
    case Fault::short_answer:
    case Fault::trailing_junk:
    case Fault::fewer_values:
    case Fault::wrong_echo:
    case Fault::wrong_function:
    case Fault::bad_byte_count:
    case Fault::double_answer:
    case Fault::noise_before:
    case Fault::late_short_answer:
        return true;
    default:
        return false;
    }
}

// Changes made before the CRC is added give a frame that checks out but says the wrong thing;
// those made after it damage the frame or its surroundings. A kind that does not suit the function
// leaves the normal reply as it is.
std::vector<std::uint8_t> FaultySlave::garbled_answer(Fault fault, const std::uint8_t* query,
                                                      int length) {
    const bool read = query[1] == function_code::read_holding_registers;
    std::vector<std::uint8_t> frame;
    // What the answer says, before its CRC.
    if (fault == Fault::wrong_echo && query[1] == function_code::write_single_register) {
        frame.assign(query, query + length - 2);
        // Flips the lowest bit of the value, so a write of 0x0010 is echoed as 0x0011.
        frame[5] ^= 0x01;
    } else {
        frame = normal_reply(query, length);
    }
    // Gives a different address that is still within 1 to 247: 1 becomes 2, and 247 wraps to 1.
    if (fault == Fault::wrong_slave)
        frame[0] = static_cast<std::uint8_t>(slave_id() % 247 + 1);
    // Drops the last register and lowers the byte count to match: ten registers go from 20 data
    // bytes to 18, in a frame that is consistent but shorter than asked for.
    if (fault == Fault::fewer_values && read && frame[2] >= 2) {
        frame[2] = static_cast<std::uint8_t>(frame[2] - 2);
        frame.resize(frame.size() - 2);
    }
    if (fault == Fault::wrong_function)
        frame[1] = read ? read_input_registers : write_multiple_registers;
    // Here the data stays, so the count says 18 while 20 bytes follow.
    if (fault == Fault::bad_byte_count && read && frame[2] >= 2)
        frame[2] = static_cast<std::uint8_t>(frame[2] - 2);
    frame = frames::with_crc(std::move(frame));

    // How it reaches the line.
    if (fault == Fault::bad_crc)
        frame.back() ^= 0xFF;
    else if (fault == Fault::short_answer)
        frame.resize(frame.size() / 2);
    else if (fault == Fault::late_short_answer)
        frame.resize(4);
    else if (fault == Fault::trailing_junk)
        frame.insert(frame.end(), {0xDE, 0xAD, 0xBE});
    else if (fault == Fault::noise_before)
        frame.insert(frame.begin(), {0x55, 0xAA, 0x00});
    // Both copies leave in one send, CRCs included, so an 8-byte write reply becomes 16 bytes in a
    // row.
    if (fault == Fault::double_answer) {
        const std::vector<std::uint8_t> once = frame;
        frame.insert(frame.end(), once.begin(), once.end());
    }
    return frame;
}
