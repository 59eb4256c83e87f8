// modbus-sim-slave: a simulated Modbus RTU slave on a virtual COM port.
//
//   modbus-sim-slave [--port COMn] [--slave N] [--static] [--background]
//                    [--baud N] [--parity N|E|O] [--data-bits 7|8] [--stop-bits 1|2]
//                    [--latency-ms N] [--echo] [--answer-delay-ms N] [--instant]
//
// The slave answers over a line that takes the time a real one does at the
// master's settings; --baud, --parity, --data-bits and --stop-bits set the
// slave's own where they should differ (the master's word length and parity
// are taken as 8 and none, which a virtual port cannot tell). --latency-ms
// hands bytes to the master in batches, as a USB adapter does; --echo gives
// the master its own bytes back, as many RS-485 adapters do; --instant
// hands over whole answers at once (a write's reply, which a master tells
// from its echo by when it comes, no sooner than a real line could).
//
// Serves until SIGINT or SIGTERM, then removes its COM link. Killed outright,
// it leaves the link behind, which the window then no longer follows and the
// next slave started on the name replaces. With --background it returns once
// the port is ready and prints the serving process's id, so that scripts can
// start it, use it and stop it by that id.

#include "simulated_slave.h"

#include <QString>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <unistd.h>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: modbus-sim-slave [--port COMn] [--slave N] [--static] [--background]\n"
                 "                        [--baud N] [--parity N|E|O] [--data-bits 7|8]\n"
                 "                        [--stop-bits 1|2] [--latency-ms N] [--echo]\n"
                 "                        [--answer-delay-ms N] [--instant]\n");
    return 2;
}

// A whole number from low to high, or nothing.
std::optional<int> number_in(const char* text, int low, int high) {
    bool ok = false;
    const int value = QString::fromLocal8Bit(text).toInt(&ok);
    if (!ok || value < low || value > high)
        return std::nullopt;
    return value;
}

} // namespace

int main(int argc, char* argv[]) {
    QString port = QStringLiteral("COM1");
    int slave = 1;
    bool dynamic = true;
    bool background = false;
    bool instant = false;
    LineSettings line;
    int answer_delay_ms = 0;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        const bool has_value = i + 1 < argc;
        const auto value_in = [&](int low, int high) {
            return has_value ? number_in(argv[++i], low, high) : std::nullopt;
        };
        if (arg == QLatin1String("--baud")) {
            const auto baud = value_in(50, 4000000);
            if (!baud)
                return usage();
            line.baudrate = *baud;
        } else if (arg == QLatin1String("--parity") && has_value) {
            const QString parity = QString::fromLocal8Bit(argv[++i]);
            if (parity != QLatin1String("N") && parity != QLatin1String("E") &&
                parity != QLatin1String("O"))
                return usage();
            line.parity = parity.at(0).toLatin1();
        } else if (arg == QLatin1String("--data-bits")) {
            const auto bits = value_in(5, 8);
            if (!bits)
                return usage();
            line.data_bits = *bits;
        } else if (arg == QLatin1String("--stop-bits")) {
            const auto bits = value_in(1, 2);
            if (!bits)
                return usage();
            line.stop_bits = *bits;
        } else if (arg == QLatin1String("--latency-ms")) {
            const auto latency = value_in(0, 1000);
            if (!latency)
                return usage();
            line.adapter_latency_ms = *latency;
        } else if (arg == QLatin1String("--answer-delay-ms")) {
            const auto delay = value_in(0, 60000);
            if (!delay)
                return usage();
            answer_delay_ms = *delay;
        } else if (arg == QLatin1String("--echo")) {
            line.echo = true;
        } else if (arg == QLatin1String("--instant")) {
            instant = true;
        } else if (arg == QLatin1String("--port") && i + 1 < argc) {
            port = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == QLatin1String("--slave") && i + 1 < argc) {
            bool ok = false;
            slave = QString::fromLocal8Bit(argv[++i]).toInt(&ok);
            if (!ok || slave < 1 || slave > 247)
                return usage();
        } else if (arg == QLatin1String("--static")) {
            dynamic = false;
        } else if (arg == QLatin1String("--background")) {
            background = true;
        } else {
            return usage();
        }
    }
    if (!port.startsWith(QLatin1String("COM")) || port.contains(QLatin1Char('/')))
        return usage();

    int ready[2] = {-1, -1};
    if (background) {
        if (pipe(ready) != 0)
            return 1;
        const pid_t child = fork();
        if (child < 0)
            return 1;
        if (child > 0) {
            // Report the server's id once it is serving, or fail with it.
            ::close(ready[1]);
            char status = 0;
            const bool ok = ::read(ready[0], &status, 1) == 1 && status == 'R';
            if (!ok)
                return 1;
            std::printf("%d\n", int(child));
            return 0;
        }
        ::close(ready[0]);
        setsid();
        // Whoever reads our id waits for the end of stdout; let it go.
        if (FILE* null = std::freopen("/dev/null", "w", stdout); !null)
            return 1;
    }

    // Block the stop signals before any thread starts, then wait for them here.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    SimulatedSlave sim(slave, dynamic);
    if (!instant)
        sim.set_line(line);
    sim.set_answer_delay_ms(answer_delay_ms);
    QString error;
    if (!sim.start(&error) || !sim.link_as(port, &error)) {
        std::fprintf(stderr, "modbus-sim-slave: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    std::fprintf(stderr, "modbus-sim-slave: slave %d on %s, linked as %s (%s)\n", slave,
                 sim.device_path().toLocal8Bit().constData(), port.toLocal8Bit().constData(),
                 sim.link_path().toLocal8Bit().constData());
    if (background) {
        (void)!::write(ready[1], "R", 1);
        ::close(ready[1]);
    }

    int received = 0;
    sigwait(&stop_signals, &received);
    sim.stop();
    return 0;
}
