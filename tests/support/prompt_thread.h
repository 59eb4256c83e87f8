#pragma once

#include <pthread.h>
#include <sched.h>

// Runs the calling thread ahead of every ordinary one for as long as it
// lives, where the process may (root, or the right to raise priorities);
// elsewhere it changes nothing. For a test whose premise is a party that
// answers or looks at once, as a software slave on an idle machine does:
// a busy machine would otherwise starve that thread, and the link would
// rightly judge the late answer for what it looks like. It makes that far
// rarer, not impossible: the terminal still passes bytes on at ordinary
// priority. Threads the calling thread starts meanwhile inherit the
// priority; not for a thread that starts Qt's.
class PromptThread {
public:
    PromptThread() {
        pthread_getschedparam(pthread_self(), &policy_, &before_);
        sched_param priority{};
        priority.sched_priority = sched_get_priority_min(SCHED_FIFO);
        raised_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
    }
    ~PromptThread() {
        if (raised_)
            pthread_setschedparam(pthread_self(), policy_, &before_);
    }
    PromptThread(const PromptThread&) = delete;
    PromptThread& operator=(const PromptThread&) = delete;

private:
    int policy_ = SCHED_OTHER;
    sched_param before_{};
    bool raised_ = false;
};
