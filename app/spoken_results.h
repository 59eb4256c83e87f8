#pragma once

#include <QString>
#include <QtGlobal>

#include <chrono>
#include <optional>
#include <vector>

// What a screen reader is told of an outcome, so that a listener learns at
// once what a sighted operator sees at a glance: the values a read brought,
// the register a write set, the cause of an error. While polling, a reader
// told every read would say nothing else: only the registers that changed
// since the values last said are told, at most once a `polling_gap`, and
// nothing while none changed.
class SpokenResults {
public:
    using Clock = std::chrono::steady_clock;
    // Registers named in one message at most; the rest are counted.
    static constexpr int most_named = 10;
    static constexpr std::chrono::milliseconds polling_gap{1000};

    // A read that brought `values` from `start`: the outcome with the first
    // registers and their values; while polling, what changed, or nothing.
    std::optional<QString> read(int start, const std::vector<quint16>& values, bool polling,
                                Clock::time_point now);
    // A read or write failed, polling stopped or the link closed: the next
    // read is told whole.
    void forget();

    // "Read error: " and the like, with a cause cut to what a listener
    // needs: the first clause, without a trailing aside.
    static QString failure(const QString& outcome, const QString& cause);
    // A write confirmed: "Wrote 1234 to register 0005H".
    static QString written(int address, const QString& value);
    static QString polling_started(int interval_ms);
    static QString polling_stopped();

private:
    struct Said {
        int start = 0;
        std::vector<quint16> values;
        Clock::time_point at;
    };
    std::optional<Said> said_;
};
