#include "line_history.h"

#include "exchange.h"
#include "frames.h"

#include <QLoggingCategory>
#include <QtTest>

#include <map>

Q_DECLARE_METATYPE(LineHistory)

namespace {

using Act = LineHistory::SlaveTurn::Act;
using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

nanoseconds ms(double milliseconds) {
    return duration_cast<nanoseconds>(duration<double, std::milli>(milliseconds));
}

LineHistory line(int baud, int timeout_ms, int retries = 0) {
    LineHistory h;
    h.line.serial = SerialSettings{QStringLiteral("COM1"), baud, 8, 'N', 1};
    h.timeout_ms = timeout_ms;
    h.retries = retries;
    return h;
}

LineHistory::Step read(int count, double pause_ms = 0, int address = 100) {
    return {false, address, count, ms(pause_ms)};
}

LineHistory::Step write(int value, double pause_ms = 0, int address = 7) {
    return {true, address, value, ms(pause_ms)};
}

LineHistory::SlaveTurn turn(Act act, double delay_ms, std::size_t split_at = 1,
                            double pause_ms = 0) {
    return {act, ms(delay_ms), split_at, ms(pause_ms)};
}

LineHistory::Noise noise(double at_ms, VirtualLine::Bytes bytes) {
    return {ms(at_ms), std::move(bytes)};
}

// What a link knows as it opens a serial port on the line: nothing yet, and
// that a UART never outruns its wire.
LineState serial_port_state(const VirtualLine& line) {
    LineState state;
    state.last_activity = line.now();
    state.may_lack_wire_timing = false;
    return state;
}

Exchange::Policy timed_out_after(int milliseconds) {
    Exchange::Policy policy;
    policy.timeout = std::chrono::milliseconds(milliseconds);
    return policy;
}

LineHistory with(LineHistory h, std::vector<LineHistory::Step> steps,
                 std::vector<LineHistory::SlaveTurn> turns,
                 std::vector<LineHistory::Noise> bursts = {}) {
    h.steps = std::move(steps);
    h.turns = std::move(turns);
    h.noise = std::move(bursts);
    return h;
}

} // namespace

// How the link judges what a line brings, one history a row: the slave's
// answers in pieces, late, doubled, refused, noise beside them, echoes and
// adapters, on a virtual line whose clock moves only when the link waits.
// Each row is played on the link's own exchange and checked as every random
// history is (no answer shown for another request, no write applied twice,
// nothing sent while an earlier answer may come, every exchange bounded),
// and for the outcome of each step. Several rows are histories the random
// simulation found and shrank.
class TestLineJudge : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QLoggingCategory::setFilterRules(QStringLiteral("modbus.link.debug=false"));
    }

    void histories_data() {
        QTest::addColumn<LineHistory>("history");
        QTest::addColumn<QStringList>("outcomes");
        QTest::addColumn<QString>("limit");
        const QString none;
        const QStringList ok{QStringLiteral("success")};

        QTest::newRow("answered") << with(line(19200, 1000), {read(3)}, {turn(Act::answer, 5)})
                                  << ok << none;
        // A pause inside a frame that says how long it is.
        QTest::newRow("an answer in two pieces")
            << with(line(19200, 1000), {read(10)}, {turn(Act::split, 5, 5, 20)}) << ok << none;
        QTest::newRow("a slave that answers at once, on a line with no wire timing") << [] {
            LineHistory h =
                with(line(19200, 500), {write(0x1001), read(4)}, {turn(Act::answer, 0)});
            h.line.untimed = true;
            return h;
        }() << (ok + ok) << none;
        QTest::newRow("a batching adapter") << [] {
            LineHistory h =
                with(line(9600, 500), {read(10), write(0x1001)}, {turn(Act::answer, 2)});
            h.line.adapter_latency = ms(16);
            return h;
        }() << (ok + ok) << none;
        QTest::newRow("an exception")
            << with(line(19200, 500), {read(2)}, {turn(Act::exception, 3)})
            << QStringList{QStringLiteral("exception")} << none;
        QTest::newRow("the device hangs up")
            << with(line(19200, 500), {read(2), read(2)}, {turn(Act::hang_up, 3)})
            << QStringList{QStringLiteral("port_lost")} << none;

        // After a failure, the failed request's answer may still come: the
        // next request waits for it to come and go, and shows its own.
        QTest::newRow("a slow slave and a burst of noise")
            << with(line(9600, 2000), {read(4), read(4)}, {turn(Act::answer, 600)},
                    {noise(200, {0x55, 0xAA, 0x0F})})
            << QStringList{QStringLiteral("incomplete_answer"), QStringLiteral("success")} << none;
        QTest::newRow("another slave's frame, then this one's answer")
            << with(line(19200, 500), {read(2), read(2)},
                    {turn(Act::other, 3), turn(Act::answer, 3)})
            << QStringList{QStringLiteral("other_slave"), QStringLiteral("success")} << none;
        QTest::newRow("a damaged answer")
            << with(line(19200, 500), {read(2), read(2)},
                    {turn(Act::bad_crc, 3), turn(Act::answer, 3)})
            << QStringList{QStringLiteral("bad_crc"), QStringLiteral("success")} << none;
        // A late answer that trickles in, 125 registers at 9600 baud with
        // pauses inside it: the next request waits until it has passed.
        QTest::newRow("a late answer that trickles in")
            << with(line(9600, 100), {read(125), read(125)},
                    {turn(Act::split, 150, 100, 40), turn(Act::answer, 5)})
            << QStringList{QStringLiteral("late_answer"), QStringLiteral("success")} << none;
        // The promise has an end: an answer later than twice the time-out
        // is shown for the next request.
        QTest::newRow("an answer later than twice the time-out")
            << with(line(9600, 100), {read(2), read(2)},
                    {turn(Act::answer, 250), turn(Act::silent, 0)})
            << QStringList{QStringLiteral("no_answer"), QStringLiteral("success")}
            << QStringLiteral("an answer later than twice the time-out shown for the next "
                              "request");

        // Echoes. A read shows that the line echoes; after that, a write
        // whose echo the adapter lost, and whose reply came back alone, is
        // not sent again.
        QTest::newRow("a lost echo on a line known to echo") <<
            [] {
                LineHistory h =
                    with(line(19200, 200, 1), {read(2), write(0x1001)}, {turn(Act::answer, 3)});
                h.line.echo = true;
                h.line.echo_lost = 1;
                return h;
            }() << QStringList{QStringLiteral("success"), QStringLiteral("success")}
                                                             << none;
        QTest::newRow("a stray byte just before the echo") << [] {
            LineHistory h =
                with(line(19200, 500), {read(2, 10)}, {turn(Act::answer, 3)}, {noise(9.6, {0x7E})});
            h.line.echo = true;
            return h;
        }() << ok << none;
        QTest::newRow("a write to a dead slave on an echoing line, before any read") << [] {
            LineHistory h = with(line(19200, 300, 1), {write(0x1001)}, {turn(Act::silent, 0)});
            h.line.echo = true;
            return h;
        }() << QStringList{QStringLiteral("no_slave")} << none;

        // Found by the random simulation, and shrunk.
        QTest::newRow("an answer glued to the echo, then a long pause in it") << [] {
            LineHistory h = with(line(9600, 50), {write(0x1000), write(0x1001)},
                                 {turn(Act::split, 3.037, 7, 79.712)});
            h.line.serial.parity = 'O';
            h.line.serial.stopbits = 2;
            h.line.echo = true;
            return h;
        }() << (ok + ok) << none;
        QTest::newRow("noise glued before an answer that pauses long")
            <<
            [] {
                LineHistory h = with(line(9600, 300), {read(125, 29.776), write(0x1001)},
                                     {turn(Act::split, 11.777, 6, 628.589)},
                                     {noise(29.352, {0x49, 0x35, 0x11, 0x32})});
                h.line.serial.parity = 'O';
                return h;
            }()
            << QStringList{QStringLiteral("bytes_after_answer"),
                           QStringLiteral("incomplete_answer")}
            << none;
        QTest::newRow("a glitch that was the beginning of a write's reply") <<
            [] {
                LineHistory h = with(line(2400, 50), {write(0x1000), read(10)},
                                     {turn(Act::split, 5.959, 2, 92.061)});
                h.line.serial.stopbits = 2;
                return h;
            }() << QStringList{QStringLiteral("no_answer"), QStringLiteral("no_answer")}
                                                                            << none;
        QTest::newRow("a write's reply that stops after its first byte")
            << with(line(19200, 100, 1), {write(0x1000)}, {turn(Act::cut, 2.198, 1)})
            << QStringList{QStringLiteral("no_answer")} << none;
        QTest::newRow("a refused frame, then the request's own answer")
            <<
            [] {
                // Two reads first show a line that does not echo: the
                // write's first copy is its reply.
                LineHistory h =
                    with(line(38400, 100), {read(1), read(1), write(0x1000), read(6), read(1)},
                         {turn(Act::answer, 2), turn(Act::answer, 2),
                          turn(Act::doubled, 2.198, 4, 5.514), turn(Act::cut, 99.74, 7)});
                h.queues = true;
                return h;
            }()
            << QStringList{QStringLiteral("success"), QStringLiteral("success"),
                           QStringLiteral("success"), QStringLiteral("malformed_answer"),
                           QStringLiteral("success")}
            << QStringLiteral("a slave's second answer crossed the next request");
        // A failed request's answer that begins while it is still listened
        // for is waited for as long as an answer takes, however the link
        // comes to see its first bytes: glued to noise, or found waiting
        // when the next exchange begins after the operator's pause.
        QTest::newRow("a failed request's answer glued to noise, then a pause in it")
            << with(line(9600, 100), {read(10), read(10)},
                    {turn(Act::split, 190, 5, 111.5), turn(Act::answer, 5)},
                    {noise(3, {0x55, 0xAA, 0x0F}), noise(198.4, {0x55, 0xAA, 0x55, 0xAA})})
            << QStringList{QStringLiteral("incomplete_answer"), QStringLiteral("success")} << none;
        QTest::newRow("a failed request's answer that began while the link was idle")
            << with(line(9600, 100), {read(10), read(10, 150)},
                    {turn(Act::split, 150, 5, 100), turn(Act::answer, 5)},
                    {noise(3, {0x55, 0xAA, 0x0F})})
            << QStringList{QStringLiteral("incomplete_answer"), QStringLiteral("success")} << none;
        QTest::newRow("a late answer that begins before the end of listening") << [] {
            LineHistory h = with(line(4800, 50, 1), {write(0x1000)}, {turn(Act::answer, 79.083)});
            h.line.serial.parity = 'O';
            h.line.serial.stopbits = 2;
            return h;
        }() << QStringList{QStringLiteral("late_answer")} << none;
        QTest::newRow("noise, then an answer begun in time but seen late by a busy machine")
            <<
            [] {
                LineHistory h = with(
                    line(9600, 50), {write(0x1000, 70.42, 354), read(10, 0, 946), read(8, 0, 287)},
                    {turn(Act::answer, 47.514), turn(Act::split, 89.291, 5, 85.912)},
                    {noise(40.115, {0x0A}), noise(255.756, {0x73, 0xA7, 0xB6, 0x9C})});
                h.line.serial.parity = 'E';
                h.line.echo = true;
                h.line.lateness = ms(2);
                h.line.seed = 416588;
                return h;
            }()
            << QStringList{QStringLiteral("late_answer"), QStringLiteral("late_answer"),
                           QStringLiteral("late_answer")}
            << none;
        // A read's request whose address begins with 3 reads as an answer
        // of three bytes: its echo, handed over late by the adapter, must
        // not pass for the failed read's answer. The write's reply, in
        // during the read sooner than any answer could be, is the write's,
        // not a malformed answer to the read, whose own comes late.
        QTest::newRow("a late echo that reads like an answer")
            <<
            [] {
                LineHistory h =
                    with(line(9600, 100),
                         {write(0x1000, 239.542, 30), read(4, 11.539, 837), read(6, 0, 525)},
                         {turn(Act::split, 6.555, 5, 2.733), turn(Act::answer, 101.145)});
                h.line.serial.parity = 'O';
                h.line.echo = true;
                h.line.adapter_latency = ms(16);
                return h;
            }()
            << QStringList{QStringLiteral("success"), QStringLiteral("late_answer"),
                           QStringLiteral("success")}
            << none;
        // Noise inside the echo hides both; the reply that follows the noise
        // within 3.5 characters cannot be told apart from it, so the window
        // runs from the last byte that came (found by the simulation, seed
        // 967302).
        QTest::newRow("noise inside the echo, then a reply that pauses") <<
            [] {
                LineHistory h = with(line(2400, 100), {write(0x1000, 0, 249), write(0x1001, 0, 41)},
                                     {turn(Act::split, 18.272, 1, 198.134)},
                                     {noise(46.652, {0x29, 0x37, 0xE4})});
                h.line.serial.parity = 'E';
                h.line.echo = true;
                return h;
            }() << QStringList{QStringLiteral("bad_crc"), QStringLiteral("no_answer")}
                                                                         << none;
    }

    // The line misleads: a frame that a stale, doubled or foreign answer
    // explains teaches nothing, and a frame that only the request explains
    // costs no wait. `within_ms` bounds the whole history where the point is
    // that nothing held the next request (0: no bound).
    void misleading_lines_data() {
        QTest::addColumn<LineHistory>("history");
        QTest::addColumn<QStringList>("outcomes");
        QTest::addColumn<QString>("limit");
        QTest::addColumn<int>("within_ms");
        const QString none;
        const QString ok = QStringLiteral("success");
        const QString no_answer = QStringLiteral("no_answer");

        // The copy comes as the next read goes out, sooner than any answer
        // to it could cross the wire: it is the first read's. The second
        // read, whose request the copy garbled, is asked once more and
        // shows its own answer. Taken for the answer, the copy taught the
        // link that the line had no wire timing, and every later table
        // showed the read before.
        QTest::newRow("a slave's second answer just after the next read went out") << [] {
            LineHistory h = with(line(9600, 300), {read(10), read(10), read(10), read(10)},
                                 {turn(Act::doubled, 30, 1, 5), turn(Act::answer, 30)});
            return h;
        }() << QStringList{ok, ok, ok, ok} << none << 0;
        // Each copy garbles the next request as it goes out: asked once
        // more, each read shows its own answer, none the one before.
        QTest::newRow("a slave that answers everything twice, each request in turn") << [] {
            LineHistory h = with(line(9600, 300), {read(4), read(4), read(4), read(4), read(4)},
                                 {turn(Act::answer, 3, 1, 5)});
            h.doubles = true;
            h.queues = true;
            return h;
        }() << QStringList{ok, ok, ok, ok, ok} << none << 0;
        // A read's copy, and nothing after it, shows that the line echoes:
        // the write's copy after it is its echo, not a reply from a slave
        // that is not there, however late the adapter hands it over.
        QTest::newRow("an echoing adapter with nobody at the address, 115200 baud") << [] {
            LineHistory h =
                with(line(115200, 200), {read(2), write(0x1001)}, {turn(Act::answer, 1)});
            h.line.echo = true;
            h.nobody = true;
            return h;
        }() << QStringList{no_answer, QStringLiteral("no_slave")} << none << 0;
        QTest::newRow("an echoing adapter with nobody at the address, batched every 16 ms") <<
            [] {
                LineHistory h = with(line(9600, 200), {read(2), write(0x1001), write(0x1002)},
                                     {turn(Act::answer, 1)});
                h.line.echo = true;
                h.line.adapter_latency = ms(16);
                h.nobody = true;
                return h;
            }() << QStringList{no_answer, QStringLiteral("no_slave"), QStringLiteral("no_slave")}
                                                                                            << none
                                                                                            << 0;
        // Connected again, by whatever name, to a device whose answer to the
        // old connection's read is still arriving: the new read waits for it.
        QTest::newRow("one device connected again while an answer is late") << [] {
            LineHistory h = with(line(9600, 300), {read(10), read(10)},
                                 {turn(Act::split, 310, 5, 200), turn(Act::answer, 5)});
            h.steps[1].reconnect = true;
            return h;
        }() << QStringList{QStringLiteral("late_answer"), ok} << none << 0;
        // A damaged answer of the read's own shape, or one with another
        // count, followed by silence: nothing more will come of the read, and
        // the next goes out at once rather than twice the time-out later.
        QTest::newRow("a damaged answer of the request's shape")
            << with(line(9600, 2000), {read(10), read(10)},
                    {turn(Act::bad_crc, 5, 6), turn(Act::answer, 5)})
            << QStringList{QStringLiteral("bad_crc"), ok} << none << 500;
        QTest::newRow("an answer with another count")
            << with(line(9600, 2000), {read(10), read(10)},
                    {turn(Act::miscounted, 5), turn(Act::answer, 5)})
            << QStringList{QStringLiteral("malformed_answer"), ok} << none << 500;
        // An adapter that hands bytes over every 16 ms puts pauses longer
        // than 3.5 characters inside any frame at 19200 baud: a damaged
        // answer handed over so is as whole as one that came at once.
        QTest::newRow("a damaged answer handed over in 16 ms batches") << [] {
            LineHistory h = with(line(19200, 2000), {read(40), read(40)},
                                 {turn(Act::bad_crc, 5, 30), turn(Act::answer, 5)});
            h.line.adapter_latency = ms(16);
            return h;
        }() << QStringList{QStringLiteral("bad_crc"), ok} << none << 500;
        // Noise inside an answer pushes its last bytes past the length its
        // header says, and the adapter holds them back for its next batch:
        // the damaged frame is followed by silence all the same, and the
        // next read waits for the line to settle rather than cross them
        // (found by the simulation, seed 32034).
        QTest::newRow("noise inside an answer, its end held back by the adapter") << [] {
            LineHistory h = with(line(19200, 300), {read(40), read(40)}, {turn(Act::answer, 14.6)},
                                 {noise(30, {0x30, 0x87})});
            h.line.adapter_latency = ms(16);
            return h;
        }() << QStringList{QStringLiteral("bad_crc"), ok} << none << 500;
        // The first piece of an answer, then 10 ms later two bytes of noise
        // that make it as long as its header says, on a UART at 115200 baud
        // with no batching adapter and a master that looks in time: a pause
        // of 115 characters, that ends a frame, is inside the damaged frame,
        // and the rest of the answer comes 200 ms after the piece. The read
        // after it waits for that rest.
        QTest::newRow("noise 10 ms after a paused answer's first piece, no adapter")
            << with(line(115200, 300), {read(1), read(1)},
                    {turn(Act::split, 5, 5, 200), turn(Act::answer, 5)}, {noise(16, {0x12, 0x34})})
            << QStringList{QStringLiteral("bad_crc"), ok} << none << 0;
        // Found by the simulation (seed 492436, shrunk): a read asked again
        // takes its first attempt's late answer; the queueing slave's answer
        // to the second attempt, with another count, then comes during the
        // next read, is refused, and closes that read's window, for no
        // remembered request has its shape; the next request goes out while
        // the slave still owes the refused read's own answer.
        QTest::newRow("a retry's answer with another count, then the queue's next")
            <<
            [] {
                LineHistory h = with(
                    line(57600, 300, 2),
                    {read(1, 0, 151), read(40, 0, 83), read(4, 0, 67), read(34, 0, 831)},
                    {turn(Act::answer, 300.156, 6, 0.167), turn(Act::answer, 600.156, 3, 0.529),
                     turn(Act::miscounted, 15.874, 2, 723.945)});
                h.line.serial.bytesize = 7;
                h.line.untimed = true;
                h.line.adapter_latency = ms(16);
                h.line.receive_delay = ms(5.329);
                h.queues = true;
                return h;
            }()
            << QStringList{QStringLiteral("late_answer"), ok, QStringLiteral("malformed_answer"),
                           ok}
            << QStringLiteral("an answer later than twice the time-out crossed the next request")
            << 0;
        // An answer just past twice the time-out, in as the next read goes
        // out, on a serial port: no lesson that the line has no wire timing,
        // which would have let a slave's second answer, later, pass for the
        // next read's table (found by review).
        QTest::newRow("a late answer as the next read goes out, on a serial port")
            << with(line(9600, 300), {read(10), read(10), read(10), read(10)},
                    {turn(Act::answer, 598.4), turn(Act::doubled, 30, 1, 5), turn(Act::answer, 30)})
            << QStringList{no_answer, ok, ok, no_answer}
            << QStringLiteral("an answer later than twice the time-out crossed the next request")
            << 0;
        // A software slave on a virtual null-modem, whose first read got no
        // answer: the read after it is answered at once, as a second answer to
        // the first could be. Asked once more and answered at once again, it
        // shows the line has no wire timing, and is taken.
        QTest::newRow("no wire timing, learnt after a first read got no answer") << [] {
            LineHistory h = with(line(19200, 100), {read(4), read(4), read(4)},
                                 {turn(Act::silent, 0), turn(Act::answer, 0), turn(Act::answer, 0),
                                  turn(Act::answer, 0)});
            h.line.untimed = true;
            return h;
        }() << QStringList{no_answer, ok, ok} << none << 0;
    }

    void misleading_lines() {
        QFETCH(LineHistory, history);
        QFETCH(QStringList, outcomes);
        QFETCH(QString, limit);
        QFETCH(int, within_ms);
        check(history, outcomes, limit, within_ms);
    }

    void histories() {
        QFETCH(LineHistory, history);
        QFETCH(QStringList, outcomes);
        QFETCH(QString, limit);
        check(history, outcomes, limit, 0);
    }

    // Whatever a slave at any address sends, a whole answer with a good CRC
    // is its answer, and a frame of another count is refused: its last bytes
    // are no answer of their own, however they read. Played on a virtual
    // line, each slave answering once, 2 ms after the request, as it is
    // told; `glued` bytes of noise come just before its answer.
    void whole_frames_of_any_slave_data() {
        QTest::addColumn<int>("slave");
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("asked");
        QTest::addColumn<QVector<int>>("registers");
        QTest::addColumn<QVector<int>>("glued");
        QTest::addColumn<QString>("outcome");
        const QString ok = QStringLiteral("success");
        // The feature: noise glued before a whole answer is set apart.
        QTest::newRow("noise glued before slave 1's answer")
            << 1 << 100 << 2 << QVector<int>{0x1234, 0x5678} << QVector<int>{0x55} << ok;
        // The last five bytes of these answers of two registers are an
        // exception with a good CRC: the CRC of the four bytes before them
        // (slave, 3, 4, first register's high byte) leaves the register as
        // it began.
        QTest::newRow("slave 58, two registers, 043AH and 8302H")
            << 58 << 100 << 2 << QVector<int>{0x043A, 0x8302} << QVector<int>{} << ok;
        QTest::newRow("slave 57, two registers, F439H and 8301H")
            << 57 << 100 << 2 << QVector<int>{0xF439, 0x8301} << QVector<int>{} << ok;
        // Eleven registers to a read of nine, whose last 23 bytes read as
        // an answer of nine: shown, the table would be the slave's registers
        // from the second on, which is no answer to this read at all.
        QTest::newRow("slave 3, eleven registers to a read of nine")
            << 3 << 100 << 9 << QVector<int>{0x5403, 0x0312, 0x1111, 0x2222, 0x3333, 0x4444,
                                             0x5555, 0x6666, 0x7777, 0x8888, 0x9999}
            << QVector<int>{} << QStringLiteral("malformed_answer");
        // The answer (04 03 02 B0 00 01 84) spells the first seven bytes of
        // its request (04 03 02 B0 00 01 84 00), as the request's own copy
        // would begin, behind a glitch: whole by its CRC, it is the answer.
        QTest::newRow("slave 4, register 02B0H holding B000H, a glitch before it")
            << 4 << 0x02B0 << 1 << QVector<int>{0xB000} << QVector<int>{0x55} << ok;
    }

    void whole_frames_of_any_slave() {
        QFETCH(int, slave);
        QFETCH(int, address);
        QFETCH(int, asked);
        QFETCH(QVector<int>, registers);
        QFETCH(QVector<int>, glued);
        QFETCH(QString, outcome);
        VirtualLine::Conditions conditions;
        conditions.serial = SerialSettings{QStringLiteral("COM1"), 19200, 8, 'N', 1};
        VirtualLine line(conditions);
        line.slave = [&](const VirtualLine::Request& request, VirtualLine& l) {
            if (request.bytes[0] != slave)
                return;
            VirtualLine::Bytes frame{std::uint8_t(slave), 3, std::uint8_t(2 * registers.size())};
            for (const int r : registers) {
                frame.push_back(std::uint8_t(r >> 8));
                frame.push_back(std::uint8_t(r & 0xFF));
            }
            VirtualLine::Transmission t;
            t.start = request.received + ms(2);
            t.answers = request.send;
            t.bytes = frames::with_crc(frame);
            if (!glued.isEmpty()) {
                VirtualLine::Bytes noise(glued.begin(), glued.end());
                l.noise(t.start - line.character_time() * glued.size(), noise);
            }
            l.transmit(t);
        };
        LineState state = serial_port_state(line);
        const Exchange::Policy policy = timed_out_after(300);
        const std::uint8_t request[6] = {
            std::uint8_t(slave),          3, std::uint8_t(address >> 8),
            std::uint8_t(address & 0xFF), 0, std::uint8_t(asked)};
        QString what = QStringLiteral("success");
        std::vector<quint16> values;
        try {
            Exchange exchange(line, state, conditions.serial, QStringLiteral("/dev/virtual"));
            values = exchange.run(request, policy);
        } catch (const ModbusError& error) {
            what = QString::fromLatin1(kind_name(error.kind()));
        }
        QCOMPARE(what, outcome);
        if (outcome == QStringLiteral("success"))
            QCOMPARE(std::vector<int>(values.begin(), values.end()),
                     std::vector<int>(registers.begin(), registers.end()));
    }

    // An RS-485 adapter that echoes, 9600 baud, handing bytes over 10 ms
    // late. Two reads are answered 2 ms after the request; of each read's
    // echo only the bytes from `echo_from` on reach the master, glued before
    // the answer. Then a write that no slave takes: its whole echo comes
    // back, and nothing else. Bytes of the read's own request before its
    // answer are no proof that the line has no echo, and the write's lone
    // copy must not be reported as its reply.
    void echo_remnants_teach_nothing_data() {
        QTest::addColumn<int>("echo_from");
        QTest::newRow("each read's echo whole") << 0;
        QTest::newRow("each read's echo without its first five bytes") << 5;
        QTest::newRow("each read's echo without its first seven bytes") << 7;
    }

    void echo_remnants_teach_nothing() {
        QFETCH(int, echo_from);
        VirtualLine::Conditions conditions;
        conditions.serial = SerialSettings{QStringLiteral("COM1"), 9600, 8, 'N', 1};
        conditions.receive_delay = ms(10);
        VirtualLine line(conditions);
        line.sending = [&](int) {
            const VirtualLine::Sent& sent = line.sent().back();
            const bool read = sent.bytes[1] == 3;
            const std::size_t from = read ? std::size_t(echo_from) : 0;
            line.noise(
                sent.at + std::int64_t(from) * line.character_time(),
                VirtualLine::Bytes(sent.bytes.begin() + std::ptrdiff_t(from), sent.bytes.end()));
        };
        line.slave = [&](const VirtualLine::Request& request, VirtualLine& l) {
            if (request.bytes[1] != 3)
                return;
            VirtualLine::Transmission t;
            t.start = request.received + ms(2);
            t.answers = request.send;
            // Nothing was ever written: register n holds 0100H + n.
            VirtualLine::Bytes frame{1, 3, std::uint8_t(2 * request.bytes[5])};
            for (int i = 0; i < request.bytes[5]; ++i)
                frame.insert(frame.end(), {1, std::uint8_t(request.bytes[3] + i)});
            t.bytes = frames::with_crc(frame);
            l.transmit(t);
        };
        LineState state = serial_port_state(line);
        const Exchange::Policy policy = timed_out_after(300);
        const std::uint8_t read[6] = {1, 3, 0, 100, 0, 2};
        const std::uint8_t write[6] = {1, 6, 0, 7, 0x10, 0x01};
        QStringList outcomes;
        for (const auto* request : {&read, &read, &write}) {
            try {
                Exchange exchange(line, state, conditions.serial, QStringLiteral("/dev/virtual"));
                if (request == &write)
                    exchange.write(*request, policy);
                else
                    exchange.run(*request, policy);
                outcomes << QStringLiteral("success");
            } catch (const ModbusError& error) {
                outcomes << QString::fromLatin1(kind_name(error.kind()));
            }
        }
        QCOMPARE(outcomes.mid(0, 2),
                 (QStringList{QStringLiteral("success"), QStringLiteral("success")}));
        QVERIFY2(outcomes[2] != QStringLiteral("success"),
                 "a write nobody took was reported written");
    }

    // An echoing adapter at 19200 baud hands each request's echo over in two
    // pieces, its last byte 10 ms after the rest, as a loaded machine's
    // pseudo-terminal or a USB adapter's packets do; `glitch` bytes of noise
    // come glued before the echo. A read's answer may be as long as the
    // echo's first piece (one register: seven bytes; two behind a glitch of
    // two: nine), which is still no answer.
    void an_echo_handed_over_in_two_pieces_data() {
        QTest::addColumn<bool>("slave_answers");
        QTest::addColumn<bool>("write");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("glitch");
        QTest::addColumn<QString>("outcome");
        const QString ok = QStringLiteral("success");
        QTest::newRow("a read of one register, answered 20 ms after it")
            << true << false << 1 << 0 << ok;
        QTest::newRow("a read of one register, a glitch before the echo")
            << true << false << 1 << 1 << ok;
        QTest::newRow("a read of two registers, two glitch bytes before the echo")
            << true << false << 2 << 2 << ok;
        // The write's lone copy is read back to tell: its read's echo alone
        // comes back, and the write fails saying nobody answered.
        QTest::newRow("a write to nobody, read back")
            << false << true << 1 << 0 << QStringLiteral("no_slave");
    }

    void an_echo_handed_over_in_two_pieces() {
        QFETCH(bool, slave_answers);
        QFETCH(bool, write);
        QFETCH(int, count);
        QFETCH(int, glitch);
        QFETCH(QString, outcome);
        VirtualLine::Conditions conditions;
        conditions.serial = SerialSettings{QStringLiteral("COM1"), 19200, 8, 'N', 1};
        VirtualLine line(conditions);
        line.sending = [&](int) {
            const VirtualLine::Sent& sent = line.sent().back();
            VirtualLine::Bytes bytes(std::size_t(glitch), 0x00);
            bytes.insert(bytes.end(), sent.bytes.begin(), sent.bytes.end());
            const auto first_piece = std::int64_t(bytes.size() - 1);
            line.noise(sent.at, VirtualLine::Bytes(bytes.begin(), bytes.end() - 1));
            line.noise(sent.at + first_piece * line.character_time() + ms(10), {bytes.back()});
        };
        line.slave = [&](const VirtualLine::Request& request, VirtualLine& l) {
            if (!slave_answers)
                return;
            VirtualLine::Transmission t;
            t.start = request.received + ms(20);
            t.answers = request.send;
            t.bytes = frames::answer_to(request.bytes);
            l.transmit(t);
        };
        LineState state = serial_port_state(line);
        const Exchange::Policy policy = timed_out_after(300);
        const std::uint8_t request[6] = {1, std::uint8_t(write ? 6 : 3),     0, 0x10,
                                         0, std::uint8_t(write ? 55 : count)};
        QString what = QStringLiteral("success");
        std::vector<quint16> values;
        try {
            Exchange exchange(line, state, conditions.serial, QStringLiteral("/dev/virtual"));
            if (write)
                exchange.write(request, policy);
            else
                values = exchange.run(request, policy);
        } catch (const ModbusError& error) {
            what = QString::fromLatin1(kind_name(error.kind()));
        }
        QCOMPARE(what, outcome);
        const std::vector<quint16> registers{0x10, 0x11};
        if (slave_answers && !write)
            QCOMPARE(values, std::vector<quint16>(registers.begin(), registers.begin() + count));
    }

    // Many RS-485 adapters hand the master its own request back before the
    // answer. A write's echo is byte for byte the reply it asks for, so on
    // such a line a write to a slave that is not there must still fail, and
    // every read and write to one that is must be answered, by a slave that
    // answers at once or takes its time (its reply then comes apart from
    // the echo, and is the reply). Played on a virtual line at every speed,
    // with and without an adapter that hands bytes over every 16 ms, on a
    // serial port and on a port that may have no wire timing (a
    // pseudo-terminal); `read_first` reads before the first write, which
    // shows the link whether the line echoes.
    void an_echoing_line_confirms_no_write_on_its_echo_data() {
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("latency_ms");
        QTest::addColumn<bool>("echo");
        QTest::addColumn<bool>("read_first");
        QTest::addColumn<int>("turnaround_ms");
        for (const int baud : {1200, 2400, 9600, 19200, 115200})
            for (const int latency : {0, 16})
                for (const bool echo : {true, false})
                    for (const bool read_first : {false, true})
                        for (const int turnaround : {0, 5, 60})
                            QTest::newRow(qPrintable(
                                QStringLiteral("%1 baud, %2 ms adapter, %3, %4, answers in %5 ms")
                                    .arg(baud)
                                    .arg(latency)
                                    .arg(echo ? QStringLiteral("echo") : QStringLiteral("no echo"))
                                    .arg(read_first ? QStringLiteral("read first")
                                                    : QStringLiteral("write first"))
                                    .arg(turnaround)))
                                << baud << latency << echo << read_first << turnaround;
    }

    void an_echoing_line_confirms_no_write_on_its_echo() {
        QFETCH(int, baud);
        QFETCH(int, latency_ms);
        QFETCH(bool, echo);
        QFETCH(bool, read_first);
        QFETCH(int, turnaround_ms);
        for (const bool serial_port : {true, false}) {
            VirtualLine::Conditions conditions;
            conditions.serial = SerialSettings{QStringLiteral("COM1"), baud, 8, 'N', 2};
            conditions.echo = echo;
            conditions.adapter_latency = ms(latency_ms);
            VirtualLine line(conditions);
            enum class Slave { answers, silent, refuses } slave = Slave::answers;
            std::map<int, int> written;
            line.slave = [&](const VirtualLine::Request& request, VirtualLine& l) {
                if (slave == Slave::silent)
                    return;
                VirtualLine::Transmission t;
                t.start = request.received + ms(turnaround_ms);
                t.answers = request.send;
                const int address = (request.bytes[2] << 8) | request.bytes[3];
                if (slave == Slave::refuses) {
                    t.bytes = frames::with_crc({1, std::uint8_t(request.bytes[1] | 0x80), 2});
                } else if (request.bytes[1] == 6) {
                    written[address] = (request.bytes[4] << 8) | request.bytes[5];
                    t.bytes = frames::answer_to(request.bytes);
                } else {
                    VirtualLine::Bytes frame{1, 3, std::uint8_t(2 * request.bytes[5])};
                    for (int i = 0; i < request.bytes[5]; ++i) {
                        const auto kept = written.find(address + i);
                        const int value = kept == written.end() ? address + i : kept->second;
                        frame.insert(frame.end(), {std::uint8_t(value >> 8), std::uint8_t(value)});
                    }
                    t.bytes = frames::with_crc(frame);
                }
                l.transmit(t);
            };
            LineState state = serial_port_state(line);
            state.may_lack_wire_timing = !serial_port;
            // As the window's reads and writes are asked: once more after
            // a time-out.
            Exchange::Policy policy = timed_out_after(1000);
            policy.retries = 1;
            QString said;
            const auto outcome = [&](const std::uint8_t(&request)[6],
                                     std::vector<quint16>* values = nullptr) {
                try {
                    Exchange exchange(line, state, conditions.serial,
                                      QStringLiteral("/dev/virtual"));
                    if (request[1] == 6)
                        exchange.write(request, policy);
                    else if (values)
                        *values = exchange.run(request, policy);
                    else
                        exchange.run(request, policy);
                    return QStringLiteral("success");
                } catch (const ModbusError& error) {
                    said = error.description();
                    return QString::fromLatin1(kind_name(error.kind()));
                }
            };
            const QString where =
                serial_port ? QStringLiteral("serial port: ") : QStringLiteral("pseudo-terminal: ");
            const std::uint8_t read_block[6] = {1, 3, 0, 0x20, 0, 125};
            const std::uint8_t read_three[6] = {1, 3, 0, 0x10, 0, 3};
            const std::uint8_t write_55[6] = {1, 6, 0, 0x10, 0, 55};
            const std::uint8_t write_56[6] = {1, 6, 0, 0x11, 0, 56};
            const std::uint8_t write_57[6] = {1, 6, 0, 0x11, 0, 57};
            const QString ok = QStringLiteral("success");
            QStringList got;
            std::vector<quint16> first, three, block;
            if (read_first)
                got << outcome(read_block, &first);
            // The slave hears the write and keeps silent, as a slave that is
            // not there would. On an echoing line the write's copy comes back
            // alone and is read back, unless a read has shown the echo and
            // the copy came back so soon that only the echo could have.
            slave = Slave::silent;
            const QString unanswered = outcome(write_55);
            const QString unanswered_said = said;
            slave = Slave::answers;
            got << outcome(write_55) << outcome(read_three, &three) << outcome(read_block, &block);
            slave = Slave::refuses;
            got << outcome(write_56) << outcome(read_three);
            slave = Slave::answers;
            got << outcome(write_57);
            const QStringList wanted =
                (read_first ? QStringList{ok} : QStringList()) +
                QStringList{ok, ok, ok, QStringLiteral("exception"), QStringLiteral("exception"),
                            ok};
            QVERIFY2(got == wanted, qPrintable(where + got.join(QLatin1Char(' '))));
            const QStringList failed_as =
                !echo        ? QStringList{QStringLiteral("no_answer")}
                : read_first ? QStringList{QStringLiteral("no_slave"), QStringLiteral("no_answer")}
                             : QStringList{QStringLiteral("no_slave")};
            QVERIFY2(failed_as.contains(unanswered), qPrintable(where + unanswered));
            QVERIFY2(unanswered_said.contains(QLatin1String("echo")) == echo,
                     qPrintable(where + unanswered_said));
            if (read_first)
                QCOMPARE(first.back(), quint16(0x20 + 124));
            QCOMPARE(three, (std::vector<quint16>{55, 0x11, 0x12}));
            QCOMPARE(block.back(), quint16(0x20 + 124));
            QCOMPARE(written[0x11], 57);
        }
    }

private:
    // Plays the history, told step by step when it breaks an invariant, and
    // checks each step's outcome, the limit it meets (or that it meets
    // none) and, where one is given, how long it took on the line's clock.
    static void check(const LineHistory& history, const QStringList& outcomes, const QString& limit,
                      int within_ms) {
        const HistoryVerdict verdict = play(history, qEnvironmentVariableIsSet("LINE_TRACE"));
        if (!verdict.violation.isEmpty()) {
            play(history, true);
            QFAIL(qPrintable(verdict.violation));
        }
        QCOMPARE(verdict.outcomes, outcomes);
        if (within_ms > 0)
            QVERIFY2(verdict.elapsed < std::chrono::milliseconds(within_ms),
                     qPrintable(QStringLiteral("took %1 ms on the line's clock")
                                    .arg(verdict.elapsed.count() / 1000000)));
        if (!limit.isEmpty())
            QVERIFY2(verdict.limits.count(limit), qPrintable(limit));
        else
            QVERIFY2(
                verdict.limits.empty(),
                qPrintable(verdict.limits.empty() ? QString() : verdict.limits.begin()->first));
    }
};

QTEST_GUILESS_MAIN(TestLineJudge)
#include "test_line_judge.moc"
