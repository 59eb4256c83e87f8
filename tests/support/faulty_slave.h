#pragma once

#include "simulated_slave.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

// The simulated slave as the tests have it misbehave, in the ways real
// devices and lines do: told a fault, or to answer one request in so many
// with a fault picked at random, keeping a journal of what it did.
class FaultySlave : public SimulatedSlave, private SimulatedSlave::Answering {
public:
    enum class Fault {
        none,
        exception_illegal_address, // exception 2 to every request
        exception_busy,            // exception 6 to every request
        no_answer,                 // stays silent
        late_answer,               // answers correctly, after late_delay_ms
        bad_crc,                   // answers with a corrupted CRC
        wrong_slave,               // answers as another slave address
        short_answer,              // sends only the first part of the answer
        trailing_junk,             // sends the answer followed by extra bytes
        fewer_values,              // a well-formed answer carrying one register less
        wrong_echo,                // confirms a write with another value, writing nothing
        exception_code,            // an exception with the code set by set_exception_code()
        wrong_function,            // a well-formed answer under another function code
        bad_byte_count,            // a read answer whose byte count is two short of its data
        double_answer,             // answers correctly, twice
        noise_before,              // three noise bytes, then the correct answer
        late_short_answer,         // after late_delay_ms, the first four bytes of the answer
        babble,                    // no answer; a byte every 20 ms for late_delay_ms
        glitch_before,             // one stray byte, 100 ms of silence, then the correct answer
    };

    // The fault's name as the enumeration spells it, e.g. "late_answer".
    static const char* fault_name(Fault fault);

    explicit FaultySlave(int slave_id = 1, bool dynamic = true);
    // Stops serving before the answering goes.
    ~FaultySlave() override;

    void set_fault(Fault fault) { fault_ = fault; }
    Fault fault() const { return fault_; }
    void set_late_delay_ms(int milliseconds) { late_delay_ms_ = milliseconds; }
    // A late answer's delay is drawn from [late_delay_ms, late_delay_ms + spread].
    void set_late_spread_ms(int milliseconds) { late_spread_ms_ = milliseconds; }
    void set_exception_code(int code) { exception_code_ = code; }
    // Sends the bytes of faulty answers one at a time with this gap, as a
    // slow line would deliver them (about 1000 us a byte at 9600 baud).
    void set_byte_gap_us(int microseconds) { byte_gap_us_ = microseconds; }

    // Every request to this slave while recording, numbered from 1 in the
    // order received, with the fault it was answered with.
    struct JournalEntry {
        int seq;
        std::vector<std::uint8_t> request; // without its CRC
        Fault fault;
    };
    std::vector<JournalEntry> journal() const;

    // Answers one request in a thousand-th share with a fault picked at
    // random: of any kind but babble, a late short answer and a glitch, or
    // of the kinds given.
    void set_random_faults(int per_thousand, unsigned seed);
    void set_random_faults(int per_thousand, unsigned seed, std::vector<Fault> kinds);
    // Each read's answer starts with its own start address and request number,
    // so that an answer shown for the wrong request can be told; a read of
    // one register, which cannot carry both, is answered as it stands.
    void set_tagging(bool on) { tagging_ = on; }

    // Late answers that have been sent in full.
    int late_answers_sent() const { return late_answers_sent_; }

private:
    class AnswerTag;

    void answer(const std::uint8_t* query, int length, int seq) override;
    Fault pick_fault();
    // Faults whose answer is no reply to the request at all (silence,
    // exceptions, babble): sends it; false for the others.
    bool answer_instead(Fault fault, const std::uint8_t* query);
    // Faults that hold the reply back; false when stopped meanwhile.
    bool wait_before_answer(Fault fault);
    // Faults that send the reply broken, as garbled_answer() makes it.
    static bool garbles_answer(Fault fault);
    std::vector<std::uint8_t> garbled_answer(Fault fault, const std::uint8_t* query, int length);

    std::atomic<Fault> fault_{Fault::none};
    std::atomic<int> late_delay_ms_{2500};
    std::atomic<int> late_spread_ms_{0};
    std::atomic<int> exception_code_{1};
    std::atomic<int> byte_gap_us_{0};
    std::atomic<int> late_answers_sent_{0};
    std::atomic<bool> tagging_{false};
    mutable std::mutex mutex_; // guards the journal and the random faults
    std::vector<JournalEntry> journal_;
    std::mt19937 random_;
    int random_faults_per_thousand_ = 0;
    std::vector<Fault> random_fault_kinds_;
};
