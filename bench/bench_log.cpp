// The activity log as the program grows old.
//
//   bench_log poll  [sizes...]   the poll path (tick to table lines in the log)
//                                with the log already holding each size of
//                                entries; default 0 100000 1000000 10000000
//   bench_log day   [polls]      a day of polling at 100 ms (864000 polls of
//                                125 registers) through the window's log
//                                functions: memory, then the filter both ways
//
// The window runs offscreen. Polls are real reads against the simulated slave
// on a pseudo-terminal; the fill in between replays reads into the log
// through the same functions a read uses. Prints medians.

#include "main_window.h"

#include "modbus_link.h"
#include "simulated_slave.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// What one poll of 125 registers leaves in the log.
void replay_poll(ModbusClientWindow& window, std::vector<quint16>& values, int n) {
    window.append_log(QStringLiteral("Read request: 01 03 00 00 00 7d 85 eb"));
    window.append_log(QStringLiteral("Read successful"));
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = quint16((n * 131 + int(i) * 7) & 0xFFFF);
    window.append_register_table(0, values);
}

void fill_to(ModbusClientWindow& window, std::size_t entries) {
    std::vector<quint16> values(125);
    for (int n = 0; window.logs().size() < entries; ++n)
        replay_poll(window, values, n);
}

double toggle_ms(QApplication& app, ModbusClientWindow& window) {
    auto* hide = window.findChild<QCheckBox*>(QStringLiteral("hide_checkbox"));
    QElapsedTimer t;
    t.start();
    hide->setChecked(!hide->isChecked());
    app.processEvents();
    return t.nsecsElapsed() / 1e6;
}

int bench_poll(QApplication& app, std::vector<long> sizes) {
    if (sizes.empty())
        sizes = {0, 100000, 1000000, 10000000};
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    SimulatedSlave slave(1, false);
    if (!slave.start() || !slave.link_as(QStringLiteral("COM1")))
        return 1;

    ModbusClientWindow window;
    window.show();
    window.findChild<QLineEdit*>(QStringLiteral("count_input"))->setText(QStringLiteral("125"));
    window.connect_modbus();
    std::printf("%12s %18s %10s %14s %14s\n", "entries", "poll median (us)", "ratio", "hide (ms)",
                "show (ms)");
    double first = 0;
    for (const long size : sizes) {
        fill_to(window, std::size_t(size));
        app.processEvents();
        const std::size_t filled = window.logs().size();
        std::vector<double> polls;
        for (int i = 0; i < 300; ++i) {
            QElapsedTimer t;
            t.start();
            window.read_registers();
            app.processEvents(); // paint what the poll added
            polls.push_back(t.nsecsElapsed() / 1000.0);
        }
        const double hide = toggle_ms(app, window);
        const double show = toggle_ms(app, window);
        const double m = median(polls);
        if (first == 0)
            first = m;
        std::printf("%12zu %18.1f %10.2f %14.1f %14.1f\n", filled, m, m / first, hide, show);
        std::fflush(stdout);
    }
    return 0;
}

int bench_day(QApplication& app, long polls) {
    ModbusClientWindow window;
    window.show();
    app.processEvents();
    const long before = peak_rss_mb();
    std::vector<quint16> values(125);
    QElapsedTimer t;
    t.start();
    for (long n = 0; n < polls; ++n) {
        replay_poll(window, values, int(n));
        if (n % 1000 == 0)
            app.processEvents();
    }
    app.processEvents();
    const double seconds = t.elapsed() / 1000.0;
    const long after = peak_rss_mb();
    std::printf("%ld polls, %zu entries in %.1f s: peak resident %ld MB -> %ld MB, growth %ld MB\n",
                polls, window.logs().size(), seconds, before, after, after - before);
    std::vector<double> hides, shows;
    for (int i = 0; i < 3; ++i) {
        hides.push_back(toggle_ms(app, window));
        shows.push_back(toggle_ms(app, window));
    }
    std::printf("filter at %zu entries: hide %.1f ms, show %.1f ms (medians of 3)\n",
                window.logs().size(), median(hides), median(shows));
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("poll");
    std::vector<long> numbers;
    for (int i = 2; i < argc; ++i)
        numbers.push_back(std::atol(argv[i]));
    if (mode == QLatin1String("day"))
        return bench_day(app, numbers.empty() ? 864000 : numbers.front());
    if (mode == QLatin1String("poll"))
        return bench_poll(app, numbers);
    std::fprintf(stderr, "usage: bench_log poll [sizes...] | bench_log day [polls]\n");
    return 2;
}
