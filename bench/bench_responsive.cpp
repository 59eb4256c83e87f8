// How long the window goes without handling events while it polls a slave
// that never answers, and how soon Stop and Disconnect take effect.
//
//   bench_responsive [seconds]
//
// Runs offscreen unless a display is given (QT_QPA_PLATFORM=xcb with
// DISPLAY set): the clicks are then real pointer events through the X
// server. A timer due every 10 ms measures the event loop: the longest time
// between two of its runs is the longest the window was held. Polling is at
// 100 ms, first on a fresh connection, then after a write has set the link's
// retry count; a silent slave holds each exchange 4 s, then 8 s.

#include "read_worker.h"
#include "sim_fixture.h"
#include "window_probe.h"
#include "write_worker.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

// Runs the event loop for `ms`, and returns the longest gap between two runs
// of a timer due every 10 ms.
qint64 longest_gap_over(int ms) {
    return longest_event_loop_gap([ms] {
        QTimer end;
        end.setSingleShot(true);
        QObject::connect(&end, &QTimer::timeout, [] { QCoreApplication::exit(0); });
        end.start(ms);
        QCoreApplication::exec();
    });
}

// Runs the event loop until `done` holds, and returns how long that took.
template <typename Done> double ms_until(Done done) {
    QElapsedTimer clock;
    clock.start();
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done() || clock.elapsed() > 30000)
            QCoreApplication::exit(0);
    });
    check.start(1);
    if (!done())
        QCoreApplication::exec();
    return clock.nsecsElapsed() / 1e6;
}

// Offscreen, Qt's own synthesized click; on an X display, a real pointer
// click through the X server (xdotool), as an operator's.
void click(ModbusClientWindow& w, const char* name) {
    QPushButton* button = child<QPushButton>(w, name);
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        QTest::mouseClick(button, Qt::LeftButton);
        return;
    }
    const QPoint at = button->mapToGlobal(button->rect().center());
    QProcess::startDetached(QStringLiteral("xdotool"),
                            {QStringLiteral("mousemove"), QString::number(at.x()),
                             QString::number(at.y()), QStringLiteral("click"),
                             QStringLiteral("1")});
}

} // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    SimFixture fixture;
    QApplication app(argc, argv);
    FaultySlave& slave = fixture.start_slave();
    slave.set_fault(FaultySlave::Fault::no_answer);

    ModbusClientWindow w;
    w.show();
    if (!QTest::qWaitForWindowExposed(&w))
        return 1;
    auto* start = child<QPushButton>(w, "start_button");
    auto* connect = child<QPushButton>(w, "connect_button");
    click(w, "connect_button");
    ms_until([&] { return !connect->isEnabled(); });
    std::printf("platform %s, polling a silent slave every 100 ms for %d s\n",
                qPrintable(QGuiApplication::platformName()), seconds);
    for (const bool after_write : {false, true}) {
        if (after_write) {
            click(w, "write_button");
            ms_until([&] { return !w.findChildren<WriteThread*>().isEmpty(); });
        }
        click(w, "start_button");
        ms_until([&] { return start->text() == QLatin1String("Stop"); });
        const qint64 gap = longest_gap_over(seconds * 1000);
        std::printf("%-18s longest gap in the event loop: %lld ms\n",
                    after_write ? "after a write:" : "before any write:", gap);
        // Stop 2 s into an exchange, when the read in flight still has
        // seconds to go.
        const int seen = slave.requests_seen();
        ms_until([&] { return slave.requests_seen() > seen; });
        longest_gap_over(2000);
        QElapsedTimer clock;
        clock.start();
        click(w, "start_button");
        const double stopped = clock.nsecsElapsed() / 1e6 +
                               ms_until([&] { return start->text() == QLatin1String("Start"); });
        const double told =
            stopped + ms_until([&] { return w.findChildren<ReadThread*>().isEmpty(); });
        std::printf("%-18s Stop took effect in %.2f ms; the read it stopped was told in %.2f ms\n",
                    "", stopped, told);
        ms_until([&] { return w.findChildren<WriteThread*>().isEmpty(); });
    }
    click(w, "start_button");
    ms_until([&] { return start->text() == QLatin1String("Stop"); });
    const int seen = slave.requests_seen();
    ms_until([&] { return slave.requests_seen() > seen; });
    longest_gap_over(3000);
    QElapsedTimer clock;
    clock.start();
    click(w, "disconnect_button");
    const double disconnected =
        clock.nsecsElapsed() / 1e6 + ms_until([&] { return connect->isEnabled(); });
    const double told =
        disconnected + ms_until([&] { return w.findChildren<ReadThread*>().isEmpty(); });
    std::printf("Disconnect 3 s into an exchange took effect in %.2f ms; the read in flight was "
                "told in %.2f ms\n",
                disconnected, told);
    return 0;
}
