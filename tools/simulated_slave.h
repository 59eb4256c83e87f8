#pragma once

#include "pseudo_terminal.h"
#include "serial_line.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

// A Modbus RTU slave on one end of a pseudo-terminal pair, on libmodbus's
// server side, for trying the program without hardware and for the tests.
// It serves holding registers 0-65535 of one slave address; register n holds
// n until written, except that, while dynamic, register 0 counts the requests
// served and register 1 the seconds since start. It can be told to misbehave
// in the ways real devices and lines do.
class SimulatedSlave {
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

    explicit SimulatedSlave(int slave_id = 1, bool dynamic = true);
    ~SimulatedSlave();
    SimulatedSlave(const SimulatedSlave&) = delete;
    SimulatedSlave& operator=(const SimulatedSlave&) = delete;

    // Puts a serial line between the slave and its master, from the next
    // start() on: bytes then take the time their characters take at the
    // line's settings, and arrive garbled where the master's differ.
    // Without one, a whole answer reaches the master at once.
    void set_line(const LineSettings& settings);
    // Opens the pseudo-terminal pair and starts serving on its own thread.
    bool start(QString* error = nullptr);
    // Ends serving; a master on the line sees it hang up.
    void stop();

    // The terminal device a master opens.
    QString device_path() const;
    // The line, while the slave serves behind one.
    SerialLine* line() { return line_.get(); }
    // Attaches the device to a COM name: a link COMn in the program's port
    // link directory, with a lock beside it held while the slave serves. The
    // link is removed again when the slave stops; left behind by a slave
    // that was killed, it is followed no more and the name is free again.
    bool link_as(const QString& com_name, QString* error = nullptr);
    QString link_path() const { return link_path_; }

    void set_register(int address, std::uint16_t value);
    std::uint16_t register_value(int address) const;

    void set_fault(Fault fault) { fault_ = fault; }
    Fault fault() const { return fault_; }
    void set_late_delay_ms(int milliseconds) { late_delay_ms_ = milliseconds; }
    // A late answer's delay is drawn from [late_delay_ms, late_delay_ms + spread].
    void set_late_spread_ms(int milliseconds) { late_spread_ms_ = milliseconds; }
    void set_exception_code(int code) { exception_code_ = code; }
    // How long the slave takes to answer any request, as a device that is
    // slow to process one does.
    void set_answer_delay_ms(int milliseconds) { answer_delay_ms_ = milliseconds; }
    // Sends the bytes of faulty answers one at a time with this gap, as a
    // slow line would deliver them (about 1000 us a byte at 9600 baud).
    void set_byte_gap_us(int microseconds) { byte_gap_us_ = microseconds; }

    // Keeps a journal of the requests and when they came, and has the line
    // keep its traffic, from now on, for a test that looks at them
    // afterwards. Off unless asked for: the records grow with every request,
    // and a slave that serves for days would hold them all.
    void set_recording(bool on);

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

    // Requests addressed to this slave, whether answered or not.
    int requests_seen() const { return requests_seen_; }
    // When each request addressed to this slave arrived while recording, in
    // milliseconds of a steady clock.
    std::vector<std::int64_t> request_times() const;
    // Late answers that have been sent in full.
    int late_answers_sent() const { return late_answers_sent_; }

private:
    void serve();
    class AnswerTag;

    // Answering one request: what it is, which fault applies, and how the
    // answer is made.
    void handle(const std::uint8_t* query, int length);
    int count_request();
    Fault pick_fault();
    void update_live_registers(int seq);
    // Faults whose answer is no reply to the request at all (silence,
    // exceptions, babble): sends it; false for the others.
    bool answer_instead(Fault fault, const std::uint8_t* query);
    // Faults that hold the reply back; false when stopped meanwhile.
    bool wait_before_answer(Fault fault);
    // Faults that send the reply broken, as garbled_answer() makes it.
    static bool garbles_answer(Fault fault);
    std::vector<std::uint8_t> garbled_answer(Fault fault, const std::uint8_t* query, int length);
    std::vector<std::uint8_t> normal_reply(const std::uint8_t* query, int length);
    void send_raw(const std::vector<std::uint8_t>& frame);
    bool wait_or_stop(int milliseconds);
    // Takes the lock beside a COM link, held until release_name(), and
    // reads what it records: the link its last holder made.
    bool take_name(const QString& com_name, const QString& link, QByteArray* recorded,
                   QString* error);
    void release_name(const QString& link);

    const int slave_id_;
    const bool dynamic_;
    struct Server;
    std::unique_ptr<Server> server_;
    mutable std::mutex mapping_mutex_;
    PseudoTerminal pty_;
    int stop_pipe_[2] = {-1, -1};
    QString link_path_;
    int lock_fd_ = -1;
    std::thread thread_;
    std::atomic<Fault> fault_{Fault::none};
    std::atomic<int> late_delay_ms_{2500};
    std::atomic<int> late_spread_ms_{0};
    std::atomic<int> exception_code_{1};
    std::atomic<int> answer_delay_ms_{0};
    std::optional<LineSettings> line_settings_;
    std::unique_ptr<SerialLine> line_;
    std::atomic<int> byte_gap_us_{0};
    std::atomic<int> requests_seen_{0};
    std::atomic<int> late_answers_sent_{0};
    std::chrono::steady_clock::time_point started_;
    std::atomic<bool> recording_{false};
    mutable std::mutex times_mutex_; // guards the request records and the random faults
    std::vector<std::int64_t> request_times_;
    std::vector<JournalEntry> journal_;
    std::mt19937 random_;
    int random_faults_per_thousand_ = 0;
    std::vector<Fault> random_fault_kinds_;
    std::atomic<bool> tagging_{false};
};
