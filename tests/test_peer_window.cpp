// The window against a slave this project did not write: pymodbus's serial
// server on a virtual null-modem, linked as COM1, the way an operator tries
// the program without hardware. It answers within a millisecond, writes
// included, as no device on a wire could.

#include "null_modem.h"
#include "pymodbus_slave.h"
#include "sim_fixture.h"
#include "window_probe.h"

#include "port_names.h"
#include "write_worker.h"

#include <QDir>
#include <QLineEdit>
#include <QPushButton>

#include <unistd.h>

class TestPeerWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<SimFixture> fixture;
    std::unique_ptr<NullModem> modem;
    std::unique_ptr<PymodbusSlave> slave;

    static void set_read(ModbusClientWindow& w, const QString& address, const QString& count) {
        child<QLineEdit>(w, "reg_input")->setText(address);
        child<QLineEdit>(w, "count_input")->setText(count);
    }
    static void write_through(ModbusClientWindow& w, const QString& value, const QString& address) {
        child<QLineEdit>(w, "write_input")->setText(value);
        child<QLineEdit>(w, "write_reg_input")->setText(address);
        QTest::mouseClick(child<QPushButton>(w, "write_button"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w.findChildren<WriteThread*>().size(), 0, 20000);
    }

private slots:
    void init() {
        fixture = std::make_unique<SimFixture>();
        modem = std::make_unique<NullModem>();
        slave = std::make_unique<PymodbusSlave>();
        QString error;
        QVERIFY2(modem->start(&error), qPrintable(error));
        QVERIFY2(slave->start(modem->first_end(), 19200, &error), qPrintable(error));
        const QString directory = port_link_directory();
        QVERIFY(QDir().mkpath(directory));
        QFile::setPermissions(directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(
            ::symlink(
                QFile::encodeName(modem->second_end()).constData(),
                QFile::encodeName(QDir(directory).filePath(QStringLiteral("COM1"))).constData()),
            0);
    }
    void cleanup() {
        slave.reset();
        modem.reset();
        fixture.reset();
    }

    // Reads, a write and its read back, and a read the slave refuses, with
    // the window's defaults: every message as against any slave.
    void reads_and_writes_show_the_slaves_own_answers() {
        ModbusClientWindow w;
        connect_window(w);
        set_read(w, QStringLiteral("10"), QStringLiteral("12"));
        read_once(w);
        QCOMPARE(messages_after_clear(w),
                 QStringList({"Read request: 01 03 00 10 00 0c 44 0a", "Read successful",
                              "0010H:    16      001AH:    26", "0011H:    17      001BH:    27",
                              "0012H:    18", "0013H:    19", "0014H:    20", "0015H:    21",
                              "0016H:    22", "0017H:    23", "0018H:    24", "0019H:    25"}));

        // A second read, as polling would: two reads answered without an echo
        // show a line that has none, and the write's reply is then taken as
        // it comes, not read back.
        read_once(w);
        w.clear_results();
        write_through(w, QStringLiteral("4321"), QStringLiteral("2A"));
        QCOMPARE(messages_after_clear(w),
                 QStringList({"Writing to address=42, value=4321, slave_id=1",
                              "Raw request: 01 06 00 2a 10 e1 65 8a", "Sending write request",
                              "Write request completed", "Wrote 4321 to register 002AH"}));
        QCOMPARE(status(w), QStringLiteral("Write successful"));

        w.clear_results();
        set_read(w, QStringLiteral("29"), QStringLiteral("3"));
        read_once(w);
        QCOMPARE(messages_after_clear(w).mid(1),
                 QStringList({"Read successful", "0029H:    41", "002AH:  4321", "002BH:    43"}));

        w.clear_results();
        set_read(w, QString::number(PymodbusSlave::registers - 1, 16), QStringLiteral("2"));
        read_once(w);
        QCOMPARE(messages_after_clear(w).mid(1),
                 QStringList({"Read error: slave 1 answered with exception 2 (illegal data "
                              "address)"}));
        QCOMPARE(status(w), QStringLiteral("Read error"));
    }

    // Polling a slave that answers at once, with writes among the polls:
    // every poll shows its table, every write is confirmed, nothing fails.
    void polling_with_writes_among_the_polls_never_fails() {
        ModbusClientWindow w;
        connect_window(w);
        set_read(w, QStringLiteral("0"), QStringLiteral("125"));
        child<QLineEdit>(w, "interval_input")->setText(QStringLiteral("20"));
        QTest::mouseClick(child<QPushButton>(w, "start_button"), Qt::LeftButton);
        // The first poll's answer, back sooner than any wire could carry it,
        // shows the link that this line has no wire timing before any write:
        // a write's reply alone, when the slave is slow to answer, can come
        // back as soon as an echo would.
        QTRY_VERIFY_WITH_TIMEOUT(
            messages_after_clear(w).contains(QStringLiteral("Read successful")), 20000);
        for (int i = 0; i < 5; ++i)
            write_through(w, QString::number(100 + i), QStringLiteral("50"));
        QTRY_VERIFY_WITH_TIMEOUT(
            messages_after_clear(w).count(QStringLiteral("Read successful")) >= 20, 30000);
        QTest::mouseClick(child<QPushButton>(w, "start_button"), Qt::LeftButton);
        wait_for_reads(w);
        QStringList messages = messages_after_clear(w);
        // The poll in flight at Stop, if any, is told as stopped.
        messages = messages.filter(QRegularExpression(QStringLiteral("^(?!Read stopped before)")));
        QCOMPARE(messages.count(QStringLiteral("Write request completed")), 5);
        for (const QString& message : messages)
            QVERIFY2(!message.contains(QLatin1String("error"), Qt::CaseInsensitive),
                     qPrintable(message));
        QVERIFY(messages.filter(QStringLiteral("0050H:   104")).size() > 0);
    }
};

QTEST_MAIN(TestPeerWindow)
#include "test_peer_window.moc"
