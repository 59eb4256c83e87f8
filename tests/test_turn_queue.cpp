#include "turn_queue.h"

#include <QtTest>

#include <algorithm>
#include <future>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Wait = TurnQueue::Wait;

namespace {

// Long enough for any wait that should end to have ended, on a busy machine.
constexpr auto hang = 10s;

} // namespace

// The queue that keeps exchanges in the order callers asked for them, with
// callers that give their turn back unused, give up, or are closed on.
class TestTurnQueue : public QObject {
    Q_OBJECT

private slots:
    void turns_go_in_the_order_they_were_drawn() {
        TurnQueue queue;
        constexpr int callers = 16;
        std::vector<std::uint64_t> tickets;
        for (int i = 0; i < callers; ++i)
            tickets.push_back(queue.draw());
        // The callers start in a shuffled order; they must still be served in
        // the order of their tickets.
        std::vector<int> start(callers);
        std::iota(start.begin(), start.end(), 0);
        std::shuffle(start.begin(), start.end(), std::mt19937(20261216));
        std::mutex served_mutex;
        std::vector<std::uint64_t> served;
        std::vector<std::thread> threads;
        for (const int i : start)
            threads.emplace_back([&, i] {
                if (queue.wait_until_served_or_closed(tickets[std::size_t(i)], hang) ==
                    Wait::served) {
                    std::lock_guard<std::mutex> lock(served_mutex);
                    served.push_back(tickets[std::size_t(i)]);
                }
                queue.give_back(tickets[std::size_t(i)]);
            });
        for (auto& thread : threads)
            thread.join();
        QCOMPARE(served, tickets);
    }

    // A turn given back before its time is passed over, and counts no longer
    // among those ahead.
    void a_turn_given_back_early_is_passed_over() {
        TurnQueue queue;
        std::vector<std::uint64_t> t;
        for (int i = 0; i < 5; ++i)
            t.push_back(queue.draw());
        queue.give_back(t[2]);
        queue.give_back(t[3]);
        QCOMPARE(queue.held_ahead_of(t[4]), std::uint64_t(2));
        QCOMPARE(queue.wait_until_served_or_closed(t[4], 0ms), Wait::gave_up);
        queue.give_back(t[1]);
        QCOMPARE(queue.held_ahead_of(t[4]), std::uint64_t(1));
        queue.give_back(t[0]);
        QCOMPARE(queue.held_ahead_of(t[4]), std::uint64_t(0));
        QCOMPARE(queue.wait_until_served_or_closed(t[4], 0ms), Wait::served);
    }

    // An exchange that may keep the line longer than a waiter allows for
    // says so: those behind it, waiting since before or after, wait that
    // much longer; the grant ends with its exchange.
    void a_longer_exchange_ahead_lengthens_the_waits_behind_it() {
        TurnQueue queue;
        const std::uint64_t first = queue.draw();
        const std::uint64_t second = queue.draw();
        const std::uint64_t third = queue.draw();
        queue.allow_longer(hang);
        auto waiting = std::async(std::launch::async, [&] {
            return queue.wait_until_served_or_closed(second, 50ms, true);
        });
        QVERIFY(waiting.wait_for(500ms) == std::future_status::timeout);
        queue.give_back(first);
        QVERIFY(waiting.wait_for(hang) == std::future_status::ready);
        QCOMPARE(waiting.get(), Wait::served);
        QCOMPARE(queue.wait_until_served_or_closed(third, 0ms), Wait::gave_up);
    }

    // Closing ends the waits that end on closing, at once; a caller that
    // waits to report in order still waits for its turn.
    void closing_wakes_those_who_may_stop_waiting() {
        TurnQueue queue;
        const std::uint64_t first = queue.draw();
        const std::uint64_t second = queue.draw();
        const std::uint64_t third = queue.draw();
        auto closed = std::async(std::launch::async,
                                 [&] { return queue.wait_until_served_or_closed(second); });
        auto in_order = std::async(std::launch::async, [&] { queue.wait_until_served(third); });
        QVERIFY(closed.wait_for(50ms) == std::future_status::timeout);
        queue.close();
        QVERIFY(closed.wait_for(hang) == std::future_status::ready);
        QCOMPARE(closed.get(), Wait::closed);
        QVERIFY(in_order.wait_for(50ms) == std::future_status::timeout);
        queue.give_back(first);
        queue.give_back(second);
        QVERIFY(in_order.wait_for(hang) == std::future_status::ready);
    }
};

QTEST_GUILESS_MAIN(TestTurnQueue)
#include "test_turn_queue.moc"
