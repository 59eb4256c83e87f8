#include "main_window.h"
#include "port_names.h"
#include "pseudo_terminal.h"
#include "sim_fixture.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The probe from a process of its own, as another program would be, or as
// a user who is not root: the suite may run as root, who opens any device,
// and then the probe runs as nobody. Nobody cannot reach a build tree under
// root's home, so the probe runs from a copy.
class Probe {
public:
    Probe() {
        program_ = QStringLiteral(PORT_PROBE);
        if (!as_root())
            return;
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody)
            qFatal("the suite runs as root, and there is no user nobody to drop to");
        uid_ = nobody->pw_uid;
        gid_ = nobody->pw_gid;
        program_ = copy_dir_.filePath(QStringLiteral("port_probe"));
        if (!QFile::copy(QStringLiteral(PORT_PROBE), program_) ||
            ::chmod(QFile::encodeName(copy_dir_.path()).constData(), 0755) != 0 ||
            ::chmod(QFile::encodeName(program_).constData(), 0755) != 0)
            qFatal("cannot copy the probe to %s", qPrintable(copy_dir_.path()));
    }

    static bool as_root() { return ::geteuid() == 0; }
    // The probe as every user may run it.
    QString program() const { return program_; }
    uid_t uid() const { return as_root() ? uid_ : ::geteuid(); }
    gid_t gid() const { return as_root() ? gid_ : ::getegid(); }

    // Runs the probe as another process of this user.
    static void start(QProcess& process, const QStringList& arguments) {
        process.start(QStringLiteral(PORT_PROBE), arguments);
    }

    // Runs the probe unprivileged to its end, and gives its output's lines.
    QStringList run_unprivileged(const QStringList& arguments,
                                 const QProcessEnvironment& environment) {
        QProcess process;
        process.setProcessEnvironment(environment);
        if (as_root())
            process.start(QStringLiteral("setpriv"),
                          QStringList{QStringLiteral("--reuid=%1").arg(uid_),
                                      QStringLiteral("--regid=%1").arg(gid_),
                                      QStringLiteral("--clear-groups"), QStringLiteral("--"),
                                      program_} +
                              arguments);
        else
            process.start(program_, arguments);
        if (!process.waitForFinished(60000))
            qFatal("the probe did not finish: %s", qPrintable(process.errorString()));
        const QString err = QString::fromLocal8Bit(process.readAllStandardError());
        if (process.exitStatus() != QProcess::NormalExit)
            qFatal("the probe crashed: %s", qPrintable(err));
        return QString::fromLocal8Bit(process.readAllStandardOutput())
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QTemporaryDir copy_dir_;
    QString program_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

void give(const QString& path, uid_t uid, gid_t gid, mode_t mode) {
    const QByteArray name = QFile::encodeName(path);
    if ((Probe::as_root() && ::lchown(name.constData(), uid, gid) != 0) ||
        (!QFileInfo(path).isSymLink() && ::chmod(name.constData(), mode) != 0))
        qFatal("cannot hand %s over: %s", name.constData(), strerror(errno));
}

// A runtime directory for the unprivileged user, with COM5 linked to a
// device, as that user would set it up.
class RuntimeFor {
public:
    RuntimeFor(const Probe& probe, const QString& device) {
        links_ = QDir(dir_.path()).filePath(QStringLiteral("modbus-rtu-client"));
        QDir().mkpath(links_);
        give(dir_.path(), probe.uid(), probe.gid(), 0700);
        give(links_, probe.uid(), probe.gid(), 0700);
        if (!QFile::link(device, com5()))
            qFatal("cannot link COM5");
        give(com5(), probe.uid(), probe.gid(), 0);
        // A sanitized probe reads the leak checker's suppressions as that
        // user, who cannot reach them in root's home where Debian 13 keeps it
        // private: a copy in the user's directory can be read.
        lsan_options_ = qEnvironmentVariable("LSAN_OPTIONS");
        const QRegularExpressionMatch suppressions =
            QRegularExpression(QStringLiteral("suppressions=([^:]+)")).match(lsan_options_);
        if (suppressions.hasMatch()) {
            const QString copy = QDir(dir_.path()).filePath(QStringLiteral("lsan.supp"));
            if (!QFile::copy(suppressions.captured(1), copy))
                qFatal("cannot copy %s", qPrintable(suppressions.captured(1)));
            give(copy, probe.uid(), probe.gid(), 0400);
            lsan_options_.replace(suppressions.capturedStart(1), suppressions.capturedLength(1),
                                  copy);
        }
    }
    QString com5() const { return QDir(links_).filePath(QStringLiteral("COM5")); }
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path());
        env.insert(QStringLiteral("HOME"), dir_.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false"));
        if (!lsan_options_.isEmpty())
            env.insert(QStringLiteral("LSAN_OPTIONS"), lsan_options_);
        return env;
    }

private:
    QTemporaryDir dir_;
    QString links_;
    QString lsan_options_;
};

} // namespace

// Whose port it is: one master at a time, a refusal that says why and what
// to do, and an operator who is not root.
class TestPortAccess : public QObject {
    Q_OBJECT

    std::unique_ptr<SimFixture> fixture;
    std::unique_ptr<Probe> probe;

    static QLabel* status_line(ModbusClientWindow& w) {
        return w.findChild<QLabel*>(QStringLiteral("status_label"));
    }

private slots:
    void init() {
        fixture = std::make_unique<SimFixture>();
        probe = std::make_unique<Probe>();
    }
    void cleanup() {
        probe.reset();
        fixture.reset();
    }

    // The kernel lets go of a port when its holder dies, however it dies.
    void a_port_held_by_another_process_is_refused_until_that_process_dies() {
        FaultySlave& slave = fixture->start_slave(QStringLiteral("COM1"));
        QProcess holder;
        Probe::start(holder, {QStringLiteral("hold"), slave.link_path()});
        QVERIFY(holder.waitForReadyRead(30000));
        QCOMPARE(holder.readLine().trimmed(), QByteArray("holding"));

        const QString held_by = QStringLiteral(": in use by another program (port_probe, pid %1)")
                                    .arg(holder.processId());
        ModbusLink link(SerialSettings{QStringLiteral("COM1")}, 1000);
        const auto refused = failure_of([&] { link.open(); });
        QCOMPARE(kind_of(refused), QStringLiteral("port_in_use"));
        QVERIFY2(refused->description().endsWith(held_by), qPrintable(refused->description()));

        ModbusClientWindow w;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("in use")));
        w.connect_modbus();
        QCOMPARE(status_line(w)->text(), QStringLiteral("Connection failed"));
        QVERIFY2(status_line(w)->toolTip().endsWith(held_by),
                 qPrintable(status_line(w)->toolTip()));

        holder.kill();
        QVERIFY(holder.waitForFinished(30000));
        LINK_OK(link.open());
        std::vector<quint16> values;
        LINK_OK(values = link.read_holding_registers(2, 1, 1));
        QCOMPARE(values, std::vector<quint16>{2});
        link.close();
        w.connect_modbus();
        QCOMPARE(status_line(w)->text(), QStringLiteral("Connected successfully"));
        QCOMPARE(status_line(w)->toolTip(), QString());
    }

    // A lock belongs to the open file, not to the process that took it: a
    // shell guards a port with flock(1) and keeps it after flock has exited,
    // as a daemon keeps a port it locked before it forked. The operator must
    // be pointed at the process that has it, not at one that is gone.
    void a_port_locked_by_a_process_since_gone_names_the_one_that_keeps_it() {
        if (QStandardPaths::findExecutable(QStringLiteral("flock")).isEmpty())
            QSKIP("this system has no flock(1)");
        PseudoTerminal pty;
        QVERIFY(pty.open());
        QProcess keeper;
        keeper.start(QStringLiteral("sh"),
                     {QStringLiteral("-c"),
                      QStringLiteral("exec 3<>\"$1\" && flock -n 3 && exec sleep 600"),
                      QStringLiteral("sh"), pty.device_path()});
        QVERIFY(keeper.waitForStarted(30000));
        // The shell becomes sleep only once the lock is taken; a word printed
        // before that would let the port be opened while the keeper is
        // still named sh.
        const qint64 keeper_pid = keeper.processId();
        const auto keeper_name = [keeper_pid] {
            QFile comm(QStringLiteral("/proc/%1/comm").arg(keeper_pid));
            return comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
        };
        QTRY_COMPARE_WITH_TIMEOUT(keeper_name(), QByteArray("sleep"), 30000);

        ModbusLink link(SerialSettings{pty.device_path()}, 1000);
        const auto refused = failure_of([&] { link.open(); });
        keeper.kill();
        keeper.waitForFinished(30000);
        QCOMPARE(kind_of(refused), QStringLiteral("port_in_use"));
        const QString kept_by =
            QStringLiteral("in use by another program (sleep, pid %1)").arg(keeper_pid);
        QVERIFY2(refused->description().endsWith(kept_by), qPrintable(refused->description()));
    }

    // Joining the group is no help to whom the group already lets in, nor
    // to root: something else (a confined package, a container's device
    // rules, a mount without devices) keeps them out. A node on a file
    // system mounted nodev stands for all of these here.
    void advice_to_join_a_group_goes_only_to_who_is_not_in_it_data() {
        QTest::addColumn<bool>("as_member");
        QTest::newRow("a member of the group") << true;
        QTest::newRow("root") << false;
    }
    void advice_to_join_a_group_goes_only_to_who_is_not_in_it() {
        QFETCH(bool, as_member);
        if (!Probe::as_root())
            QSKIP("only root mounts a file system and makes device nodes");
        if (!::getgrnam("dialout"))
            QSKIP("this system has no group dialout");
        PseudoTerminal pty;
        QVERIFY(pty.open());
        struct stat port = {};
        QVERIFY(::stat(QFile::encodeName(pty.device_path()).constData(), &port) == 0);
        QTemporaryDir dir;
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        const QString node = dir.filePath(QStringLiteral("port"));
        const QString as_whom =
            as_member ? QStringLiteral("setpriv --reuid=%1 --regid=%2 --groups=dialout")
                            .arg(probe->uid())
                            .arg(probe->gid())
                      : QString();
        // In a mount namespace of its own, so that nothing is left mounted.
        const QString script =
            QStringLiteral("mount -t tmpfs -o nodev,mode=0755 none \"$1\" && "
                           "mknod -m 0660 \"$1/port\" c %1 %2 && chgrp dialout \"$1/port\" && "
                           "exec %3 \"$2\" open \"$1/port\"")
                .arg(major(port.st_rdev))
                .arg(minor(port.st_rdev))
                .arg(as_whom);
        QProcess process;
        process.start(QStringLiteral("unshare"),
                      {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"), script,
                       QStringLiteral("sh"), dir.path(), probe->program()});
        QVERIFY(process.waitForFinished(60000));
        const QString err = QString::fromLocal8Bit(process.readAllStandardError());
        const QString out = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
        if (out.isEmpty())
            QSKIP(qPrintable(QStringLiteral("cannot set the node up: ") + err));
        QVERIFY2(out.startsWith(QStringLiteral("port_permission\t%1: permission denied").arg(node)),
                 qPrintable(out));
        QVERIFY2(!out.contains(QStringLiteral("add your user to the dialout group")),
                 qPrintable(out));
    }

    // A user who may not open the device learns what to do about it, from
    // the link and on the window's status line.
    void a_user_who_may_not_open_a_port_is_told_what_to_do_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("group_name");
        QTest::addColumn<QString>("advice");
        if (!Probe::as_root()) {
            // One's own device, closed to everyone: no advice fits all cases.
            QTest::newRow("closed to its owner") << 0 << QString() << QString();
            return;
        }
        QTest::newRow("its group may open it") << 0660 << "dialout"
                                               << ": add your user to the dialout group and log "
                                                  "in again";
        QTest::newRow("only its owner may open it") << 0600 << "root"
                                                    << ": only root may open it";
    }
    void a_user_who_may_not_open_a_port_is_told_what_to_do() {
        QFETCH(int, mode);
        QFETCH(QString, group_name);
        QFETCH(QString, advice);
        PseudoTerminal pty;
        QVERIFY(pty.open());
        const QString device = pty.device_path();
        const struct group* owners =
            group_name.isEmpty() ? nullptr : ::getgrnam(qPrintable(group_name));
        if (!group_name.isEmpty() && !owners)
            QSKIP("this system has no such group");
        give(device, 0, owners ? owners->gr_gid : ::getegid(), mode_t(mode));

        const RuntimeFor runtime(*probe, device);
        const QString reason = QStringLiteral("permission denied") + advice;
        const QStringList opened =
            probe->run_unprivileged({QStringLiteral("open"), device}, runtime.environment());
        QCOMPARE(opened.size(), 1);
        QVERIFY2(
            opened[0].startsWith(QStringLiteral("port_permission\t%1: %2").arg(device, reason)),
            qPrintable(opened[0]));

        const QStringList shown = probe->run_unprivileged(
            {QStringLiteral("window"), QStringLiteral("COM5")}, runtime.environment());
        QCOMPARE(shown.size(), 3);
        QCOMPARE(shown[0], QStringLiteral("Connection failed"));
        QVERIFY2(shown[1].startsWith(
                     QStringLiteral("%1 (linked to %2): %3").arg(runtime.com5(), device, reason)),
                 qPrintable(shown[1]));
        QVERIFY2(shown[2].endsWith(QLatin1String("Failed to connect to COM5")),
                 qPrintable(shown[2]));
    }

    // Nothing else needs root: a port of one's own connects and reads.
    void a_user_who_may_open_a_port_reads_from_it() {
        FaultySlave& slave = fixture->start_slave(QStringLiteral("COM1"));
        give(slave.device_path(), probe->uid(), probe->gid(), 0600);
        const RuntimeFor runtime(*probe, slave.device_path());
        const QStringList shown = probe->run_unprivileged(
            {QStringLiteral("window"), QStringLiteral("COM5")}, runtime.environment());
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown[0], QStringLiteral("Read successful"));
    }

    // An adapter plugged in again may come back under another name: each
    // COM name's tooltip says what it opens, and whether that is there, as
    // of when the list was opened.
    void the_port_list_says_which_devices_are_there_when_it_opens() {
        ModbusClientWindow w;
        w.show();
        auto* com = w.findChild<QComboBox*>(QStringLiteral("com_combo"));
        const QString links = port_link_directory();
        QDir().mkpath(links);
        const QString com3 = QDir(links).filePath(QStringLiteral("COM3"));
        QVERIFY(QFile::link(QStringLiteral("/nonexistent/ttyUSB9"), com3));
        const auto tooltip_when_opened = [&] {
            com->showPopup();
            com->hidePopup();
            return com->itemData(2, Qt::ToolTipRole).toString();
        };
        QCOMPARE(tooltip_when_opened(),
                 QStringLiteral("%1 (linked to /nonexistent/ttyUSB9, not present)").arg(com3));

        PseudoTerminal adapter;
        QVERIFY(adapter.open());
        QVERIFY(QFile::remove(com3));
        QVERIFY(QFile::link(adapter.device_path(), com3));
        QCOMPARE(tooltip_when_opened(),
                 QStringLiteral("%1 (linked to %2, present)").arg(com3, adapter.device_path()));
    }
};

QTEST_MAIN(TestPortAccess)
#include "test_port_access.moc"
