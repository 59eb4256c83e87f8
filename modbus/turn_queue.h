#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

// The order in which exchanges take a line: each caller draws a ticket, and
// the tickets are served in the order they were drawn. A ticket given back
// before its time is passed over when its time comes, so that nobody behind
// it waits for an exchange that will never be made.
//
// Its lock is its own: drawing a ticket never waits for the exchange in
// flight.
class TurnQueue {
public:
    enum class Wait { served, closed, gave_up, interrupted };

    std::uint64_t draw();
    // Until the ticket is served, closed or not.
    void wait_until_served(std::uint64_t ticket);
    // Until the ticket is served or the queue closed, or at most `limit`
    // and what allow_longer() grants meanwhile; an interruptible wait also
    // ends when interrupt() has passed the ticket.
    Wait wait_until_served_or_closed(std::uint64_t ticket, std::chrono::milliseconds limit,
                                     bool interruptible = false);
    // Until the ticket is served or the queue closed.
    Wait wait_until_served_or_closed(std::uint64_t ticket);
    // The ticket's exchange is over, or will not be made.
    void give_back(std::uint64_t ticket);
    // How many tickets ahead of this one are still held.
    std::uint64_t held_ahead_of(std::uint64_t ticket) const;
    // Wakes every waiter; a wait that ends on closing ends now.
    void close();
    // Ends the interruptible waits of every ticket drawn so far; tickets drawn
    // later are not touched.
    void interrupt();
    // Whether interrupt() has passed the ticket.
    bool interrupted(std::uint64_t ticket) const;
    // The exchange being served may take longer than the one a waiter allows
    // for, by `extra`: every wait with a limit that is under way while it is
    // served, begun before or after, is lengthened by that much, so that
    // nobody gives up behind an exchange still within its own bounds.
    void allow_longer(std::chrono::milliseconds extra);

private:
    Wait outcome_locked(std::uint64_t ticket) const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
    std::uint64_t interrupted_below_ = 0;
    // All that allow_longer() has granted so far, and of that the part
    // granted to the exchange being served.
    std::chrono::milliseconds granted_{0};
    std::chrono::milliseconds granted_serving_{0};
    std::set<std::uint64_t> given_back_;
    bool closed_ = false;
};
