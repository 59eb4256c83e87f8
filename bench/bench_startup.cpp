// Start-up: from process start to the window being shown (its first paint), and resident
// memory once idle, for the program's window and for a minimal Qt Widgets
// program with one empty window as the floor.
//
//   bench_startup [runs]      default 15; each run is a fresh process
//
// Uses the offscreen platform unless a display is set.

#include "main_window.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QMainWindow>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace {

// Milliseconds since this process started, from the kernel's own record.
double ms_since_process_start() {
    QFile stat(QStringLiteral("/proc/self/stat"));
    stat.open(QIODevice::ReadOnly);
    // Index 21 counts from zero: it is the process's start time, in clock ticks since boot.
    const QList<QByteArray> fields = stat.readAll().split(' ');
    const double start_ticks = fields.value(21).toDouble();
    timespec now{};
    // The boot-time clock shares its origin with the start ticks, so the two can be subtracted. At
    // 100 ticks a second, a start at tick 5000 is 50000 ms, and a clock reading of 50120 ms gives
    // 120 ms.
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double now_ms = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
    return now_ms - start_ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

long rss_kb() {
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

// Notes when the watched window gets its first paint event. The filter runs before the window
// handles the event, so the time excludes the painting itself.
class ShownProbe : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        // The negative start value marks "not painted yet"; later paints leave the first time
        // alone.
        if (event->type() == QEvent::Paint && shown_ms < 0)
            shown_ms = ms_since_process_start();
        // False passes the event on, so the window still paints.
        return false;
    }
    double shown_ms = -1;
};

// One measured run. It prints a single line, the time and the resident kB, which the parent
// process splits at the space.
int child(bool full, int argc, char* argv[]) {
    QApplication app(argc, argv);
    // Declared before the window, so it is destroyed after the window it filters.
    ShownProbe probe;
    std::unique_ptr<QMainWindow> window;
    if (full)
        window = std::make_unique<ModbusClientWindow>();
    else
        window = std::make_unique<QMainWindow>();
    window->installEventFilter(&probe);
    window->show();
    QTimer::singleShot(500, &app, [&] {
        std::printf("%.1f %ld\n", probe.shown_ms, rss_kb());
        app.quit();
    });
    return app.exec();
}

// Sorts its own copy. The list must not be empty; 15 values give the eighth, an even number the
// upper of the middle two.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Decided before the parent's application object exists, because child() makes its own and a
    // process may hold only one.
    if (argc > 1 && (argv[1] == QLatin1String("--full") || argv[1] == QLatin1String("--floor")))
        return child(argv[1] == QLatin1String("--full"), argc, argv);

    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    std::vector<double> shown[2], rss[2];
    for (int run = 0; run < runs; ++run) {
        // Index 0 is the full window, 1 the floor. Alternating them spreads any drift in the
        // machine's load over both.
        for (int which = 0; which < 2; ++which) {
            QProcess process;
            process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            process.start(QCoreApplication::applicationFilePath(),
                          {which ? QStringLiteral("--floor") : QStringLiteral("--full")});
            process.waitForFinished(30000);
            const QList<QByteArray> out = process.readAllStandardOutput().trimmed().split(' ');
            shown[which].push_back(out.value(0).toDouble());
            rss[which].push_back(out.value(1).toDouble() / 1024.0);
        }
    }
    std::printf("%-24s %18s %16s\n", "", "start to shown (ms)", "idle RSS (MB)");
    std::printf("%-24s %18.1f %16.1f\n", "modbus-rtu-client window", median(shown[0]),
                median(rss[0]));
    std::printf("%-24s %18.1f %16.1f\n", "minimal Qt window", median(shown[1]), median(rss[1]));
    std::printf("%-24s %18.2f %16.2f\n", "ratio", median(shown[0]) / median(shown[1]),
                median(rss[0]) / median(rss[1]));
    return 0;
}
