#include "connection_controller.h"

#include "read_worker.h"
#include "timeouts.h"
#include "write_worker.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

ConnectionController::ConnectionController(QObject* parent) : QObject(parent) {
    timer = new QTimer(this);
    timer->setObjectName(QStringLiteral("timer"));
    connect(timer, &QTimer::timeout, this, [this] {
        if (!reading())
            emit poll_due();
    });
}

ConnectionController::~ConnectionController() {
    timer->stop();
    // Closing ends the exchange in flight and fails those queued, so each
    // worker ends promptly; none may outlive the controller it reports to.
    if (client)
        client->close();
    for (ReadThread* worker : reads)
        worker->wait();
    for (WriteThread* worker : running_writes())
        worker->wait();
}

void ConnectionController::open_link(const SerialSettings& settings) {
    client.reset();
    client = std::make_shared<ModbusLink>(settings, response_timeout_ms);
    client->open();
    if (closed_link)
        client->take_over_line_from(*closed_link);
    closed_link.reset();
}

void ConnectionController::deliver_reports() {
    // Only events already posted to this object: the workers' reports that
    // were emitted before the operator clicked. No other event is handled.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

bool ConnectionController::close_link() {
    stop_polling();
    if (!client)
        return false;
    deliver_reports();
    // Workers still running keep their reference; closing makes their
    // exchanges fail rather than reach a port the operator let go of.
    client->close();
    closed_link = std::move(client);
    client.reset();
    return true;
}

void ConnectionController::read(int start, int count, int slave) {
    auto* worker = new ReadThread(client, start, count, slave, this);
    reads.append(worker);
    const std::shared_ptr<ModbusLink> link = client;
    // Whether the read's request has been told: one refused or stopped
    // before its turn is told with its failure.
    auto told = std::make_shared<bool>(false);
    const auto tell = [this, told, slave, start, count] {
        if (*told)
            return;
        *told = true;
        emit read_started(slave, start, count);
    };
    connect(worker, &ReadThread::turn_signal, this, tell);
    connect(worker, &ReadThread::held_signal, this, &ConnectionController::read_held);
    connect(worker, &ReadThread::values_signal, this, [this, start, link, worker] {
        emit read_succeeded(start, worker->take_values(), link != client);
    });
    connect(worker, &ReadThread::error_signal, this,
            [this, link, tell](const QString& description, bool stopped) {
                tell();
                if (stopped)
                    emit read_stopped(description);
                else
                    emit read_failed(description, link != client);
            });
    connect(worker, &QThread::finished, this, [this, worker] { release(worker); });
    worker->start();
    if (!worker->isRunning() && !worker->isFinished()) {
        release(worker);
        tell();
        emit read_failed(QStringLiteral("the system could not start a thread for the read; "
                                        "nothing was sent"),
                         false);
    }
}

void ConnectionController::release(ReadThread* worker) {
    if (!reads.removeOne(worker))
        return;
    // Its finished signal comes from the thread as it ends, so the wait is
    // over at once. Deleted now rather than later: a deferred delete asked
    // for while reports are delivered ahead of Disconnect would wait for an
    // event loop to come round, and the read would look unfinished till then.
    worker->wait();
    delete worker;
}

void ConnectionController::start_polling(int interval_ms) {
    timer->start(interval_ms);
}

bool ConnectionController::polling() const {
    return timer->isActive();
}

bool ConnectionController::stop_polling() {
    if (!timer->isActive())
        return false;
    deliver_reports();
    timer->stop();
    if (client)
        client->interrupt_reads();
    return true;
}

bool ConnectionController::write(int address, const IntegerText& value, int slave) {
    // The worker is the controller's child until it has ended and its last
    // reports have arrived; the controller's children are thus the running
    // writes.
    auto* worker = new WriteThread(client, address, value, slave, this);
    const std::shared_ptr<ModbusLink> link = client;
    connect(worker, &WriteThread::log_signal, this, &ConnectionController::write_log);
    connect(worker, &WriteThread::status_signal, this,
            [this, link, address, value = value.to_string()](const QString& status,
                                                             const QString& cause) {
                emit write_status(status, cause, address, value, link != client);
            });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
    // A thread the system refuses to start never finishes either; its worker
    // would hold its place in the link's queue, and every exchange behind it,
    // for good.
    if (!worker->isRunning() && !worker->isFinished()) {
        delete worker;
        return false;
    }
    return true;
}

QList<WriteThread*> ConnectionController::running_writes() const {
    return findChildren<WriteThread*>(QString(), Qt::FindDirectChildrenOnly);
}
