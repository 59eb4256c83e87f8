// Thousands of random operator actions against the simulated slave, with its
// faults switched on and off at random: any text in any field, clicks on
// every enabled button, the filter and Clear. After every action the buttons
// must match the connection's state, the status must be one the program can
// say, and the program must still be running.
//
// MONKEY_ACTIONS sets how many (default 5000), MONKEY_SEED the seed.

#include "sim_fixture.h"
#include "test_environment.h"
#include "window_probe.h"

#include "modbus_link.h"
#include "write_worker.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTimer>

class TestMonkey : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SimFixture> fixture;

    QString random_text(QRandomGenerator& random) {
        static const QStringList pieces{"",
                                        "0",
                                        "1",
                                        "-1",
                                        "+",
                                        "-",
                                        "ff",
                                        "FFFF",
                                        "0x",
                                        "0X1f",
                                        "10000",
                                        "125",
                                        "126",
                                        "255",
                                        "247",
                                        "248",
                                        " ",
                                        "\t",
                                        ",",
                                        "1,2",
                                        "5, 7",
                                        "70000",
                                        "99999999999999999999999999999",
                                        "1_0",
                                        "１２",
                                        "٣",
                                        "é",
                                        "∞",
                                        "<b>x</b>",
                                        "%1",
                                        "\\n",
                                        "0x-1",
                                        "1e3",
                                        "007"};
        QString text;
        const int parts = random.bounded(4);
        for (int i = 0; i < parts; ++i)
            text += pieces[random.bounded(pieces.size())];
        if (random.bounded(20) == 0)
            text = QString(random.bounded(200), QChar(0x20 + random.bounded(0x3000)));
        return text;
    }

private slots:
    void init() { fixture = std::make_unique<SimFixture>(); }
    void cleanup() { fixture.reset(); }

    void random_actions_keep_the_window_consistent() {
        const int actions = int(env_number("MONKEY_ACTIONS", 5000));
        const unsigned seed = env_seed("MONKEY_SEED");
        qInfo("monkey: %d actions, seed %u", actions, seed);
        QRandomGenerator random(seed);

        FaultySlave& slave = fixture->start_slave();
        slave.set_late_delay_ms(2100);
        ModbusClientWindow w;
        w.show();

        const char* edits[] = {"addr_input",    "reg_input",       "count_input",
                               "write_input",   "write_reg_input", "write_count_input",
                               "interval_input"};
        const char* buttons[] = {"connect_button", "read_button",  "start_button",
                                 "write_button",   "clear_button", "disconnect_button"};
        const QStringList statuses{"Disconnected",      "Connected successfully",
                                   "Connection failed", "Connection error",
                                   "Not connected",     "Input error",
                                   "Read error",        "Read successful",
                                   "Write error",       "Write successful"};
        using F = FaultySlave::Fault;
        const F quick_faults[] = {
            F::none,           F::none,         F::none,        F::exception_illegal_address,
            F::exception_busy, F::bad_crc,      F::wrong_slave, F::short_answer,
            F::trailing_junk,  F::fewer_values, F::wrong_echo};
        auto* timer = w.findChild<QTimer*>(QStringLiteral("timer"));
        auto* com = child<QComboBox>(w, "com_combo");
        // The port the window connected to, while it says it is connected.
        QString held;
        // Whether the window holds the slave's port, as another master finds
        // it: "held" when it may not open the port, "free" when it may, and
        // any other failure to open it by its kind and description, for the
        // test to fail with.
        const auto com1_to_another_master = [] {
            SerialSettings settings;
            settings.port = QStringLiteral("COM1");
            ModbusLink probe(settings, 2000);
            const auto failure = failure_of([&] { probe.open(); });
            if (!failure)
                return QStringLiteral("free");
            if (failure->kind() == ModbusError::Kind::port_in_use)
                return QStringLiteral("held");
            return kind_of(failure) + QStringLiteral(": ") + failure->description();
        };

        for (int action = 0; action < actions; ++action) {
            // A slave that stays silent or answers late costs a full time-out
            // per exchange: it lasts for one action only.
            if (slave.fault() == F::no_answer || slave.fault() == F::late_answer)
                slave.set_fault(F::none);
            const int what = random.bounded(100);
            if (what < 35) {
                const int field = random.bounded(7);
                auto* edit = child<QLineEdit>(w, edits[field]);
                // Mostly values that lead to exchanges, else anything at all.
                const QString sensible[] = {
                    // Slave 1 answers; 0 and 248-255 are refused at once. Other
                    // slaves would only wait out time-outs, tested elsewhere.
                    random.bounded(10)
                        ? QStringLiteral("1")
                        : QString::number(248 + random.bounded(8) * (random.bounded(2))),
                    QString::number(random.bounded(0x10000), 16),
                    QString::number(1 + random.bounded(130)),
                    QString::number(random.bounded(70000)),
                    QString::number(random.bounded(0x10000), 16),
                    random.bounded(5) ? QStringLiteral("1") : QString::number(random.bounded(3)),
                    QString::number(1 + random.bounded(200))};
                QString text = random.bounded(4) ? sensible[field] : random_text(random);
                if (field == 0 && text.trimmed().toInt() >= 2 && text.trimmed().toInt() <= 247)
                    text = QStringLiteral("1");
                edit->setText(text);
            } else if (what < 80) {
                // Disconnect and Clear less often than the rest, so that
                // connections live long enough to be used.
                static const int weights[] = {3, 6, 3, 5, 1, 1};
                int pick = random.bounded(19);
                int index = 0;
                while (pick >= weights[index])
                    pick -= weights[index++];
                auto* push = child<QPushButton>(w, buttons[index]);
                if (push->isEnabled()) {
                    const QString port = com->currentText();
                    QTest::mouseClick(push, Qt::LeftButton);
                    if (index == 0 && child<QPushButton>(w, "disconnect_button")->isEnabled())
                        held = port;
                }
            } else if (what < 85) {
                child<QCheckBox>(w, "hide_checkbox")->toggle();
            } else if (what < 90) {
                // Rarely a port with nothing behind it.
                com->setCurrentIndex(random.bounded(10) ? 0 : random.bounded(32));
            } else if (what < 99 || random.bounded(2)) {
                slave.set_fault(quick_faults[random.bounded(int(std::size(quick_faults)))]);
            } else {
                slave.set_fault(random.bounded(2) ? F::no_answer : F::late_answer);
            }
            QTest::qWait(random.bounded(6));

            const bool open = child<QPushButton>(w, "disconnect_button")->isEnabled();
            const bool polling = timer->isActive();
            QVERIFY(!polling || open);
            // What the buttons say about the connection is what the port says.
            QCOMPARE(com1_to_another_master(), open && held == QLatin1String("COM1")
                                                   ? QStringLiteral("held")
                                                   : QStringLiteral("free"));
            QCOMPARE(child<QPushButton>(w, "connect_button")->isEnabled(), !open);
            QCOMPARE(child<QPushButton>(w, "read_button")->isEnabled(), open && !polling);
            QCOMPARE(child<QPushButton>(w, "start_button")->isEnabled(), open);
            QCOMPARE(child<QPushButton>(w, "start_button")->text(),
                     polling ? QStringLiteral("Stop") : QStringLiteral("Start"));
            QCOMPARE(child<QPushButton>(w, "write_button")->isEnabled(), open);
            QCOMPARE(child<QPushButton>(w, "disconnect_button")->isEnabled(), open);
            QVERIFY(child<QPushButton>(w, "clear_button")->isEnabled());
            const QString status = child<QLabel>(w, "status_label")->text();
            QVERIFY2(statuses.contains(status), qPrintable(status));
        }
        slave.set_fault(F::none);
        w.disconnect_modbus();
        QTRY_COMPARE_WITH_TIMEOUT(w.findChildren<WriteThread*>().size(), 0, 30000);
        qInfo("monkey: %d requests reached the slave", slave.requests_seen());
    }
};

QTEST_MAIN(TestMonkey)
#include "test_monkey.moc"
