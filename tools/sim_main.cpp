// modbus-sim-slave: a simulated Modbus RTU slave on a virtual COM port.
//
//   modbus-sim-slave [--port COMn] [--slave N] [--static] [--background]
//
// Serves until SIGINT or SIGTERM, then removes its COM link. With
// --background it returns once the port is ready and prints the serving
// process's id, so that scripts can start it, use it and stop it by that id.

#include "simulated_slave.h"

#include <QString>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: modbus-sim-slave [--port COMn] [--slave N] [--static] [--background]\n");
    return 2;
}

} // namespace

int main(int argc, char* argv[]) {
    QString port = QStringLiteral("COM1");
    int slave = 1;
    bool dynamic = true;
    bool background = false;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--port") && i + 1 < argc) {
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
