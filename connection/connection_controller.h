#pragma once

#include "integer_text.h"
#include "modbus_link.h"
#include "serial_settings.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class QTimer;
class ReadThread;
class WriteThread;

// The connection to the serial line, and every exchange on it: the link, the
// poll timer, the read and write workers and the policy they run under. No
// exchange runs on the thread that owns it; each outcome comes back as a
// signal, in the order the exchanges reached the line. It holds no widget:
// what the operator is told is the window's.
//
// An outcome that a later action of the operator's overtook (a read that
// Stop ended, any exchange of a link that Disconnect closed) is told as
// overtaken: it belongs in the log, but the status line already tells what
// the operator did since.
class ConnectionController : public QObject {
    Q_OBJECT

public:
    explicit ConnectionController(QObject* parent = nullptr);
    // Closes the link and waits for every worker, which then end at once.
    ~ConnectionController() override;

    // A new link with these settings, which replaces any closed one, opened.
    // Throws ModbusError when it cannot be made or opened; a link made but
    // not opened stays, and its exchanges fail as not open.
    void open_link(const SerialSettings& settings);
    // Ends polling, closes the link for good and lets it go. Exchanges in
    // flight or queued end at once with the link's text. False when there
    // was no link.
    bool close_link();
    bool has_link() const { return client != nullptr; }

    // Reads on a worker of its own, queued behind the exchanges asked for
    // before it.
    void read(int start, int count, int slave);
    // True while a read has been asked for and not yet told.
    bool reading() const { return !reads.isEmpty(); }

    // A tick every `interval_ms`; a tick that falls due while a read is still
    // in flight is let go, so that polls never pile up behind a slow slave.
    void start_polling(int interval_ms);
    // Stops the ticks and every read asked for so far. False when it was not
    // polling.
    bool stop_polling();
    bool polling() const;

    // Writes on a worker of its own. False, with nothing queued, when the
    // system would not start a thread for it.
    bool write(int address, const IntegerText& value, int slave);

signals:
    // A poll tick with no read in flight: the owner asks for the read.
    void poll_due();
    // A read's request goes out now, or was refused or stopped before its
    // turn; its outcome comes next. Each read is told whole, in the order
    // the exchanges took the line.
    void read_started(int slave, int start, int count);
    // The read's request, told, is held back for at most so long for an
    // earlier request's answer that may still come.
    void read_held(int milliseconds);
    void read_succeeded(int start, const std::vector<quint16>& values, bool overtaken);
    void read_failed(const QString& description, bool overtaken);
    // A read that Stop ended before its answer came: the operator's doing,
    // not a failure of the slave's.
    void read_stopped(const QString& description);
    void write_log(const QString& message, bool essential);
    // A write's outcome, with its cause when it failed; what was written
    // where, as the operator asked for it.
    void write_status(const QString& status, const QString& cause, int address,
                      const QString& value, bool overtaken);

private:
    void release(ReadThread* worker);
    // The write workers not yet released: running, or ended with their last
    // reports still on the way.
    QList<WriteThread*> running_writes() const;
    // Tells what the workers reported before the operator's action, before
    // the action itself is told.
    void deliver_reports();

    // The names the window's code has always used.
    std::shared_ptr<ModbusLink> client;
    QTimer* timer = nullptr;
    QList<ReadThread*> reads;
    // The link Disconnect closed last: an answer to its last request may
    // still be on the line that the next link opens.
    std::shared_ptr<ModbusLink> closed_link;
};
