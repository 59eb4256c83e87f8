#pragma once

#include "virtual_line.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

// A history of a master and a slave on a virtual line: the line's
// conditions, what the operator does and when, how the slave answers each
// request it receives, and the noise. Made at random from a seed, played on
// the link's own exchange, and checked against what must hold whatever the
// line does.
struct LineHistory {
    using Duration = std::chrono::nanoseconds;

    struct Step {
        bool write = false;
        int address = 0; // a read's first register, or the register written
        int count = 1;   // a read's count, or the value written
        Duration pause_before{0};
        // Before it, the operator disconnects and connects again to the
        // same device, maybe by another name.
        bool reconnect = false;
    };
    struct SlaveTurn {
        enum class Act {
            answer,
            silent,     // never answers; a write is not applied
            exception,  // refuses; a write is not applied
            split,      // answers in two pieces with a pause between them
            doubled,    // answers twice
            cut,        // stops part-way through its answer, for good
            other,      // another slave answers instead
            bad_crc,    // its answer is damaged on the way
            reply_lost, // applies a write, but its answer is lost on the line
            hang_up,    // the device goes away
            miscounted, // answers a read with another count of registers
        };
        Act act = Act::answer;
        Duration delay{0};
        std::size_t split_at = 1;
        Duration pause{0};
    };
    struct Noise {
        Duration at{0}; // after the history began
        VirtualLine::Bytes bytes;
    };

    VirtualLine::Conditions line;
    int timeout_ms = 1000;
    int retries = 0;
    // The slave works on a request that arrives while it is busy once it is
    // free, rather than missing it.
    bool queues = false;
    // Nobody answers at the address: a dead slave, or the wrong address.
    bool nobody = false;
    // The slave answers everything twice.
    bool doubles = false;
    std::vector<Step> steps;
    // The slave's behaviour to the requests it receives, in turn, round and
    // round.
    std::vector<SlaveTurn> turns;
    std::vector<Noise> noise;

    static LineHistory random(std::uint64_t seed);
    QString describe() const;
};

// What a history came to.
struct HistoryVerdict {
    // The first invariant broken, and where; empty when none was.
    QString violation;
    // Outcomes that no rule can tell apart from the right ones, by kind;
    // the README says how often they occur.
    std::map<QString, int> limits;
    // Right outcomes worth watching, by kind: a write told failed, and that
    // it may have taken effect, which the slave applied.
    std::map<QString, int> counts;
    // Each step's outcome: "success", or the kind of its failure.
    QStringList outcomes;
    // From the first step's start to the last step's end, on the line's clock.
    std::chrono::nanoseconds elapsed{0};
    int exchanges = 0;
    int sends = 0;
    int successes = 0;
    int failures = 0;
};

// With `trace`, tells the history as it plays, on the line's clock.
HistoryVerdict play(const LineHistory& history, bool trace = false);

// A shorter history that still breaks an invariant.
LineHistory shrink(const LineHistory& failing);
