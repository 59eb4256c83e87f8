#include "sim_fixture.h"
#include "window_probe.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>

#include <sys/resource.h>

#include <thread>

namespace {

// The address space the process uses now, in bytes.
rlim_t address_space_in_use() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmSize:"))
            return rlim_t(line.mid(7).trimmed().split(' ').front().toULongLong()) * 1024;
    }
    return 0;
}

} // namespace

// Kept in an executable of its own: a thread that has ended leaves its stack
// for the next thread to take, and the stack a write worker needs must be
// new here.
class TestWorkerStart : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SimFixture> fixture;

private slots:
    void init() { fixture = std::make_unique<SimFixture>(); }
    void cleanup() { fixture.reset(); }

    // A write whose thread cannot be started (the system is out of threads
    // or memory) must not keep its place in the queue for ever: the next read
    // would wait on the window's thread with no end.
    void a_write_that_never_started_does_not_block_the_next_read() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        QSKIP("a sanitizer needs more address space than this test leaves");
#endif
        fixture->start_slave();
        ModbusClientWindow w;
        connect_window(w);

        rlimit saved{};
        QVERIFY(getrlimit(RLIMIT_AS, &saved) == 0);
        const rlim_t in_use = address_space_in_use();
        QVERIFY(in_use > 0);
        // Room for small allocations, none for a thread's 8 MB stack.
        rlimit tight = saved;
        tight.rlim_cur = in_use + (2 << 20);
        QVERIFY(setrlimit(RLIMIT_AS, &tight) == 0);
        QTest::mouseClick(child<QPushButton>(w, "write_button"), Qt::LeftButton);
        QVERIFY(setrlimit(RLIMIT_AS, &saved) == 0);

        // Without a bound of its own the read below would never return; the
        // watchdog ends the test after a generous wait rather than let it hang.
        std::atomic<bool> done{false};
        std::thread watchdog([&done] {
            for (int i = 0; i < 300 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!done)
                qFatal("the read waited 30 s behind a write that never started");
        });
        QElapsedTimer held;
        held.start();
        read_once(w);
        done = true;
        watchdog.join();
        QVERIFY2(held.elapsed() < 20000,
                 qPrintable(QStringLiteral("the read waited %1 ms; the log ends with: %2")
                                .arg(held.elapsed())
                                .arg(messages_after_clear(w).join(QStringLiteral(" | ")))));
        QVERIFY2(status(w) == QStringLiteral("Read successful"), qPrintable(status(w)));
    }
};

QTEST_MAIN(TestWorkerStart)
#include "test_worker_start.moc"
