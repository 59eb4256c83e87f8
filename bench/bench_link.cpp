// The link against libmodbus alone, the wire's own bound, the silent gap, and polling over a
// line that takes time.
//
//   bench_link            all three parts below
//   bench_link overhead   function-3 reads of 1, 10 and 125 registers through
//                         the program's link and through a bare libmodbus loop
//                         (what mbpoll does), alternated on the same
//                         pseudo-terminal pair against the simulated slave;
//                         mbpoll itself as a whole process, for reference
//   bench_link exception  a read the slave refuses with an exception against a
//                         read it answers, one register each, through the link
//   bench_link wire       the time a 125-register read needs on a real line,
//                         for each baud rate the window offers
//   bench_link gap        the simulated slave's timed line measures the silence
//                         before each request, from the end of an answer's
//                         last character to the start of the request
//   bench_link line       back-to-back 125-register reads over the simulated
//                         slave's timed line at 19200 and 115200 baud, with
//                         and without a 16 ms adapter latency, and on a line
//                         that echoes the request: the link and a
//                         bare libmodbus loop, alternated, against the line's
//                         own bound
//
//   bench_link damaged    good 10-register reads a minute over the simulated
//                         slave's timed line, one answer in ten damaged (a bad
//                         CRC; a count of registers one short) or with noise
//                         before it: the link, a bare libmodbus loop and
//                         mbpoll polling (at its own rate, 10 ms at the
//                         least), one after the other, at 9600 baud polled
//                         every 100 ms and at 19200 baud back to back
//
// Prints medians and ratios measured side by side in one run.

#include "faulty_slave.h"
#include "modbus_link.h"
#include "serial_line.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <modbus/modbus.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// 3.5 characters of 11 bits, or 1.75 ms above 19200 baud.
double silent_ms(int baud) {
    return baud > 19200 ? 1.75 : 3.5 * 11 * 1000.0 / baud;
}

int bench_overhead(const QString& device) {
    SerialSettings settings;
    settings.port = device;
    ModbusLink link(settings, 2000);
    link.open();
    modbus_t* bare = modbus_new_rtu(device.toLocal8Bit().constData(), 19200, 'N', 8, 2);
    if (!bare || modbus_connect(bare) == -1)
        return 1;
    modbus_set_slave(bare, 1);
    modbus_set_response_timeout(bare, 2, 0);

    // The link accepts an answer only once the line has been silent for
    // 3.5 characters after it, as a frame must end; a bare loop takes it at
    // its last byte. That silence is shown apart, and the ratio is of the rest.
    const double frame_end_us = silent_ms(19200) * 1000;
    std::printf(
        "function-3 read, per exchange (us), requests 3 ms apart, 10 alternated rounds of 100\n");
    std::printf("%10s %14s %14s %14s %10s\n", "registers", "link", "of which t3.5", "bare",
                "ratio");
    for (const int count : {1, 10, 125}) {
        std::vector<double> link_times, bare_times;
        uint16_t values[125];
        for (int round = 0; round < 10; ++round) {
            for (int which = 0; which < 2; ++which) {
                for (int i = 0; i < 100; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                    const auto start = Clock::now();
                    if (which == 0)
                        link.read_holding_registers(0, count, 1);
                    else if (modbus_read_registers(bare, 0, count, values) != count)
                        return 1;
                    const double us =
                        std::chrono::duration<double, std::micro>(Clock::now() - start).count();
                    (which == 0 ? link_times : bare_times).push_back(us);
                }
            }
        }
        const double l = median(link_times), b = median(bare_times);
        std::printf("%10d %14.1f %14.1f %14.1f %10.3f\n", count, l, frame_end_us, b,
                    (l - frame_end_us) / b);
    }
    modbus_close(bare);
    modbus_free(bare);
    link.close();

    // mbpoll as a whole process, one read each.
    const char* mbpoll = "/usr/bin/mbpoll";
    if (access(mbpoll, X_OK) != 0) {
        std::printf("mbpoll: not installed (Debian package mbpoll)\n");
        return 0;
    }
    const QByteArray path = device.toLocal8Bit();
    std::vector<double> runs;
    for (int i = 0; i < 30; ++i) {
        const char* argv[] = {
            "mbpoll", "-m", "rtu", "-b", "19200", "-d", "8",   "-s", "2", "-P", "none",
            "-a",     "1",  "-0",  "-r", "0",     "-c", "125", "-t", "4", "-1", path.constData(),
            nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const auto start = Clock::now();
        pid_t pid = 0;
        if (posix_spawn(&pid, mbpoll, &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            return 1;
        int status = 0;
        waitpid(pid, &status, 0);
        runs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        posix_spawn_file_actions_destroy(&actions);
    }
    std::printf("mbpoll -1 -c 125, whole process (us): %.0f (median of 30)\n", median(runs));
    return 0;
}

// An exception answer says its length in its function code; it is taken
// once the silence after it has passed, as a normal answer is, not after the
// settling that follows an answer that stopped short.
int bench_exception(FaultySlave& slave) {
    SerialSettings settings;
    settings.port = slave.device_path();
    ModbusLink link(settings, 2000);
    link.open();
    std::printf("function-3 read of one register, per exchange (ms), median of 100 each\n");
    std::printf("%12s %12s\n", "answered", "exception 2");
    std::vector<double> answered, refused;
    for (int i = 0; i < 200; ++i) {
        const bool refuse = i % 2 == 1;
        slave.set_fault(refuse ? FaultySlave::Fault::exception_illegal_address
                               : FaultySlave::Fault::none);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        const auto start = Clock::now();
        try {
            link.read_holding_registers(0, 1, 1);
            if (refuse)
                return 1;
        } catch (const ModbusError& error) {
            if (!refuse || error.kind() != ModbusError::Kind::exception)
                throw;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        (refuse ? refused : answered).push_back(ms);
    }
    slave.set_fault(FaultySlave::Fault::none);
    std::printf("%12.2f %12.2f\n", median(answered), median(refused));
    return 0;
}

void print_wire() {
    std::printf("a 125-register read on a real line, 8 data bits, no parity, 2 stop bits:\n");
    std::printf("  request 8 + response 255 = 263 characters of 11 bits, plus 3.5 characters of\n");
    std::printf("  silence before the request and before the response\n");
    std::printf("%10s %14s %14s %14s\n", "baud", "frames (ms)", "silence (ms)", "bound (ms)");
    for (const int baud : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}) {
        const double frames = 263 * 11 * 1000.0 / baud;
        const double silence = 2 * silent_ms(baud);
        std::printf("%10d %14.1f %14.2f %14.1f\n", baud, frames, silence, frames + silence);
    }
}

int bench_gap(FaultySlave& slave) {
    std::printf(
        "silence before each request, back-to-back 125-register reads over the timed line:\n");
    std::printf("%10s %12s %12s %12s %12s\n", "baud", "t3.5 (ms)", "min (ms)", "median (ms)",
                "max (ms)");
    for (const int baud : {19200, 115200}) {
        SerialLine line;
        QString error;
        if (!line.start(slave.device_path(), LineSettings(), &error)) {
            std::fprintf(stderr, "line: %s\n", qPrintable(error));
            return 1;
        }
        SerialSettings settings;
        settings.port = line.master_device();
        settings.baudrate = baud;
        ModbusLink link(settings, 2000);
        link.open();
        link.read_holding_registers(0, 125, 1);
        line.set_recording(true);
        for (int i = 0; i < 300; ++i)
            link.read_holding_registers(0, 125, 1);
        const auto traffic = line.traffic();
        std::vector<double> gaps;
        for (std::size_t i = 1; i < traffic.size(); ++i)
            if (traffic[i].from_master && !traffic[i - 1].from_master)
                gaps.push_back(std::chrono::duration<double, std::milli>(traffic[i].began -
                                                                         traffic[i - 1].ended)
                                   .count());
        const auto [lo, hi] = std::minmax_element(gaps.begin(), gaps.end());
        std::printf("%10d %12.2f %12.2f %12.2f %12.2f\n", baud, silent_ms(baud), *lo, median(gaps),
                    *hi);
        link.close();
    }
    return 0;
}

// Back-to-back 125-register reads over a line that takes real time.
int bench_line() {
    std::printf("125-register reads back to back over the timed line (8N2), reads a second;\n"
                "the bound is 263 characters plus 3.5 characters of silence before the request\n"
                "and before the response; 5 alternated rounds\n");
    std::printf("%8s %8s %5s %10s %10s %10s %8s %8s\n", "baud", "latency", "echo", "bound", "link",
                "bare", "link %", "bare %");
    struct Kind {
        int latency_ms;
        bool echo;
    };
    for (const Kind kind : {Kind{0, false}, Kind{16, false}, Kind{0, true}}) {
        for (const int baud : {19200, 115200}) {
            LineSettings line;
            line.adapter_latency_ms = kind.latency_ms;
            line.echo = kind.echo;
            FaultySlave slave(1, false);
            slave.set_line(line);
            QString error;
            if (!slave.start(&error)) {
                std::fprintf(stderr, "slave: %s\n", qPrintable(error));
                return 1;
            }
            SerialSettings settings;
            settings.port = slave.device_path();
            settings.baudrate = baud;
            const QByteArray path = slave.device_path().toLocal8Bit();
            const int reads = baud > 19200 ? 40 : 8;
            std::vector<double> link_rates, bare_rates;
            // A bare libmodbus loop takes an echo for the answer, and fails.
            bool bare_fails = false;
            for (int round = 0; round < 5; ++round) {
                {
                    ModbusLink link(settings, 2000);
                    link.open();
                    link.read_holding_registers(0, 125, 1);
                    const auto start = Clock::now();
                    for (int i = 0; i < reads; ++i)
                        link.read_holding_registers(0, 125, 1);
                    link_rates.push_back(
                        reads / std::chrono::duration<double>(Clock::now() - start).count());
                }
                if (bare_fails)
                    continue;
                modbus_t* bare = modbus_new_rtu(path.constData(), baud, 'N', 8, 2);
                if (!bare || modbus_connect(bare) == -1)
                    return 1;
                modbus_set_slave(bare, 1);
                modbus_set_response_timeout(bare, 2, 0);
                uint16_t values[125];
                bare_fails = modbus_read_registers(bare, 0, 125, values) != 125;
                const auto start = Clock::now();
                for (int i = 0; i < reads && !bare_fails; ++i)
                    bare_fails = modbus_read_registers(bare, 0, 125, values) != 125;
                if (!bare_fails)
                    bare_rates.push_back(
                        reads / std::chrono::duration<double>(Clock::now() - start).count());
                modbus_close(bare);
                modbus_free(bare);
            }
            const double bound =
                1000.0 / (263 * 11 * 1000.0 / baud + 2 * silent_ms(baud)); // reads a second
            const double l = median(link_rates);
            if (bare_fails) {
                std::printf("%8d %6d ms %5s %10.2f %10.2f %10s %7.1f%% %8s\n", baud,
                            kind.latency_ms, kind.echo ? "yes" : "no", bound, l, "fails",
                            100 * l / bound, "-");
                continue;
            }
            const double b = median(bare_rates);
            std::printf("%8d %6d ms %5s %10.2f %10.2f %10.2f %7.1f%% %7.1f%%\n", baud,
                        kind.latency_ms, kind.echo ? "yes" : "no", bound, l, b, 100 * l / bound,
                        100 * b / bound);
        }
    }
    return 0;
}

// Good reads a minute: each read, then the interval, for `seconds`.
template <typename Read> double good_reads_a_minute(Read read, int interval_ms, double seconds) {
    const auto start = Clock::now();
    int good = 0;
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        if (read())
            ++good;
        if (interval_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
    return good * 60.0 / std::chrono::duration<double>(Clock::now() - start).count();
}

// Good reads a minute by mbpoll itself, polling for `seconds` at its own
// poll rate (10 ms at the least): the reads whose first register it printed.
// -1 when mbpoll is not installed.
double mbpoll_reads_a_minute(const QString& device, int baud, int rate_ms, double seconds) {
    const char* mbpoll = "/usr/bin/mbpoll";
    if (access(mbpoll, X_OK) != 0)
        return -1;
    const QByteArray path = device.toLocal8Bit();
    const QByteArray baud_text = QByteArray::number(baud);
    const QByteArray rate_text = QByteArray::number(std::max(rate_ms, 10));
    const char* argv[] = {"mbpoll",
                          "-m",
                          "rtu",
                          "-b",
                          baud_text.constData(),
                          "-d",
                          "8",
                          "-s",
                          "2",
                          "-P",
                          "none",
                          "-a",
                          "1",
                          "-0",
                          "-r",
                          "32",
                          "-c",
                          "10",
                          "-t",
                          "4",
                          "-o",
                          "2",
                          "-l",
                          rate_text.constData(),
                          path.constData(),
                          nullptr};
    int out[2];
    if (pipe(out) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const auto start = Clock::now();
    const int spawned =
        posix_spawn(&pid, mbpoll, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return -1;
    }
    // Each poll that read prints its first register as "[32]:".
    std::string text;
    char buffer[4096];
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        pollfd readable{out[0], POLLIN, 0};
        if (poll(&readable, 1, 100) > 0) {
            const ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            text.append(buffer, std::size_t(got));
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    std::size_t good = 0;
    for (std::size_t at = text.find("[32]:"); at != std::string::npos;
         at = text.find("[32]:", at + 1))
        ++good;
    return double(good) * 60.0 / elapsed;
}

int bench_damaged() {
    const double seconds = qEnvironmentVariableIntValue("BENCH_SECONDS") > 0
                               ? qEnvironmentVariableIntValue("BENCH_SECONDS")
                               : 30;
    std::printf("good 10-register reads a minute over the timed line (8N2), one answer in ten\n"
                "as named, time-outs of 2 s, %.0f s a master\n",
                seconds);
    std::printf("%-26s %6s %9s %8s %8s %8s %8s %8s\n", "answers", "baud", "interval", "link",
                "bare", "link %", "mbpoll", "link %");
    struct Kind {
        const char* name;
        std::vector<FaultySlave::Fault> faults;
    };
    struct Pace {
        int baud;
        int interval_ms;
    };
    using F = FaultySlave::Fault;
    const Kind kinds[] = {
        {"bad CRC", {F::bad_crc}},
        {"one register short", {F::fewer_values}},
        {"noise glued before it", {F::noise_before}},
        // Noise bursts around the answer: a stray byte while the slave
        // works, or three glued to the front of its answer.
        {"noise bursts", {F::glitch_before, F::noise_before}},
    };
    for (const Kind& kind : kinds) {
        for (const Pace pace : {Pace{9600, 100}, Pace{19200, 0}}) {
            FaultySlave slave(1, false);
            slave.set_line(LineSettings());
            QString error;
            if (!slave.start(&error)) {
                std::fprintf(stderr, "slave: %s\n", qPrintable(error));
                return 1;
            }
            slave.set_random_faults(100, 7, kind.faults);
            SerialSettings settings;
            settings.port = slave.device_path();
            settings.baudrate = pace.baud;
            double link_rate = 0;
            {
                ModbusLink link(settings, 2000);
                link.open();
                link_rate = good_reads_a_minute(
                    [&] {
                        try {
                            return link.read_holding_registers(0x20, 10, 1).size() == 10;
                        } catch (const ModbusError&) {
                            return false;
                        }
                    },
                    pace.interval_ms, seconds);
            }
            const QByteArray path = slave.device_path().toLocal8Bit();
            modbus_t* bare = modbus_new_rtu(path.constData(), pace.baud, 'N', 8, 2);
            if (!bare || modbus_connect(bare) == -1)
                return 1;
            modbus_set_slave(bare, 1);
            modbus_set_response_timeout(bare, 2, 0);
            const double bare_rate = good_reads_a_minute(
                [&] {
                    uint16_t values[10];
                    return modbus_read_registers(bare, 0x20, 10, values) == 10;
                },
                pace.interval_ms, seconds);
            modbus_close(bare);
            modbus_free(bare);
            const double mbpoll_rate =
                mbpoll_reads_a_minute(slave.device_path(), pace.baud, pace.interval_ms, seconds);
            std::printf("%-26s %6d %6d ms %8.0f %8.0f %7.0f%%", kind.name, pace.baud,
                        pace.interval_ms, link_rate, bare_rate, 100 * link_rate / bare_rate);
            if (mbpoll_rate >= 0)
                std::printf(" %8.0f %7.0f%%\n", mbpoll_rate, 100 * link_rate / mbpoll_rate);
            else
                std::printf(" %8s\n", "none");
        }
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    FaultySlave slave(1, false);
    if (!slave.start())
        return 1;
    int rc = 0;
    try {
        if (mode.isEmpty() || mode == QLatin1String("overhead"))
            rc |= bench_overhead(slave.device_path());
        if (mode.isEmpty() || mode == QLatin1String("exception"))
            rc |= bench_exception(slave);
        if (mode.isEmpty() || mode == QLatin1String("wire"))
            print_wire();
        if (mode.isEmpty() || mode == QLatin1String("gap"))
            rc |= bench_gap(slave);
        if (mode.isEmpty() || mode == QLatin1String("line"))
            rc |= bench_line();
        if (mode.isEmpty() || mode == QLatin1String("damaged"))
            rc |= bench_damaged();
    } catch (const ModbusError& error) {
        std::fprintf(stderr, "bench_link: %s\n", qPrintable(error.description()));
        return 1;
    }
    return rc;
}
