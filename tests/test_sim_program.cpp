// The simulated slave as the start script uses it: started in the
// background, it returns once its COM link is ready, serves, and removes the
// link when told to stop.

#include "modbus_link.h"
#include "port_names.h"
#include "sim_fixture.h"

#include <QDateTime>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

namespace {

// The program serving a COM name in the background. Stopped when the test
// ends, whatever fails, and waited for until its link and lock are gone, so
// that the test's runtime directory goes after them.
class Serving {
public:
    explicit Serving(
        const QString& port, const QStringList& options = {},
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
        : link_(QDir(port_link_directory()).filePath(port)) {
        QProcess starter;
        starter.setProcessEnvironment(environment);
        starter.start(QStringLiteral(SIM_PROGRAM),
                      QStringList{"--background", "--port", port} + options);
        if (starter.waitForFinished(10000) && starter.exitCode() == 0)
            pid_ = starter.readAllStandardOutput().trimmed().toLongLong();
    }
    ~Serving() { stop(); }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

    bool serves() const { return pid_ > 0; }
    // Tells it to stop: true once it has removed its link and lock.
    bool stop() {
        const bool told = pid_ > 0 && ::kill(pid_t(pid_), SIGTERM) == 0;
        pid_ = 0;
        return told && QTest::qWaitFor(
                           [this] {
                               return !QFileInfo(link_).isSymLink() &&
                                      !QFileInfo::exists(port_link_lock(link_));
                           },
                           10000);
    }
    // Ends it at once, as kill -9 does: it has no chance to clean up.
    bool kill() {
        const bool killed = pid_ > 0 && ::kill(pid_t(pid_), SIGKILL) == 0;
        pid_ = 0;
        return killed;
    }

private:
    QString link_;
    qint64 pid_ = 0;
};

// Throws ModbusError when the read fails: a test runs it through LINK_OK.
std::vector<quint16> read_through(const QString& port, int address = 7, int count = 2) {
    SerialSettings settings;
    settings.port = port;
    ModbusLink client(settings, 2000);
    client.open();
    return client.read_holding_registers(address, count, 1);
}

} // namespace

class TestSimProgram : public QObject {
    Q_OBJECT

private:
    // A private runtime directory for the program's COM link; no slave of the
    // fixture's own.
    std::unique_ptr<SimFixture> fixture;

private slots:
    void init() { fixture = std::make_unique<SimFixture>(); }
    void cleanup() { fixture.reset(); }

    void background_slave_serves_and_cleans_up() {
        Serving slave(QStringLiteral("COM9"), {"--static"});
        QVERIFY(slave.serves());
        const QString link =
            fixture->runtime_dir.filePath(QStringLiteral("modbus-rtu-client/COM9"));
        QVERIFY(QFileInfo(link).isSymLink());
        std::vector<quint16> values;
        LINK_OK(values = read_through(QStringLiteral("COM9")));
        QCOMPARE(values, std::vector<quint16>({7, 8}));

        QVERIFY(slave.stop());
        QVERIFY(QDir(QFileInfo(link).path()).isEmpty());
    }

    // Killed, the slave cannot remove its link, which still leads to its
    // pseudo-terminal: a number the system hands to the next one opened.
    // The name must then lead nowhere, whichever slave gets that number, and
    // be free for the next slave to serve.
    void a_killed_slave_leaves_its_name_free() {
        const QString link =
            fixture->runtime_dir.filePath(QStringLiteral("modbus-rtu-client/COM4"));
        Serving killed(QStringLiteral("COM4"), {"--static"});
        QVERIFY(killed.serves());
        QCOMPARE(device_for_port(QStringLiteral("COM4")), link);
        QVERIFY(killed.kill());
        QTRY_COMPARE_WITH_TIMEOUT(device_for_port(QStringLiteral("COM4")),
                                  QStringLiteral("/dev/ttyS3"), 10000);
        QVERIFY(QFileInfo(link).isSymLink());
        fixture->start_slave(QStringLiteral("COM5"), 2);
        QCOMPARE(device_for_port(QStringLiteral("COM4")), QStringLiteral("/dev/ttyS3"));

        Serving again(QStringLiteral("COM4"), {"--static"});
        QVERIFY(again.serves());
        std::vector<quint16> values;
        LINK_OK(values = read_through(QStringLiteral("COM4")));
        QCOMPARE(values, std::vector<quint16>({7, 8}));
        // While it serves, the name is its own.
        QProcess second;
        second.start(QStringLiteral(SIM_PROGRAM), {"--port", "COM4"});
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 1);
        QVERIFY2(second.readAllStandardError().contains("COM4 is in use"),
                 "the refusal says the name is taken");
        LINK_OK(values = read_through(QStringLiteral("COM4")));
        QCOMPARE(values, std::vector<quint16>({7, 8}));
    }

    // A command line it cannot serve ends the program before it makes a
    // link, and says which option and value were wrong.
    void refuses_what_it_cannot_serve_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("complaint");
        QTest::newRow("slave 0") << QStringList{"--slave", "0"} << "--slave 0: must be 1 to 247";
        QTest::newRow("slave 248")
            << QStringList{"--slave", "248"} << "--slave 248: must be 1 to 247";
        QTest::newRow("slave not a number")
            << QStringList{"--slave", "one"} << "--slave one: must be 1 to 247";
        QTest::newRow("baud 0") << QStringList{"--baud", "0"} << "--baud 0: must be 50 to 4000000";
        QTest::newRow("negative latency")
            << QStringList{"--latency-ms", "-1"} << "--latency-ms -1: must be 0 to 1000";
        QTest::newRow("parity") << QStringList{"--parity", "X"} << "--parity X: must be N, E or O";
        QTest::newRow("a missing value") << QStringList{"--baud"} << "--baud: needs a value";
        QTest::newRow("unknown option") << QStringList{"--fast"} << "--fast: unknown option";
        // The window offers COM1 to COM32, spelt so: a link under any other
        // name would serve nobody.
        for (const char* port : {"COM33", "COM99", "COM0", "COM01", "com1", "../COM1"})
            QTest::newRow(port)
                << QStringList{"--port", port}
                << QStringLiteral("--port %1: must be COM1 to COM32").arg(QLatin1String(port));
    }
    void refuses_what_it_cannot_serve() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, complaint);
        QProcess sim;
        sim.start(QStringLiteral(SIM_PROGRAM), QStringList{"--background"} + arguments);
        QVERIFY(sim.waitForFinished(10000));
        QCOMPARE(sim.exitCode(), 2);
        QCOMPARE(sim.readAllStandardOutput(), QByteArray());
        const QString error = QString::fromLocal8Bit(sim.readAllStandardError());
        QVERIFY2(error.startsWith("modbus-sim-slave: " + complaint + "\nusage: "),
                 qPrintable(error));
        QVERIFY(QDir(fixture->runtime_dir.filePath(QStringLiteral("modbus-rtu-client"))).isEmpty());
    }

    void help_shows_the_usage_and_serves_nothing() {
        QProcess sim;
        sim.start(QStringLiteral(SIM_PROGRAM), {"--port", "COM3", "--help"});
        QVERIFY(sim.waitForFinished(10000));
        QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
        QCOMPARE(sim.exitCode(), 0);
        QVERIFY(sim.readAllStandardOutput().startsWith("usage: modbus-sim-slave [--port COMn]"));
        QCOMPARE(sim.readAllStandardError(), QByteArray());
        QVERIFY(QDir(fixture->runtime_dir.filePath(QStringLiteral("modbus-rtu-client"))).isEmpty());
    }

    // Register 1 counts the seconds since the slave started, whatever the
    // time of day does meanwhile: an operator or a time server may set the
    // clock back while it serves.
    void seconds_since_start_go_on_when_the_clock_is_set_back() {
        const QString flag = fixture->runtime_dir.filePath(QStringLiteral("set back"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(CLOCK_SET_BACK));
        environment.insert(QStringLiteral("CLOCK_SET_BACK_AFTER"), flag);
        // AddressSanitizer's runtime, where the program is built with it,
        // would refuse to start after a library loaded ahead of it.
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS")) +
                               QStringLiteral(":verify_asan_link_order=0"));
        Serving slave(QStringLiteral("COM6"), {"--instant"}, environment);
        QVERIFY(slave.serves());
        std::vector<quint16> values;
        LINK_OK(values = read_through(QStringLiteral("COM6"), 0, 2));
        QVERIFY(values[1] < 60);

        QFile set_back(flag);
        QVERIFY(set_back.open(QIODevice::WriteOnly));
        // The clock is an hour back for a program run so.
        QProcess date;
        date.setProcessEnvironment(environment);
        date.start(QStringLiteral("date"), {"+%s"});
        QVERIFY(date.waitForFinished(10000));
        const qint64 behind = QDateTime::currentSecsSinceEpoch() -
                              date.readAllStandardOutput().trimmed().toLongLong();
        QVERIFY2(behind >= 3590 && behind <= 3610, qPrintable(QString::number(behind)));
        LINK_OK(values = read_through(QStringLiteral("COM6"), 0, 2));
        QVERIFY(values[1] < 60);
    }

    // A link the program would pass over serves nobody: the COM name would
    // open another device while the slave claimed to serve it.
    void refuses_a_runtime_directory_that_others_can_change() {
        const QByteArray runtime = QFile::encodeName(fixture->runtime_dir.path());
        QCOMPARE(::chmod(runtime.constData(), 0777), 0);
        QProcess sim;
        sim.start(QStringLiteral(SIM_PROGRAM), {QStringLiteral("--port"), QStringLiteral("COM4")});
        QVERIFY(sim.waitForFinished(10000));
        QCOMPARE(::chmod(runtime.constData(), 0700), 0);
        QCOMPARE(sim.exitCode(), 1);
        QVERIFY2(sim.readAllStandardError().contains("would open /dev/ttyS3 for COM4"),
                 "the refusal names the device the program would open");
        QVERIFY(QDir(fixture->runtime_dir.filePath(QStringLiteral("modbus-rtu-client"))).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSimProgram)
#include "test_sim_program.moc"
