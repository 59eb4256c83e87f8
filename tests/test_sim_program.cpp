// The simulated slave as the start script uses it: started in the
// background, it returns once its COM link is ready, serves, and removes the
// link when told to stop.

#include "modbus_link.h"
#include "sim_fixture.h"

#include <QProcess>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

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
        QProcess starter;
        starter.start(QStringLiteral(SIM_PROGRAM),
                      {QStringLiteral("--background"), QStringLiteral("--port"),
                       QStringLiteral("COM9"), QStringLiteral("--static")});
        QVERIFY(starter.waitForFinished(10000));
        QCOMPARE(starter.exitCode(), 0);
        bool ok = false;
        const qint64 pid = starter.readAllStandardOutput().trimmed().toLongLong(&ok);
        QVERIFY(ok && pid > 0);
        // Never leave it running, whatever fails below.
        struct Stop {
            qint64 pid;
            ~Stop() {
                if (pid > 0)
                    ::kill(pid_t(pid), SIGTERM);
            }
        } stop{pid};

        const QString link =
            fixture->runtime_dir.filePath(QStringLiteral("modbus-rtu-client/COM9"));
        QVERIFY(QFileInfo(link).isSymLink());
        SerialSettings settings;
        settings.port = QStringLiteral("COM9");
        {
            ModbusLink client(settings, 2000);
            client.open();
            QCOMPARE(client.read_holding_registers(7, 2, 1), std::vector<quint16>({7, 8}));
        }

        QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
        stop.pid = 0;
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo(link).isSymLink(), 10000);
    }

    void refuses_what_it_cannot_serve_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("slave 0") << QStringList{"--slave", "0"};
        QTest::newRow("slave 248") << QStringList{"--slave", "248"};
        QTest::newRow("a path as port") << QStringList{"--port", "../COM1"};
        QTest::newRow("unknown option") << QStringList{"--fast"};
    }
    void refuses_what_it_cannot_serve() {
        QFETCH(QStringList, arguments);
        QProcess sim;
        sim.start(QStringLiteral(SIM_PROGRAM), arguments << QStringLiteral("--background"));
        QVERIFY(sim.waitForFinished(10000));
        QCOMPARE(sim.exitCode(), 2);
        QVERIFY(QDir(fixture->runtime_dir.filePath(QStringLiteral("modbus-rtu-client"))).isEmpty());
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
