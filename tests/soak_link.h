#pragma once

#include "faulty_slave.h"
#include "modbus_link.h"

#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

// One of the links of the many-links soak, which run side by side: a
// simulated slave on a pseudo-terminal pair of its own, which tags its
// answers and injects faults, the link the program opens to a COM name, and
// a thread that reads through the link as the window does and writes through
// the program's write worker, until the soak has had its exchanges or its
// time. Each exchange is kept in a few bytes and checked, once the thread has
// ended, against what the slave's journal says it was sent and answered.
class SoakLink {
public:
    // Kinds of fault, none included: glitch_before is the last.
    static constexpr int fault_kinds = int(FaultySlave::Fault::glitch_before) + 1;

    struct Plan {
        int number = 1; // the link's COM name, COM1 to COM32
        int slave_id = 1;
        int baudrate = 115200;
        int count = 10; // registers a read asks for: at least 2, for the tags
        int writes_per_hundred = 25;
        int faults_per_thousand = 10;
        unsigned seed = 0;
    };

    // What the links share: when to stop, and how many exchanges the soak
    // has handed out.
    struct Control {
        std::atomic<bool> stop{false};
        std::atomic<std::int64_t> claimed{0};
        std::int64_t target = 0; // exchanges in all; 0 for as many as time allows
        std::mutex mutex;
        std::condition_variable ended;
        int running = 0; // guarded by mutex
    };

    // What the checks found; the soak adds up its links'.
    struct Tally {
        std::int64_t exchanges = 0;
        std::int64_t reads = 0;
        std::int64_t writes = 0;
        std::int64_t requests = 0; // on the line, retries included
        std::int64_t read_failures = 0;
        std::int64_t write_failures = 0;
        // Good answers failed right after a failed exchange, while the line
        // may still have been cleaned.
        std::int64_t failures_after_failure = 0;
        // Writes answered at once that failed as echoed, before the link
        // could know that its line has no wire timing: a copy back as soon
        // as an echo would be is either, and the link says so.
        std::int64_t copies_taken_for_echoes = 0;
        // Must all be none.
        std::int64_t wrong_answers = 0;     // another request's values, a write confirmed unapplied
        std::int64_t unreported_faults = 0; // a faulty answer taken for a good one
        std::int64_t false_failures = 0;    // a good answer failed, with nothing wrong before it
        std::int64_t out_of_step = 0;       // the slave's journal does not follow the exchanges
        // By kind of fault: injected, reported as the exchange's failure,
        // got over by sending the request again, and harmless (the answer
        // was good all the same: a glitch before it, or a fault that only
        // changes the other function's answer).
        std::array<std::int64_t, fault_kinds> injected{};
        std::array<std::int64_t, fault_kinds> reported{};
        std::array<std::int64_t, fault_kinds> retried{};
        std::array<std::int64_t, fault_kinds> harmless{};

        void add(const Tally& other);
    };

    // Starts the slave and opens the link. Ends the test program if the slave
    // cannot be started; throws ModbusError if the link cannot be opened,
    // which the soak runs through LINK_OK to fail with the reason.
    explicit SoakLink(const Plan& plan);
    ~SoakLink();
    SoakLink(const SoakLink&) = delete;
    SoakLink& operator=(const SoakLink&) = delete;

    const Plan& plan() const { return plan_; }
    void start(Control& control);
    // How long the exchange in flight has taken so far; zero between exchanges.
    std::chrono::milliseconds busy_for() const;
    // Closes the link, which ends the exchange in flight at once; the thread
    // then stops. False when it was cut off already.
    bool cut_off();
    void join();
    // After join(). Each problem is also told as a warning, the first few
    // of each link.
    Tally check() const;

private:
    // One read or write, as the checks need it.
    struct Exchange {
        bool write = false;
        bool ok = false;
        // A read's values after the tags are its registers' own; a write was
        // confirmed for its register and value, and the slave holds the value.
        bool own = false;
        std::uint8_t retries = 0; // the link's retry count when it was made
        // An exchange before it came back sooner than any wire carries one:
        // the link knew then that its line has no wire timing, and no echo.
        bool untimed_shown = false;
        // A write in doubt that its worker settled by reading the register back.
        bool read_back = false;
        std::uint16_t address = 0; // a read's start, a write's register
        std::uint16_t second = 0;  // a read's count, a write's value
        std::uint16_t tags[2] = {};
        std::int32_t failure = -1; // in failures_
    };

    void run(Control& control);
    Exchange read(std::mt19937& random, bool& untimed_shown);
    Exchange write(std::mt19937& random, bool& untimed_shown);
    void fail(Exchange& exchange, const QString& why);

    const Plan plan_;
    std::unique_ptr<FaultySlave> slave_;
    std::shared_ptr<ModbusLink> link_;
    std::thread thread_;
    std::atomic<std::int64_t> busy_since_ms_{0};
    std::atomic<bool> cut_off_{false};
    // The thread's own until join().
    std::vector<Exchange> exchanges_;
    std::vector<QString> failures_;
    // The last reads' start addresses (read_area is past any of them), as
    // far back as the checks look for a request.
    std::array<std::uint16_t, 8> recent_reads_ = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
                                                  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    std::size_t next_recent_ = 0;
};
