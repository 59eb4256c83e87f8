// What an activity log append and a filter toggle cost as the log grows.
//
//   bench_log [sizes...]     default: 10000 1000000
//
// Runs the window offscreen and fills its log through the window's own log
// functions with the entries a poll of ten registers makes. Prints medians.

#include "main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

void add_poll(ModbusClientWindow& window, int n) {
    window.append_log(QStringLiteral("Read request: 01 03 00 00 00 0a c5 cd"));
    window.append_log(QStringLiteral("Read successful"));
    for (int row = 0; row < 10; ++row)
        window.append_log_without_timestamp(
            QStringLiteral("%1H: %2").arg(row, 4, 16, QLatin1Char('0')).arg((n + row) % 65536, 5));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atol(argv[i]));
    if (sizes.empty())
        sizes = {10000, 1000000};

    std::printf("%12s %16s %16s %16s\n", "entries", "append (us)", "poll+paint (us)",
                "toggle (ms)");
    for (const long size : sizes) {
        ModbusClientWindow window;
        window.show();
        app.processEvents();
        for (long n = 0; long(window.logs().size()) < size; ++n)
            add_poll(window, int(n));
        app.processEvents();
        const std::size_t filled = window.logs().size();

        // One entry at a time.
        std::vector<double> appends;
        for (int i = 0; i < 2000; ++i) {
            QElapsedTimer t;
            t.start();
            window.append_log(QStringLiteral("Read successful"));
            appends.push_back(t.nsecsElapsed() / 1000.0);
        }
        // A whole poll's worth, painted.
        std::vector<double> polls;
        for (int i = 0; i < 200; ++i) {
            QElapsedTimer t;
            t.start();
            add_poll(window, i);
            app.processEvents();
            polls.push_back(t.nsecsElapsed() / 1000.0);
        }
        std::vector<double> toggles;
        auto* hide = window.findChild<QCheckBox*>(QStringLiteral("hide_checkbox"));
        for (int i = 0; i < 6; ++i) {
            QElapsedTimer t;
            t.start();
            hide->setChecked(!hide->isChecked());
            app.processEvents();
            toggles.push_back(t.nsecsElapsed() / 1e6);
        }
        std::printf("%12zu %16.2f %16.1f %16.1f\n", filled, median(appends), median(polls),
                    median(toggles));
    }
    return 0;
}
