// modbus-sim-slave: a simulated Modbus RTU slave on a virtual COM port.
//
//   modbus-sim-slave [--port COMn] [--slave N] [--static] [--background]
//                    [--baud N] [--parity N|E|O] [--data-bits 5-8] [--stop-bits 1|2]
//                    [--latency-ms N] [--echo] [--answer-delay-ms N] [--instant]
//                    [--help]
//
// COMn is one of the names the window offers, COM1 to COM32. A value the
// slave cannot serve ends it with the option and the value named, and exit
// status 2.
//
// The slave answers over a line that takes the time a real one does at the
// master's settings; --baud, --parity, --data-bits and --stop-bits set the
// slave's own where they should differ (the master's word length and parity
// are taken as 8 and none, which a virtual port cannot tell). --latency-ms
// hands bytes to the master in batches, as a USB adapter does; --echo gives
// the master its own bytes back, as many RS-485 adapters do; --instant
// leaves the line out and answers at once, as a software slave on a virtual
// null-modem does.
//
// Serves until SIGINT or SIGTERM, then removes its COM link. Killed outright,
// it leaves the link behind, which the window then no longer follows and the
// next slave started on the name replaces. With --background it returns once
// the port is ready and prints the serving process's id, so that scripts can
// start it, use it and stop it by that id.

#include "port_names.h"
#include "simulated_slave.h"

#include <QString>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

namespace {

const char usage[] = "usage: modbus-sim-slave [--port COMn] [--slave N] [--static] [--background]\n"
                     "                        [--baud N] [--parity N|E|O] [--data-bits 5-8]\n"
                     "                        [--stop-bits 1|2] [--latency-ms N] [--echo]\n"
                     "                        [--answer-delay-ms N] [--instant] [--help]\n";

// Ends the program over a command line it cannot serve: what is wrong with
// it, then how it is used.
[[noreturn]] void refuse(const QString& problem) {
    std::fprintf(stderr, "modbus-sim-slave: %s\n%s", problem.toLocal8Bit().constData(), usage);
    std::exit(2);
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
        const QString option = QString::fromLocal8Bit(argv[i]);
        const auto value = [&] {
            if (i + 1 >= argc)
                refuse(QStringLiteral("%1: needs a value").arg(option));
            return QString::fromLocal8Bit(argv[++i]);
        };
        const auto number = [&](int low, int high) {
            const QString text = value();
            bool ok = false;
            const int n = text.toInt(&ok);
            if (!ok || n < low || n > high)
                refuse(QStringLiteral("%1 %2: must be %3 to %4")
                           .arg(option, text, QString::number(low), QString::number(high)));
            return n;
        };
        if (option == QLatin1String("--help")) {
            std::fputs(usage, stdout);
            return 0;
        } else if (option == QLatin1String("--baud")) {
            line.baudrate = number(50, 4000000);
        } else if (option == QLatin1String("--parity")) {
            const QString parity = value();
            if (parity != QLatin1String("N") && parity != QLatin1String("E") &&
                parity != QLatin1String("O"))
                refuse(QStringLiteral("%1 %2: must be N, E or O").arg(option, parity));
            line.parity = parity.at(0).toLatin1();
        } else if (option == QLatin1String("--data-bits")) {
            line.data_bits = number(5, 8);
        } else if (option == QLatin1String("--stop-bits")) {
            line.stop_bits = number(1, 2);
        } else if (option == QLatin1String("--latency-ms")) {
            line.adapter_latency_ms = number(0, 1000);
        } else if (option == QLatin1String("--answer-delay-ms")) {
            answer_delay_ms = number(0, 60000);
        } else if (option == QLatin1String("--echo")) {
            line.echo = true;
        } else if (option == QLatin1String("--instant")) {
            instant = true;
        } else if (option == QLatin1String("--port")) {
            // Only a name the window offers: a link under any other name
            // would serve nobody.
            port = value();
            if (!com_port_names().contains(port))
                refuse(QStringLiteral("%1 %2: must be COM1 to COM32").arg(option, port));
        } else if (option == QLatin1String("--slave")) {
            slave = number(1, 247);
        } else if (option == QLatin1String("--static")) {
            dynamic = false;
        } else if (option == QLatin1String("--background")) {
            background = true;
        } else {
            refuse(QStringLiteral("%1: unknown option").arg(option));
        }
    }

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
