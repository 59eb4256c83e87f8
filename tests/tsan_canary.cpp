// Built for the ThreadSanitizer run only, and passes only if the sanitizer
// reports the race below. The race has the shape of a fault the project could
// have: a QThread worker and a slot that Qt calls on the main thread for the
// worker's queued signal both write one variable. So a sanitizer option or a
// suppression that would blind the run to races in the project's own code
// reached through Qt (a queued slot, a QThread) fails here instead of letting
// the run pass quietly.

#include <QCoreApplication>
#include <QThread>

namespace {

int written_by_both = 0;

class Worker : public QThread {
    Q_OBJECT

signals:
    void ping();

protected:
    void run() override {
        emit ping();
        // After the hand-over of the signal, so nothing orders this write
        // against the slot's, whichever of the two runs first.
        written_by_both = 1;
    }
};

class Receiver : public QObject {
    Q_OBJECT

public:
    bool pinged = false;

public slots:
    void on_ping() {
        written_by_both = 2;
        pinged = true;
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Worker worker;
    Receiver receiver;
    QObject::connect(&worker, &Worker::ping, &receiver, &Receiver::on_ping);
    worker.start();
    while (!receiver.pinged)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    worker.wait();
    return 0;
}

#include "tsan_canary.moc"
