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
#include <thread>
#include <vector>

// A Modbus RTU slave on one end of a pseudo-terminal pair, on libmodbus's
// server side, for trying the program without hardware and for the tests.
// It serves holding registers 0-65535 of one slave address; register n holds
// n until written, except that, while dynamic, register 0 counts the requests
// served and register 1 the seconds since start. A test may put its own
// answering in place of a correct device's, to have it misbehave.
class SimulatedSlave {
public:
    // How the slave answers each request in place of a correct device:
    // told the request as it came, with its CRC, and its number, it answers
    // with the slave's means below, on the slave's thread, or keeps silent.
    class Answering {
    public:
        virtual ~Answering() = default;
        virtual void answer(const std::uint8_t* query, int length, int seq) = 0;
    };

    explicit SimulatedSlave(int slave_id = 1, bool dynamic = true);
    virtual ~SimulatedSlave();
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

    int slave_id() const { return slave_id_; }
    void set_register(int address, std::uint16_t value);
    std::uint16_t register_value(int address) const;

    // How long the slave takes to answer any request, as a device that is
    // slow to process one does.
    void set_answer_delay_ms(int milliseconds) { answer_delay_ms_ = milliseconds; }

    // Keeps when each request came, and has the line keep its traffic, from
    // now on, for a test that looks at them afterwards. Off unless asked
    // for: the records grow with every request, and a slave that serves for
    // days would hold them all.
    void set_recording(bool on);
    bool recording() const { return recording_; }

    // Requests addressed to this slave, whether answered or not.
    int requests_seen() const { return requests_seen_; }
    // When each request addressed to this slave arrived while recording, in
    // milliseconds of a steady clock.
    std::vector<std::int64_t> request_times() const;

protected:
    // Set before start(), and kept until stop().
    void set_answering(Answering* answering) { answering_ = answering; }

    // The slave's means of answering, on its own thread.
    // The correct answer, as libmodbus sends it.
    void reply(const std::uint8_t* query, int length);
    // Exception `code`, as libmodbus sends it.
    void reply_exception(const std::uint8_t* query, int code);
    // What the correct answer says, before its CRC; a write is applied.
    std::vector<std::uint8_t> normal_reply(const std::uint8_t* query, int length);
    // Bytes as they are, each `gap_us` after the one before.
    void send_raw(const std::vector<std::uint8_t>& frame, int gap_us = 0);
    // Waits; false when the slave was told to stop meanwhile.
    bool wait_or_stop(int milliseconds);
    // Waits as long as set_answer_delay_ms() asks; false when stopped.
    bool wait_answer_delay();

private:
    void serve();
    void handle(const std::uint8_t* query, int length);
    int count_request();
    void update_live_registers(int seq);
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
    Answering* answering_ = nullptr;
    std::atomic<int> answer_delay_ms_{0};
    std::optional<LineSettings> line_settings_;
    std::unique_ptr<SerialLine> line_;
    std::atomic<int> requests_seen_{0};
    std::chrono::steady_clock::time_point started_;
    std::atomic<bool> recording_{false};
    mutable std::mutex times_mutex_; // guards the request times
    std::vector<std::int64_t> request_times_;
};
