#include "soak_link.h"

#include "essential_phrases.h"
#include "line_timing.h"
#include "timeouts.h"
#include "write_worker.h"

#include <QtGlobal>

#include <algorithm>

namespace {

using Fault = FaultySlave::Fault;
using Clock = std::chrono::steady_clock;

// Reads stay below the registers that writes go to, so that every value a
// read shows past its tags is known: register n holds n.
constexpr int read_area = 0x7000;
constexpr int write_area = 0x8000;
constexpr int write_registers = 256;
// A write ends long before this even when both of its attempts go
// unanswered; the soak cuts a link off well before it.
constexpr int write_wait_ms = 120000;
// Problems told as warnings, and failures allowed after a failure told for
// information, of each kind and link; the counts say the rest.
constexpr int warnings_told = 5;
// How far ahead in a slave's journal an exchange's request is looked for.
constexpr std::size_t resync = 4;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

// Whether the link must refuse the answer that a fault makes of a request.
// A glitch before a good answer leaves it good; some faults change only
// one function's answer, and leave the other's as it should be. Noise glued
// before a read's answer is set apart from it; before a write's reply, it
// hides whether the copy behind it was the line's echo.
bool must_fail(Fault fault, bool write) {
    switch (fault) {
    case Fault::none:
    case Fault::glitch_before:
        return false;
    case Fault::fewer_values:
    case Fault::bad_byte_count:
        return !write;
    case Fault::noise_before:
    case Fault::wrong_echo:
        return write;
    default:
        return true;
    }
}

std::vector<std::uint8_t> request_of(int slave, bool write, int address, int second) {
    return {std::uint8_t(slave),          std::uint8_t(write ? 6 : 3), std::uint8_t(address >> 8),
            std::uint8_t(address & 0xFF), std::uint8_t(second >> 8),   std::uint8_t(second & 0xFF)};
}

} // namespace

void SoakLink::Tally::add(const Tally& other) {
    exchanges += other.exchanges;
    reads += other.reads;
    writes += other.writes;
    requests += other.requests;
    read_failures += other.read_failures;
    write_failures += other.write_failures;
    failures_after_failure += other.failures_after_failure;
    copies_taken_for_echoes += other.copies_taken_for_echoes;
    wrong_answers += other.wrong_answers;
    unreported_faults += other.unreported_faults;
    false_failures += other.false_failures;
    out_of_step += other.out_of_step;
    for (int k = 0; k < fault_kinds; ++k) {
        injected[k] += other.injected[k];
        reported[k] += other.reported[k];
        retried[k] += other.retried[k];
        harmless[k] += other.harmless[k];
    }
}

SoakLink::SoakLink(const Plan& plan)
    : plan_(plan), slave_(std::make_unique<FaultySlave>(plan.slave_id, false)) {
    const QString com_name = QStringLiteral("COM%1").arg(plan.number);
    slave_->set_tagging(true);
    slave_->set_recording(true);
    // Later than the time-out, and in before the link stops listening for
    // late answers, as a slow device's answer is.
    slave_->set_late_delay_ms(response_timeout_ms + 300);
    // Faults of every kind.
    std::vector<Fault> kinds;
    for (int k = int(Fault::none) + 1; k < fault_kinds; ++k)
        kinds.push_back(Fault(k));
    slave_->set_random_faults(plan.faults_per_thousand, plan.seed, kinds);
    QString error;
    if (!slave_->start(&error) || !slave_->link_as(com_name, &error))
        qFatal("cannot start the simulated slave on %s: %s", qPrintable(com_name),
               qPrintable(error));
    SerialSettings settings;
    settings.port = com_name;
    settings.baudrate = plan.baudrate;
    // As the window makes and opens a link on Connect.
    link_ = std::make_shared<ModbusLink>(settings, response_timeout_ms);
    link_->open();
}

SoakLink::~SoakLink() {
    if (thread_.joinable()) {
        cut_off();
        thread_.join();
    }
}

void SoakLink::start(Control& control) {
    thread_ = std::thread([this, &control] { run(control); });
}

std::chrono::milliseconds SoakLink::busy_for() const {
    const std::int64_t since = busy_since_ms_.load();
    return std::chrono::milliseconds(since == 0 ? 0 : now_ms() - since);
}

bool SoakLink::cut_off() {
    if (cut_off_.exchange(true))
        return false;
    link_->close();
    return true;
}

void SoakLink::join() {
    thread_.join();
}

void SoakLink::run(Control& control) {
    // The slave's faults start from the plan's seed as it is; the requests
    // from a stream of their own, so that the two do not move in step.
    std::seed_seq requests{plan_.seed, 1u};
    std::mt19937 random(requests);
    bool untimed_shown = false;
    while (!control.stop && !cut_off_) {
        const std::int64_t number = control.claimed++;
        if (control.target > 0 && number >= control.target)
            break;
        const bool write = int(random() % 100) < plan_.writes_per_hundred;
        busy_since_ms_ = now_ms();
        exchanges_.push_back(write ? this->write(random, untimed_shown)
                                   : read(random, untimed_shown));
        exchanges_.back().untimed_shown = untimed_shown;
        busy_since_ms_ = 0;
    }
    {
        std::lock_guard<std::mutex> lock(control.mutex);
        --control.running;
    }
    control.ended.notify_all();
}

void SoakLink::fail(Exchange& exchange, const QString& why) {
    exchange.ok = false;
    exchange.failure = std::int32_t(failures_.size());
    failures_.push_back(why);
}

SoakLink::Exchange SoakLink::read(std::mt19937& random, bool& untimed_shown) {
    Exchange exchange;
    // The checks tell exchanges apart by their requests in the slave's
    // journal: the same read twice within their reach, the first never sent,
    // would leave them unable to tell which one the slave got.
    do
        exchange.address = std::uint16_t(random() % read_area);
    while (std::find(recent_reads_.begin(), recent_reads_.end(), exchange.address) !=
           recent_reads_.end());
    recent_reads_[next_recent_++ % recent_reads_.size()] = exchange.address;
    exchange.second = std::uint16_t(plan_.count);
    // As the window reads: at the time-out it always sets, with whatever
    // retry count the last write left on the link.
    link_->set_response_timeout(response_timeout_ms);
    exchange.retries = std::uint8_t(link_->retry_count());
    try {
        const auto began = Clock::now();
        const std::vector<quint16> values =
            link_->read_holding_registers(exchange.address, plan_.count, plan_.slave_id);
        // The link timed the answer from its request's sending to its last
        // byte, within this call: a call this short proves it fast too.
        SerialSettings settings;
        settings.baudrate = plan_.baudrate;
        const auto soonest =
            line_timing::exchange_crossing_time(settings, 8, 5 + 2 * std::size_t(plan_.count));
        if (Clock::now() - began < soonest)
            untimed_shown = true;
        exchange.ok = true;
        exchange.own = int(values.size()) == plan_.count;
        for (int k = 0; k < 2 && k < int(values.size()); ++k)
            exchange.tags[k] = values[std::size_t(k)];
        for (int k = 2; k < int(values.size()); ++k)
            exchange.own = exchange.own && values[std::size_t(k)] == exchange.address + k;
    } catch (const ModbusError& error) {
        fail(exchange, QStringLiteral("%1: %2").arg(QLatin1String(kind_name(error.kind())),
                                                    error.description()));
    } catch (const std::exception& error) {
        fail(exchange, QString::fromLocal8Bit(error.what()));
    }
    return exchange;
}

SoakLink::Exchange SoakLink::write(std::mt19937& random, bool& untimed_shown) {
    Exchange exchange;
    exchange.write = true;
    exchange.address = std::uint16_t(write_area + int(random() % write_registers));
    exchange.second = std::uint16_t(random() % 65536);

    // The worker talks back through its signals, here straight from its own
    // thread; the lock orders what it tells before what is read below.
    std::mutex told_mutex;
    QString status, confirmation, error;
    bool read_back = false;
    WriteThread worker(link_, exchange.address, IntegerText::from_int64(exchange.second),
                       plan_.slave_id);
    QObject::connect(&worker, &WriteThread::status_signal, [&](const QString& text) {
        std::lock_guard<std::mutex> lock(told_mutex);
        status = text;
    });
    QObject::connect(&worker, &WriteThread::log_signal, [&](const QString& text) {
        std::lock_guard<std::mutex> lock(told_mutex);
        if (text.startsWith(QLatin1String("Wrote ")))
            confirmation = text;
        else if (text.startsWith(QLatin1String("Read-back request")))
            read_back = true;
        else if (text.startsWith(essential::write_error))
            error = text.mid(essential::write_error.size());
    });
    const auto began = Clock::now();
    worker.start();
    const bool ended = worker.wait(write_wait_ms);
    const auto took = Clock::now() - began;
    if (!ended)
        qFatal("COM%d: a write to %04X has not ended in %d s", plan_.number, exchange.address,
               write_wait_ms / 1000);

    std::lock_guard<std::mutex> lock(told_mutex);
    exchange.retries = std::uint8_t(link_->retry_count());
    exchange.read_back = read_back;
    if (status != QLatin1String("Write successful")) {
        fail(exchange, error.isEmpty() ? status : error);
        return exchange;
    }
    exchange.ok = true;
    // A reply back sooner than the request alone crosses a wire taught the
    // link the same as a fast read does.
    SerialSettings settings;
    settings.baudrate = plan_.baudrate;
    if (took < line_timing::request_crossing_time(settings, 8))
        untimed_shown = true;
    const QString asked =
        QStringLiteral("Wrote %1 to register %2H")
            .arg(exchange.second)
            .arg(QStringLiteral("%1").arg(exchange.address, 4, 16, QLatin1Char('0')).toUpper());
    exchange.own = (confirmation == asked ||
                    (read_back && confirmation == asked + QLatin1String(", confirmed by reading "
                                                                        "it back"))) &&
                   slave_->register_value(exchange.address) == exchange.second;
    return exchange;
}

SoakLink::Tally SoakLink::check() const {
    Tally tally;
    const std::vector<FaultySlave::JournalEntry> journal = slave_->journal();
    const QByteArray name = QStringLiteral("COM%1").arg(plan_.number).toLatin1();
    const auto request_text = [](const Exchange& e) {
        return (e.write ? QStringLiteral("write of %1 to %2") : QStringLiteral("read of %1 at %2"))
            .arg(e.second)
            .arg(e.address, 4, 16, QLatin1Char('0'));
    };
    const auto told = [&](std::int64_t& count, const Exchange& e, const QString& what) {
        if (++count > warnings_told)
            return;
        QString text = QStringLiteral("%1: %2: %3").arg(QLatin1String(name), request_text(e), what);
        if (e.failure >= 0)
            text += QStringLiteral(" (%1)").arg(failures_[std::size_t(e.failure)]);
        if (&count == &tally.failures_after_failure || &count == &tally.copies_taken_for_echoes)
            qInfo("%s", qPrintable(text));
        else
            qWarning("%s", qPrintable(text));
    };

    // A software slave answers a write at once, and on a line that may have
    // wire timing a copy back within the time an echo takes is an echo as
    // likely as the reply: the link says so and does not claim the write.
    // On an idle machine the reply is back sooner than any wire could carry
    // the request, and is taken; a busy one can hold the slave that long.
    const auto failed_as_echoed = [&](const Exchange& e) {
        return e.failure >= 0 && failures_[std::size_t(e.failure)].contains(QLatin1String(
                                     "only a copy of the request came back, as soon as the line's "
                                     "echo would"));
    };

    for (const auto& entry : journal)
        ++tally.injected[int(entry.fault)];
    tally.injected[int(Fault::none)] = 0;
    tally.requests = std::int64_t(journal.size());

    std::size_t next = 0;
    bool after_failure = false;
    std::int32_t previous_failure = -1;
    bool untimed_seen = false;
    for (const Exchange& e : exchanges_) {
        const bool untimed_before = untimed_seen;
        untimed_seen = e.untimed_shown;
        ++tally.exchanges;
        ++(e.write ? tally.writes : tally.reads);
        if (!e.ok)
            ++(e.write ? tally.write_failures : tally.read_failures);

        // The requests this exchange put on the line: one, and one more for
        // each attempt that got no answer at all, as far as the link retries.
        const auto request = request_of(plan_.slave_id, e.write, e.address, e.second);
        // Requests in between that no exchange made (a link that sent one
        // twice, say) are counted, and the check goes on from this one.
        for (std::size_t ahead = next; ahead < journal.size() && ahead <= next + resync; ++ahead) {
            if (journal[ahead].request != request)
                continue;
            if (ahead > next) {
                tally.out_of_step += std::int64_t(ahead - next) - 1;
                told(tally.out_of_step, e,
                     QStringLiteral("came after %1 request(s) that no exchange made, from "
                                    "number %2")
                         .arg(ahead - next)
                         .arg(journal[next].seq));
            }
            next = ahead;
            break;
        }
        // A read answered sooner than any wire could carry it, before an
        // exchange has shown the link that the line has none, may be an
        // earlier request's second answer: the link asks once more to tell.
        const bool may_ask_again = !e.write && !untimed_before;
        std::vector<const FaultySlave::JournalEntry*> attempts;
        while (next < journal.size() && journal[next].request == request &&
               int(attempts.size()) <= e.retries + (may_ask_again ? 1 : 0)) {
            attempts.push_back(&journal[next++]);
            const bool asked_again = may_ask_again && attempts.size() == 1 &&
                                     next < journal.size() && journal[next].request == request;
            if (attempts.back()->fault != Fault::no_answer && !asked_again)
                break;
        }
        const bool failed_before = after_failure;
        const QString before = failed_before ? QStringLiteral("right after a failed exchange (%1)")
                                                   .arg(failures_[std::size_t(previous_failure)])
                                             : QString();
        after_failure = !e.ok;
        previous_failure = e.failure;
        if (attempts.empty()) {
            // Nothing reached the slave: only a line kept busy by an earlier
            // fault stops a request from going out.
            if (e.ok)
                told(tally.out_of_step, e, QStringLiteral("succeeded, but the slave never got it"));
            else if (failed_before)
                told(tally.failures_after_failure, e,
                     QStringLiteral("failed before it was sent, %1").arg(before));
            else
                told(tally.false_failures, e, QStringLiteral("failed before it was sent"));
            continue;
        }
        for (std::size_t k = 0; k + 1 < attempts.size(); ++k)
            ++tally.retried[int(attempts[k]->fault)];
        Fault fault = attempts.back()->fault;
        bool faulty = must_fail(fault, e.write);
        // The read that settled a write in doubt, asked once more when
        // answered sooner than a wire could carry it: a fault there fails
        // the write, which says what it saw.
        if (e.read_back) {
            const auto back = request_of(plan_.slave_id, false, e.address, 1);
            for (int k = 0; k < 2 && next < journal.size() && journal[next].request == back;
                 ++k, ++next) {
                if (!faulty && must_fail(journal[next].fault, false)) {
                    fault = journal[next].fault;
                    faulty = true;
                }
            }
        }
        // A write's reply doubled in one batch is, on a line not yet shown
        // to lack an echo, byte for byte an echo and its reply: nothing
        // tells the two apart, and either way the slave replied, so it took
        // the write and "Wrote" is true. Refused as a doubled reply (on a
        // line known to have no echo), it is reported as a read's is.
        if (e.write && fault == Fault::double_answer)
            faulty = !e.ok;
        if (!faulty && fault != Fault::none)
            ++tally.harmless[int(fault)];

        if (e.ok && faulty) {
            told(tally.unreported_faults, e,
                 QStringLiteral("succeeded though the slave answered it with %1")
                     .arg(QLatin1String(FaultySlave::fault_name(fault))));
        } else if (!e.ok && faulty) {
            ++tally.reported[int(fault)];
        } else if (!e.ok) {
            if (e.write && !e.untimed_shown && failed_as_echoed(e))
                told(tally.copies_taken_for_echoes, e,
                     QStringLiteral("failed though the slave answered it well (%1): its reply "
                                    "came back as soon as an echo would, and no exchange had "
                                    "yet shown the link a line without wire timing")
                         .arg(QLatin1String(FaultySlave::fault_name(fault))));
            else if (failed_before)
                told(tally.failures_after_failure, e,
                     QStringLiteral("failed though the slave answered it well (%1), %2")
                         .arg(QLatin1String(FaultySlave::fault_name(fault)), before));
            else
                told(tally.false_failures, e,
                     QStringLiteral("failed though the slave answered it well (%1), and the "
                                    "exchange before it had not failed")
                         .arg(QLatin1String(FaultySlave::fault_name(fault))));
        } else if (!e.own) {
            told(tally.wrong_answers, e,
                 e.write ? QStringLiteral("confirmed, but not what the slave holds")
                         : QStringLiteral("showed values that are not its registers'"));
        } else if (!e.write) {
            // The tags: this request's own start address and number.
            const int seq = attempts.back()->seq;
            if (e.tags[0] != e.address || e.tags[1] != std::uint16_t(seq))
                told(tally.wrong_answers, e,
                     QStringLiteral("showed the answer to request %1 at %2, not its own (%3)")
                         .arg(e.tags[1])
                         .arg(e.tags[0], 4, 16)
                         .arg(std::uint16_t(seq)));
        }
    }
    if (next != journal.size()) {
        tally.out_of_step += std::int64_t(journal.size() - next);
        qWarning("%s: the slave got %lld request(s) that no exchange accounts for, from number %d",
                 name.constData(), static_cast<long long>(journal.size() - next),
                 journal[next].seq);
    }
    return tally;
}
