#pragma once

#include "frames.h"
#include "port_names.h"
#include "pseudo_terminal.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// A slave written from scratch on a pseudo-terminal pair, independent of the
// simulated slave and of libmodbus: it collects each 8-byte request and hands
// it to a script, which answers however a broken device or line would (bytes
// paced out slowly, a hang-up half-way through an answer, a babble after it).
// Registers read as their address; a function-6 request is recorded before
// the script runs.
class ScriptedLine {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Script = std::function<void(const Bytes& request, ScriptedLine& line)>;

    ~ScriptedLine() { stop(); }

    // Opens the pair and attaches its terminal end to the COM name.
    bool start(const QString& com_name, Script script);
    void stop();

    // The other end goes away, as when an adapter is pulled out.
    void hang_up();

    // The terminal a master opens, for a master that takes a device path
    // (libmodbus, a timed line put in front).
    QString device_path() const { return line_.device_path(); }

    // Sends bytes, each `gap` after the one before it; false once stopped.
    bool send(const Bytes& bytes, std::chrono::microseconds gap = std::chrono::microseconds(0));

    // Waits unless told to stop; false when stopped.
    bool pause(std::chrono::microseconds how_long);

    // The answer a correct slave gives.
    static Bytes answer_to(const Bytes& request) { return frames::answer_to(request); }
    // The same from a slave that keeps what it is written: a write answered
    // so is kept, and a read shows the values kept.
    Bytes reply_to(const Bytes& request);
    static Bytes with_crc(Bytes frame) { return frames::with_crc(std::move(frame)); }

    // Requests received so far.
    int requests() const { return requests_; }
    // The last value written to the register, or -1.
    int written(int address) const;
    // How many writes the slave has applied, to any register.
    int writes() const;

private:
    bool write_bytes(const std::uint8_t* data, std::size_t size);
    void serve();

    Script script_;
    mutable std::mutex line_mutex_; // guards the master end, which hang_up() closes
    PseudoTerminal line_;
    int stop_[2] = {-1, -1};
    // Registers written through reply_to(), as the slave keeps them; the
    // script's thread alone uses it.
    std::map<int, int> kept_;
    QString link_;
    std::thread thread_;
    std::atomic<int> requests_{0};
    mutable std::mutex writes_mutex_;
    std::vector<std::pair<int, int>> writes_; // register, value
};
