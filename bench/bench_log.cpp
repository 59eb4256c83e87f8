// The activity log as the program grows old.
//
//   bench_log poll  [sizes...]   the poll path (tick to table lines in the log)
//                                with the log already holding each size of
//                                entries; default 0 100000 1000000 10000000
//   bench_log day   [polls]      a day of polling at 100 ms (864000 polls of
//                                125 registers, every register changing at
//                                every poll) through the window's log
//                                functions: memory, then the filter both ways
//                                and reading entries anywhere in the log
//   bench_log week  [polls]      a week of polling (6048000 polls) of a live
//                                device: a counter and two drifting values
//                                change at every poll, one more once a
//                                minute, the rest stay; measured as for a day
//   bench_log week-worst [polls] a week in which every register changes at
//                                every poll
//
// The window runs offscreen. Polls are real reads against the simulated slave
// on a pseudo-terminal; the fill in between replays reads into the log
// through the same functions a read uses. Prints medians.

#include "activity_log.h"
#include "main_window.h"
#include "read_worker.h"

#include "modbus_link.h"
#include "simulated_slave.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// What one poll of 125 registers leaves in the log.
void replay_poll(ModbusClientWindow& window, const std::vector<quint16>& values) {
    window.append_log(QStringLiteral("Read request: 01 03 00 00 00 7d 85 eb"));
    window.append_essential(QStringLiteral("Read successful"));
    window.append_register_table(0, values);
}

// The registers as the n-th poll reads them: every one different from the
// poll before, the log's worst case.
void every_register_changes(std::vector<quint16>& values, long n) {
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = quint16((n * 131 + long(i) * 7) & 0xFFFF);
}

// A live device: a counter, two measured values that wander a step either
// way at every poll, a setting that moves once a minute (600 polls), and
// registers that hold still.
void few_registers_change(std::vector<quint16>& values, long n) {
    if (n == 0) {
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = quint16(i * 37 % 1000);
        values[1] = 2000;
        values[2] = 40000;
    }
    // A fixed sequence of pseudo-random steps, the same at every run.
    const auto step = [n](unsigned salt) {
        std::uint32_t x = std::uint32_t(n) * 2654435761u ^ salt;
        x ^= x >> 15;
        x *= 2246822519u;
        x ^= x >> 13;
        return x % 2 ? 1 : -1;
    };
    values[0] = quint16(n);
    values[1] = quint16(values[1] + step(0x1234));
    values[2] = quint16(values[2] + step(0x9876));
    values[3] = quint16(500 + n / 600 % 100);
}

void fill_to(ModbusClientWindow& window, std::size_t entries) {
    std::vector<quint16> values(125);
    for (long n = 0; window.logs().size() < entries; ++n) {
        every_register_changes(values, n);
        replay_poll(window, values);
    }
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
            // The read runs on a worker; the poll ends when its outcome is
            // in the log and painted.
            while (!window.findChildren<ReadThread*>().isEmpty())
                app.processEvents(QEventLoop::WaitForMoreEvents, 50);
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

// Polls replayed into a window; then the filter both ways, and entries read
// one at a time anywhere in the log, as a view that jumps there paints them.
int bench_replay(QApplication& app, long polls, void (*read)(std::vector<quint16>&, long)) {
    ModbusClientWindow window;
    window.show();
    app.processEvents();
    const long before = peak_rss_kb();
    std::vector<quint16> values(125);
    QElapsedTimer t;
    t.start();
    for (long n = 0; n < polls; ++n) {
        read(values, n);
        replay_poll(window, values);
        if (n % 1000 == 0)
            app.processEvents();
    }
    app.processEvents();
    const double seconds = t.elapsed() / 1000.0;
    const long after = peak_rss_kb();
    const ActivityLog& log = window.logs();
    std::printf("%ld polls, %zu entries in %.1f s: peak resident %ld MB -> %ld MB, growth %ld MB, "
                "%.1f bytes a poll\n",
                polls, log.size(), seconds, before / 1024, after / 1024, (after - before) / 1024,
                double(after - before) * 1024 / double(polls));
    std::vector<double> hides, shows;
    for (int i = 0; i < 3; ++i) {
        hides.push_back(toggle_ms(app, window));
        shows.push_back(toggle_ms(app, window));
    }
    std::printf("filter at %zu entries: hide %.1f ms, show %.1f ms (medians of 3)\n", log.size(),
                median(hides), median(shows));

    std::uint64_t x = 88172645463325252ull; // xorshift: the same entries at every run
    std::vector<double> entries, essentials;
    std::size_t characters = 0;
    int not_essential = 0;
    for (int i = 0; i < 10000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        QElapsedTimer one;
        one.start();
        characters += std::size_t(log.text(std::size_t(x % log.size())).size());
        entries.push_back(one.nsecsElapsed() / 1000.0);
        one.start();
        const std::size_t entry = log.essential_entry(std::size_t(x % log.essential_count()));
        essentials.push_back(one.nsecsElapsed() / 1000.0);
        not_essential += log.essential(entry) ? 0 : 1;
    }
    std::sort(entries.begin(), entries.end());
    std::sort(essentials.begin(), essentials.end());
    std::printf("10000 entries read anywhere (%zu characters): median %.2f us, slowest %.2f us\n",
                characters, median(entries), entries.back());
    std::printf("the filter's n-th entry found 10000 times: median %.2f us, slowest %.2f us, %d "
                "not essential\n",
                median(essentials), essentials.back(), not_essential);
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
    const long day = 864000;
    if (mode == QLatin1String("day"))
        return bench_replay(app, numbers.empty() ? day : numbers.front(), every_register_changes);
    if (mode == QLatin1String("week"))
        return bench_replay(app, numbers.empty() ? 7 * day : numbers.front(), few_registers_change);
    if (mode == QLatin1String("week-worst"))
        return bench_replay(app, numbers.empty() ? 7 * day : numbers.front(),
                            every_register_changes);
    if (mode == QLatin1String("poll"))
        return bench_poll(app, numbers);
    std::fprintf(stderr, "usage: bench_log poll [sizes...] | bench_log day [polls] | "
                         "bench_log week [polls] | bench_log week-worst [polls]\n");
    return 2;
}
