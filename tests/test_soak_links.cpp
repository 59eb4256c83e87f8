// No wrong answers over many links at once: links side by side, each on a
// thread of its own with a simulated slave of its own, read and write
// through faults in about one exchange in a hundred, so that a long run
// reaches a million exchanges in a fraction of the hours one link would
// need. Every value a read
// returns must belong to its own request, every confirmed write must be in
// the slave's registers, every fault must be reported or got over by a
// retry, and a good answer must never fail unless the exchange before it did,
// or unless it was a write's reply that came back as soon as an echo would,
// before any exchange had shown the link a line without wire timing.
//
// SOAK_SECONDS sets the length (default 25), SOAK_EXCHANGES stops it sooner
// after that many exchanges in all, SOAK_LINKS sets the number of links
// (default 12, at most 32); scripts/soak runs it for a million exchanges.

#include "sim_fixture.h"
#include "soak_link.h"
#include "test_environment.h"

#include <QtTest>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class TestSoakLinks : public QObject {
    Q_OBJECT

private slots:
    void many_links_through_faults_never_give_a_wrong_answer() {
        using Clock = std::chrono::steady_clock;
        const int seconds = int(env_number("SOAK_SECONDS", 25));
        const std::int64_t target = env_number("SOAK_EXCHANGES", 0);
        // A link spends most of its time waiting out its faults' time-outs,
        // hardly any of it on a core: twelve share two cores with room to spare.
        const int links = int(std::clamp<std::int64_t>(env_number("SOAK_LINKS", 12), 1, 32));
        const unsigned seed = env_seed("SOAK_SEED");
        const int per_thousand = int(env_number("SOAK_FAULTS_PER_THOUSAND", 10));
        // A write costs a thread of its own and the slave's turn round
        // before its reply (2 ms at 115200 baud, 12 ms at 19200): one in four
        // keeps writes common without slowing the reads down much.
        const int writes_per_hundred = int(env_number("SOAK_WRITES_PER_HUNDRED", 25));
        qInfo("soak: %d links, at most %d s%s, seed %u, faults in %d of 1000 exchanges, "
              "writes %d in 100",
              links, seconds,
              target > 0 ? qPrintable(QStringLiteral(" or %1 exchanges").arg(target)) : "", seed,
              per_thousand, writes_per_hundred);

        // The window's own 19200 baud on one link in four; the others at
        // 115200, where the silences between frames and the slave's turn
        // round before a write's reply are shortest.
        static const int baud_rates[] = {115200, 115200, 115200, 19200};
        // A late answer fits the next request of the same size exactly: each
        // link keeps to one size, from the fewest registers that carry both
        // tags to the most a read may ask for.
        static const int counts[] = {10, 125, 2, 40};
        const SimFixture runtime; // COM links in a directory of the test's own
        std::vector<std::unique_ptr<SoakLink>> soak;
        for (int i = 0; i < links; ++i) {
            SoakLink::Plan plan;
            plan.number = i + 1;
            plan.slave_id = 1 + (i * 37) % 247;
            plan.baudrate = baud_rates[i % std::size(baud_rates)];
            plan.count = counts[(i / 2) % std::size(counts)];
            plan.writes_per_hundred = writes_per_hundred;
            plan.faults_per_thousand = per_thousand;
            plan.seed = seed + unsigned(i);
            qInfo("soak: COM%d slave %d at %d baud, reads of %d, seed %u", plan.number,
                  plan.slave_id, plan.baudrate, plan.count, plan.seed);
            LINK_OK(soak.push_back(std::make_unique<SoakLink>(plan)));
        }

        SoakLink::Control control;
        control.target = target;
        control.running = links;
        const auto began = Clock::now();
        for (auto& link : soak)
            link->start(control);

        // Longer than any exchange takes, both attempts of a write unanswered
        // and the line cleaned after each included.
        const auto hang = std::chrono::seconds(60);
        const auto deadline = began + std::chrono::seconds(seconds);
        std::optional<Clock::time_point> stopping;
        auto next_report = began + std::chrono::minutes(1);
        int cut_off = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(control.mutex);
                if (control.ended.wait_for(lock, std::chrono::seconds(1),
                                           [&] { return control.running == 0; }))
                    break;
            }
            const auto now = Clock::now();
            if (now >= deadline)
                control.stop = true;
            if (!stopping && (control.stop || (target > 0 && control.claimed >= target)))
                stopping = now;
            for (auto& link : soak) {
                if (link->busy_for() > hang && link->cut_off()) {
                    qWarning("soak: COM%d: an exchange took over %lld s; the link is cut off",
                             link->plan().number, static_cast<long long>(hang.count()));
                    ++cut_off;
                }
            }
            if (stopping && now - *stopping > 2 * hang)
                qFatal("soak: links still running %lld s after they were told to stop",
                       static_cast<long long>((now - *stopping) / std::chrono::seconds(1)));
            if (now >= next_report) {
                next_report += std::chrono::minutes(1);
                const double elapsed = std::chrono::duration<double>(now - began).count();
                const std::int64_t done = control.claimed;
                qInfo("soak: %lld exchanges in %.0f s, %.0f a second", static_cast<long long>(done),
                      elapsed, done / elapsed);
            }
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();

        SoakLink::Tally all;
        for (auto& link : soak) {
            link->join();
            all.add(link->check());
        }
        std::int64_t injected = 0;
        for (const std::int64_t n : all.injected)
            injected += n;
        qInfo("soak: %lld exchanges (%lld reads, %lld writes), %lld requests, in %.1f s: "
              "%.0f exchanges a second",
              static_cast<long long>(all.exchanges), static_cast<long long>(all.reads),
              static_cast<long long>(all.writes), static_cast<long long>(all.requests), elapsed,
              all.exchanges / elapsed);
        qInfo("soak: %lld faults injected; failures reported: %lld reads, %lld writes",
              static_cast<long long>(injected), static_cast<long long>(all.read_failures),
              static_cast<long long>(all.write_failures));
        qInfo("soak: %-25s %8s %8s %8s %8s", "fault", "injected", "reported", "retried",
              "harmless");
        for (int k = 1; k < SoakLink::fault_kinds; ++k)
            qInfo("soak: %-25s %8lld %8lld %8lld %8lld",
                  FaultySlave::fault_name(FaultySlave::Fault(k)),
                  static_cast<long long>(all.injected[k]), static_cast<long long>(all.reported[k]),
                  static_cast<long long>(all.retried[k]), static_cast<long long>(all.harmless[k]));
        qInfo(
            "soak: good answers failed right after a failure: %lld; writes answered at once "
            "taken for echoes before an exchange showed the line: %lld; failed with nothing wrong "
            "before: %lld; faults taken for answers: %lld; wrong answers: %lld; journal out of "
            "step: %lld; links cut off: %d",
            static_cast<long long>(all.failures_after_failure),
            static_cast<long long>(all.copies_taken_for_echoes),
            static_cast<long long>(all.false_failures),
            static_cast<long long>(all.unreported_faults),
            static_cast<long long>(all.wrong_answers), static_cast<long long>(all.out_of_step),
            cut_off);

        QCOMPARE(cut_off, 0);
        QCOMPARE(all.wrong_answers, std::int64_t(0));
        QCOMPARE(all.unreported_faults, std::int64_t(0));
        QCOMPARE(all.false_failures, std::int64_t(0));
        QCOMPARE(all.out_of_step, std::int64_t(0));
        QVERIFY(all.reads > 0 && all.writes > 0);
        QVERIFY(injected > 0 || per_thousand == 0);
    }
};

QTEST_GUILESS_MAIN(TestSoakLinks)
#include "test_soak_links.moc"
