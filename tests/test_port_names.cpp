/*
 * Runs device_for_port and its helpers against throwaway runtime directories and compares the path
 * they return with the expected one. XDG_RUNTIME_DIR is the input the tests share:
 * port_link_directory derives the link directory from it, so each test sets or unsets it before
 * asking for a device. A COM link placed there either wins, and its own path comes back, or is
 * passed over for the built-in device of that number. The slots ending in _data supply rows to the
 * slot of the same name, which Qt Test runs once per row.
 */
#include "main_window.h"
#include "port_names.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

// Which device a COM name opens, and that a COM link is honoured only where
// nobody else could have put it.
class TestPortNames : public QObject {
    Q_OBJECT

private:
    QTemporaryDir scratch;
    // The environment belongs to the whole process, so a value set by one test would reach the
    // next unless it is put back.
    QByteArray saved_runtime;
    QByteArray saved_tmpdir;

private slots:
    void init() {
        saved_runtime = qgetenv("XDG_RUNTIME_DIR");
        saved_tmpdir = qgetenv("TMPDIR");
    }
    // Runs after each row, even when a failed check has returned early from the test.
    void cleanup() {
        qputenv("XDG_RUNTIME_DIR", saved_runtime);
        qputenv("TMPDIR", saved_tmpdir);
    }

    // The rows pin both ends of each range, where an off-by-one would show: COM16 is ttyS15 (16 -
    // 1), COM24 is ttyUSB7 (24 - 17) and COM32 is ttyACM7 (32 - 25).
    void com_names_map_to_devices_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("device");
        QTest::newRow("COM1") << "COM1"
                              << "/dev/ttyS0";
        QTest::newRow("COM16") << "COM16"
                               << "/dev/ttyS15";
        QTest::newRow("COM17") << "COM17"
                               << "/dev/ttyUSB0";
        QTest::newRow("COM24") << "COM24"
                               << "/dev/ttyUSB7";
        QTest::newRow("COM25") << "COM25"
                               << "/dev/ttyACM0";
        QTest::newRow("COM32") << "COM32"
                               << "/dev/ttyACM7";
        QTest::newRow("a path") << "/dev/ttyAMA0"
                                << "/dev/ttyAMA0";
        // A name outside the ranges comes back unchanged, just as a path does.
        QTest::newRow("COM0 is no COM name") << "COM0"
                                             << "COM0";
    }
    void com_names_map_to_devices() {
        QFETCH(QString, name);
        QFETCH(QString, device);
        // An empty runtime directory keeps a COM link of the user running the tests from taking
        // the place of the built-in device.
        QTemporaryDir runtime;
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        QCOMPARE(device_for_port(name), device);
    }

    // Without a runtime directory there is no link directory, and nothing is
    // made in its place: the program writes no files.
    void no_runtime_directory_means_no_links_and_no_files() {
        QTemporaryDir tmp;
        qunsetenv("XDG_RUNTIME_DIR");
        // Temporary files would go to this empty directory, so the listing at the end would reveal
        // them.
        qputenv("TMPDIR", tmp.path().toLocal8Bit());
        QCOMPARE(port_link_directory(), QString());
        QCOMPARE(device_for_port(QStringLiteral("COM5")), QStringLiteral("/dev/ttyS4"));
        {
            // The inner scope destroys the window before the listing, so files left by its
            // shutdown would count too.
            ModbusClientWindow window;
            window.connect_modbus();
        }
        QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList());
    }

    // What disqualifies a link is write permission for group or others on either directory;
    // reading does no harm, so 0755 passes and 0770 does not. A private link directory is not
    // enough, since whoever can write to its parent can rename it and put another in its place.
    void a_link_counts_only_in_a_directory_of_ones_own_data() {
        QTest::addColumn<int>("runtime_mode");
        QTest::addColumn<int>("links_mode");
        QTest::addColumn<bool>("honoured");
        QTest::newRow("both private") << 0700 << 0700 << true;
        QTest::newRow("readable by others") << 0755 << 0755 << true;
        QTest::newRow("runtime directory writable by all") << 0777 << 0700 << false;
        QTest::newRow("runtime directory writable by the group") << 0770 << 0700 << false;
        QTest::newRow("link directory writable by all") << 0700 << 0777 << false;
        QTest::newRow("link directory writable by the group") << 0700 << 0770 << false;
    }
    void a_link_counts_only_in_a_directory_of_ones_own() {
        QFETCH(int, runtime_mode);
        QFETCH(int, links_mode);
        QFETCH(bool, honoured);
        QTemporaryDir runtime;
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        const QString links = port_link_directory();
        QCOMPARE(links, runtime.path() + QStringLiteral("/modbus-rtu-client"));
        QVERIFY(QDir().mkpath(links));
        const QString link = links + QStringLiteral("/COM5");
        QVERIFY(QFile::link(QStringLiteral("/dev/ttyUSB3"), link));
        // The modes are set explicitly because those given at creation depend on the umask.
        QCOMPARE(::chmod(runtime.path().toLocal8Bit().constData(), mode_t(runtime_mode)), 0);
        QCOMPARE(::chmod(links.toLocal8Bit().constData(), mode_t(links_mode)), 0);
        // Qt Test fails the test if an expected message never arrives, so this also checks that
        // the refusal is reported. It has to be registered before the call that warns.
        if (!honoured)
            QTest::ignoreMessage(QtWarningMsg,
                                 qPrintable(QStringLiteral("ignoring %1 because others can "
                                                           "change its directory")
                                                .arg(link)));
        // An honoured link is returned as its own path, not resolved to /dev/ttyUSB3.
        QCOMPARE(device_for_port(QStringLiteral("COM5")),
                 honoured ? link : QStringLiteral("/dev/ttyS4"));
    }

    // A slave killed before it could remove its link leaves the link leading
    // to a pseudo-terminal that the system hands to the next one opened:
    // followed, the name would reach another slave. Its lock file tells a
    // link whose server is gone from one that someone keeps.
    void a_link_left_behind_by_its_server_is_not_followed_data() {
        // The link leads to /dev/pts/7 in each row. It is passed over only when the lock file
        // exists, nobody holds it and it records that same target; a record of /dev/pts/9 shows
        // that the link was changed afterwards.
        QTest::addColumn<bool>("lock_file");
        QTest::addColumn<bool>("held");
        QTest::addColumn<QByteArray>("recorded");
        QTest::addColumn<bool>("followed");
        QTest::newRow("no lock file: a link of one's own")
            << false << false << QByteArray() << true;
        QTest::newRow("its server serves") << true << true << QByteArray("/dev/pts/7") << true;
        QTest::newRow("its server is gone") << true << false << QByteArray("/dev/pts/7") << false;
        QTest::newRow("linked anew since its server went")
            << true << false << QByteArray("/dev/pts/9") << true;
    }
    void a_link_left_behind_by_its_server_is_not_followed() {
        QFETCH(bool, lock_file);
        QFETCH(bool, held);
        QFETCH(QByteArray, recorded);
        QFETCH(bool, followed);
        QTemporaryDir runtime;
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        const QString links = port_link_directory();
        QVERIFY(QDir().mkpath(links));
        const QString link = links + QStringLiteral("/COM5");
        QVERIFY(QFile::link(QStringLiteral("/dev/pts/7"), link));
        // Constructing the QFile creates nothing on disk, so the row without a lock file really
        // has none. The object must outlive the checks below, because closing it would release the
        // lock.
        QFile lock(port_link_lock(link));
        if (lock_file) {
            QVERIFY(lock.open(QIODevice::ReadWrite));
            QCOMPARE(lock.write(recorded), qint64(recorded.size()));
            // QFile buffers writes, and a reader opening the file separately would find it empty
            // without this.
            QVERIFY(lock.flush());
        }
        if (held) {
            // The way a slave holds it: the lock of an open file description,
            // which another open of the file sees even within this process.
            struct flock whole = {};
            // With start and length left at zero, the lock covers the file from its beginning to
            // its end, however long it grows.
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            QCOMPARE(::fcntl(lock.handle(), F_OFD_SETLK, &whole), 0);
        }
        QCOMPARE(device_for_port(QStringLiteral("COM5")),
                 followed ? link : QStringLiteral("/dev/ttyS4"));
        // The description must agree with the device chosen: it begins with the link's path only
        // if the link is followed.
        QCOMPARE(port_description(QStringLiteral("COM5")).startsWith(link), followed);
    }

    // A relative path would lead to different places depending on the working directory, so it
    // counts as no runtime directory.
    void a_relative_runtime_directory_is_not_used() {
        qputenv("XDG_RUNTIME_DIR", "relative/dir");
        QCOMPARE(port_link_directory(), QString());
    }
};

QTEST_MAIN(TestPortNames)
#include "test_port_names.moc"
