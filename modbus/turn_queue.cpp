/*
 * Serves tickets one at a time in number order: draw() hands out numbers, give_back() moves
 * serving_ on, and the waits compare their ticket with it. All state sits under one mutex, and one
 * condition variable wakes all waiters to look again. Each ticket drawn must be given back once,
 * even after a wait that ended unserved, or the queue stops at it.
 */
#include "turn_queue.h"

std::uint64_t TurnQueue::draw() {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_++;
}

void TurnQueue::wait_until_served(std::uint64_t ticket) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return serving_ == ticket; });
}

TurnQueue::Wait TurnQueue::outcome_locked(std::uint64_t ticket) const {
    // Being served outranks closing: a ticket whose turn has come gets served even from a closed
    // queue.
    if (serving_ == ticket)
        return Wait::served;
    return closed_ ? Wait::closed : Wait::gave_up;
}

TurnQueue::Wait TurnQueue::wait_until_served_or_closed(std::uint64_t ticket,
                                                       std::chrono::milliseconds limit,
                                                       bool interruptible) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto began = std::chrono::steady_clock::now();
    // Leaves out what the exchange being served was granted, so a wait begun after that grant
    // still gets it. With 500 ms granted in all, 200 of them to this exchange, the base is 300 and
    // the wait gains 200.
    const auto granted_before = granted_ - granted_serving_;
    const auto passed = [&] { return interruptible && ticket < interrupted_below_; };
    for (;;) {
        if (serving_ == ticket || closed_ || passed())
            break;
        // Worked out anew each round, since allow_longer() may have moved the deadline.
        const auto until = began + limit + (granted_ - granted_before);
        if (std::chrono::steady_clock::now() >= until)
            break;
        changed_.wait_until(lock, until);
    }
    // A read stopped before it went out stays stopped, even when its turn
    // came at the same time.
    if (!closed_ && passed())
        return Wait::interrupted;
    return outcome_locked(ticket);
}

TurnQueue::Wait TurnQueue::wait_until_served_or_closed(std::uint64_t ticket) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return serving_ == ticket || closed_; });
    return outcome_locked(ticket);
}

void TurnQueue::give_back(std::uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ticket != serving_) {
        given_back_.insert(ticket);
        return;
    }
    ++serving_;
    // Skips tickets given back early: with 4 and 5 in the set, giving back 3 moves serving_ to 6.
    while (given_back_.erase(serving_) > 0)
        ++serving_;
    granted_serving_ = std::chrono::milliseconds(0);
    changed_.notify_all();
}

std::uint64_t TurnQueue::held_ahead_of(std::uint64_t ticket) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ticket <= serving_)
        return 0;
    // Counts the ticket being served too: for ticket 7 with 4 served and 5 given back, 3 less 1
    // leaves 2.
    std::uint64_t ahead = ticket - serving_;
    for (const std::uint64_t back : given_back_)
        ahead -= back < ticket ? 1 : 0;
    return ahead;
}

void TurnQueue::interrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_below_ = next_;
    changed_.notify_all();
}

bool TurnQueue::interrupted(std::uint64_t ticket) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ticket < interrupted_below_;
}

void TurnQueue::allow_longer(std::chrono::milliseconds extra) {
    std::lock_guard<std::mutex> lock(mutex_);
    granted_ += extra;
    granted_serving_ += extra;
    changed_.notify_all();
}

void TurnQueue::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}
