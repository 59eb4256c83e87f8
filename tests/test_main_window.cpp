/*
 * Drives the client window through its widgets and checks what an operator would meet: button
 * states, status line, log rows, keyboard focus, scroll position and geometry. Tests that need a
 * window build their own, on a fixture that init makes anew, and those that need a working port
 * start a simulated slave under a COM name before they connect. Writes run in threads that are
 * children of the window, so the tests wait for those to go before they read the log. Log contents
 * are mostly compared as whole lists, so that an extra, missing or misplaced entry fails as well
 * as a wrong one.
 */
#include "sim_fixture.h"
#include "window_probe.h"

#include "log_view.h"
#include "register_table.h"
#include "window_placement.h"
#include "write_worker.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>

#include <cstdlib>

#include <sys/stat.h>

class TestMainWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<SimFixture> fixture;

private:
    // From disconnected to connected all five flags flip while the text stays the same, so a
    // button left in its former state fails check_buttons in either direction.
    const Buttons disconnected{true, false, false, false, false, QStringLiteral("Start")};
    const Buttons connected{false, true, true, true, true, QStringLiteral("Start")};
    const Buttons polling{false, false, true, true, true, QStringLiteral("Stop")};

private slots:
    // A runtime directory of its own for every test, so that no COM link
    // outlives the test that made it, and the simulated slave once started.
    void init() { fixture = std::make_unique<SimFixture>(); }
    void cleanup() { fixture.reset(); }

    // The layout gives labels fixed widths; in the window's font each must
    // still show its whole text (run again at a scale of 2 by CTest).
    void every_label_can_be_read() {
        ModbusClientWindow w;
        w.show();
        // The labels get their final sizes from the layout when the window is shown; measured
        // earlier, their rectangles would say nothing about what can be read.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QStringList fixed = {
            QStringLiteral("COM Port:"),  QStringLiteral("Baudrate:"),
            QStringLiteral("Parity:"),    QStringLiteral("Data Bits:"),
            QStringLiteral("Stop Bits:"), QStringLiteral("Send Interval (ms):")};
        QStringList seen;
        for (const QLabel* label : w.findChildren<QLabel*>()) {
            // A fixed width shows as equal minimum and maximum. Labels free to grow, and labels
            // without text, have nothing to be cut off here.
            if (label->minimumWidth() != label->maximumWidth() || label->text().isEmpty())
                continue;
            seen << label->text();
            const int needed = label->fontMetrics().horizontalAdvance(label->text());
            QVERIFY2(label->contentsRect().width() >= needed,
                     qPrintable(QStringLiteral("\"%1\" is %2 px wide and needs %3")
                                    .arg(label->text())
                                    .arg(label->contentsRect().width())
                                    .arg(needed)));
        }
        // Keeps the loop above from passing idly: a caption that lost its fixed width or changed
        // its wording would be skipped there, and is missed here.
        for (const QString& text : fixed)
            QVERIFY2(seen.contains(text), qPrintable(text));
    }

    // An operator on the keyboard: the window starts on the first input, not
    // on the maker's web link; Return presses a focused button as Space
    // does; and a button that disables itself hands the focus to the one
    // that takes over, never to Clear, where the next Space would wipe the
    // log.
    void the_keyboard_never_lands_where_a_key_does_harm() {
        fixture->start_slave(QStringLiteral("COM1"));
        ModbusClientWindow w;
        w.show();
        // Waits for the window to be active, not merely exposed, because focusWidget() is null
        // while no window of the program has the focus.
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QCOMPARE(QApplication::focusWidget(), child<QLineEdit>(w, "addr_input"));

        auto* connect_button = child<QPushButton>(w, "connect_button");
        auto* read_button = child<QPushButton>(w, "read_button");
        auto* disconnect_button = child<QPushButton>(w, "disconnect_button");
        // Each round connects, reads and disconnects, and so ends in the state it began in; the
        // second key then meets the same conditions as the first.
        for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) {
            connect_button->setFocus();
            QTest::keyClick(connect_button, key);
            QCOMPARE(status(w), QStringLiteral("Connected successfully"));
            QCOMPARE(QApplication::focusWidget(), read_button);
            QTest::keyClick(read_button, key);
            // Connecting is over when the key click returns, so its status is compared at once. A
            // read has to be waited for.
            wait_for_reads(w);
            QCOMPARE(status(w), QStringLiteral("Read successful"));
            const int rows = shown_rows(w).size();
            disconnect_button->setFocus();
            QTest::keyClick(disconnect_button, key);
            QCOMPARE(status(w), QStringLiteral("Disconnected"));
            QCOMPARE(QApplication::focusWidget(), connect_button);
            // Exactly one row more than before the key press: the log was not wiped, and
            // disconnecting was logged once.
            QCOMPARE(shown_rows(w).size(), rows + 1);
        }
    }

    void the_window_fits_on_any_screen_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("expected");
        const QRect asked(100, 100, 900, 600);
        // A frame of 4 pixels, with a title bar of 30.
        QTest::newRow("1920 x 1200 at 100 %") << QRect(0, 0, 1920, 1200) << asked;
        // The asked window with its frame covers y 70 to 704, inside the free area from 32 to 768,
        // so it is not moved.
        QTest::newRow("1366 x 768 at 100 %, a panel on top") << QRect(0, 32, 1366, 736) << asked;
        // The width fits once the window moves left: 960 - 4 - 900 = 56. The height does not fit,
        // so the window starts right below the title bar at 30 and is cut to 600 - 30 - 4 = 566.
        QTest::newRow("1920 x 1200 at 200 %") << QRect(0, 0, 960, 600) << QRect(56, 30, 900, 566);
        // The panel shifts the top: 16 + 30 = 46, and 524 - 34 = 490 remains for the height.
        QTest::newRow("1920 x 1080 at 200 %, a panel on top")
            << QRect(0, 16, 960, 524) << QRect(56, 46, 900, 490);
        // Too small both ways: 853 - 8 = 845 wide from x = 4, and 480 - 34 = 446 high from y = 30.
        QTest::newRow("1280 x 720 at 150 %") << QRect(0, 0, 853, 480) << QRect(4, 30, 845, 446);
        // The free area need not start at 0. Here x = 100 would lie on another screen, so the
        // window moves to 1920 + 4 = 1924 and keeps its size and its y.
        QTest::newRow("a screen to the right")
            << QRect(1920, 0, 1920, 1080) << QRect(1924, 100, 900, 600);
    }
    void the_window_fits_on_any_screen() {
        QFETCH(QRect, available);
        QFETCH(QRect, expected);
        const QMargins frame(4, 30, 4, 4);
        const QRect fitted = fit_window(QRect(100, 100, 900, 600), available, frame);
        QCOMPARE(fitted, expected);
        // Holds independently of the expected values: with the frame added on all four sides, the
        // window still lies within the free area.
        QVERIFY(available.contains(fitted.marginsAdded(frame)));
    }

    // Whatever room the screen leaves, every control can be reached: the
    // controls scroll, and the window's least size fits the smallest of the
    // screens above, 1280 x 720 at 150 %.
    void the_window_shrinks_to_fit_a_small_screen() {
        ModbusClientWindow w;
        const QSize least = w.minimumSizeHint();
        // The subtracted 8 and 34 are the frame used above, 4 + 4 across and 30 + 4 down, which
        // leaves 845 by 446 for the window itself. A larger least size would keep the fitted
        // window from shrinking that far.
        QVERIFY2(least.width() <= 853 - 8 && least.height() <= 480 - 34,
                 qPrintable(QStringLiteral("%1 x %2").arg(least.width()).arg(least.height())));
    }

    void window_starts_with_its_defaults() {
        ModbusClientWindow w;
        QCOMPARE(w.windowTitle(), QStringLiteral("Modbus RTU Client"));
        // As asked for where the screen has the room (the test's own screen
        // may be too small for it); within the screen's free area always.
        const QRect asked(100, 100, 900, 600);
        const QRect available = w.screen()->availableGeometry();
        // Leaves room for a frame: 10 pixels at the sides and the bottom, 40 at the top. The free
        // area must therefore reach from (90, 60) or before to at least 1010 across and 710 down.
        // A free area of 800 by 600 skips the exact comparison and leaves only the check below.
        if (available.contains(asked.adjusted(-10, -40, 10, 10)))
            QCOMPARE(w.geometry(), asked);
        QVERIFY(available.contains(w.geometry()));
        check_buttons(w, disconnected);
        QCOMPARE(status(w), QStringLiteral("Disconnected"));
        QVERIFY(shown_rows(w).isEmpty());
        QVERIFY(!child<QCheckBox>(w, "hide_checkbox")->isChecked());
        QCOMPARE(child<QCheckBox>(w, "hide_checkbox")->text(),
                 QStringLiteral("Hide Non-Essential Logs"));

        auto* com = child<QComboBox>(w, "com_combo");
        QCOMPARE(com->count(), 32);
        QCOMPARE(com->itemText(0), QStringLiteral("COM1"));
        QCOMPARE(com->itemText(31), QStringLiteral("COM32"));
        QCOMPARE(com->currentText(), QStringLiteral("COM1"));
        QCOMPARE(com->width(), 180);
        // COM1, COM17 and COM32 are samples of the three device families behind the names. Whether
        // such a device exists depends on the machine that runs the test, so each of the three
        // states is accepted, but no other wording.
        for (const auto& [index, device] :
             {std::make_pair(0, "/dev/ttyS0"), std::make_pair(16, "/dev/ttyUSB0"),
              std::make_pair(31, "/dev/ttyACM7")}) {
            const QString tip = com->itemData(index, Qt::ToolTipRole).toString();
            // The device path is escaped so that it is matched literally, and the anchors make the
            // pattern cover the whole tool tip.
            QVERIFY2(QRegularExpression(
                         QStringLiteral("^%1 \\((present|not present|no port behind it)\\)$")
                             .arg(QRegularExpression::escape(QLatin1String(device))))
                         .match(tip)
                         .hasMatch(),
                     qPrintable(tip));
        }

        const struct {
            const char* name;
            QStringList items;
            QString current;
        } combos[] = {
            {"baud_combo",
             {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"},
             "19200"},
            {"data_bits_combo", {"7", "8"}, "8"},
            {"parity_combo", {"None", "Even", "Odd"}, "None"},
            {"stop_bits_combo", {"1", "2"}, "2"},
        };
        // Items are compared in order and the current one separately, since most defaults are not
        // the first item: 19200 is the fifth of eight speeds.
        for (const auto& c : combos) {
            auto* box = child<QComboBox>(w, c.name);
            QStringList items;
            for (int i = 0; i < box->count(); ++i)
                items << box->itemText(i);
            QCOMPARE(items, c.items);
            QCOMPARE(box->currentText(), c.current);
            QCOMPARE(box->width(), 100);
        }

        const struct {
            const char* name;
            QString text;
            int bottom, top; // 0, 0: no validator
            QString placeholder;
        } edits[] = {
            {"addr_input", "1", 1, 255, ""},
            {"reg_input", "0", 0, 0, "Hex (0-FFFF, e.g., FF)"},
            {"count_input", "10", 1, 255, ""},
            {"write_input", "1", 0, 0, ""},
            {"write_reg_input", "0", 0, 0, "Hex (0-FFFF, e.g., FF)"},
            {"write_count_input", "1", 1, 255, ""},
            {"interval_input", "100", 1, 1000, ""},
        };
        for (const auto& e : edits) {
            auto* edit = child<QLineEdit>(w, e.name);
            QCOMPARE(edit->text(), e.text);
            QCOMPARE(edit->placeholderText(), e.placeholder);
            // Null both when there is no validator and when it is of another kind. The check below
            // stops the test before the null pointer could be used.
            auto* validator = qobject_cast<const QIntValidator*>(edit->validator());
            // Fields without a validator take any text, so a bad entry has to be caught later. A
            // write value of 70000, for one, gets as far as the write worker, which refuses it.
            if (e.top == 0) {
                QVERIFY2(!edit->validator(), e.name);
            } else {
                QVERIFY2(validator, e.name);
                QCOMPARE(validator->bottom(), e.bottom);
                QCOMPARE(validator->top(), e.top);
            }
        }
        QCOMPARE(child<QLineEdit>(w, "interval_input")->width(), 100);

        const QStringList button_texts{"Connect", "Read", "Start", "Write", "Clear", "Disconnect"};
        const char* button_names[] = {"connect_button", "read_button",  "start_button",
                                      "write_button",   "clear_button", "disconnect_button"};
        for (int i = 0; i < 6; ++i)
            QCOMPARE(child<QPushButton>(w, button_names[i])->text(), button_texts[i]);

        auto* view = child<LogView>(w, "result_text");
        // family() reports the family that was asked for, not the one the system found for it, so
        // this holds on a machine without that font too.
        QCOMPARE(view->font().family(), QStringLiteral("Courier New"));
        QCOMPARE(view->font().pointSize(), 12);
        QCOMPARE(view->minimumWidth(), 600);
        QCOMPARE(view->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        QCOMPARE(QApplication::font().pointSize(), 12);

        QCOMPARE(child<QLabel>(w, "company_label")->text(), QStringLiteral("QUARNEL CO ., LTD"));
        QCOMPARE(child<QLabel>(w, "company_label")->styleSheet(),
                 QStringLiteral("font-weight: bold; font-size: 18px;"));
        QVERIFY(child<QLabel>(w, "tel_label")->text().startsWith(QStringLiteral("TEL: ")));
        auto* web = child<QLabel>(w, "web_label");
        QVERIFY(web->openExternalLinks());
        // These flags let the link be reached by keyboard as well as by mouse. It can therefore
        // take the focus, which is why the focus at start-up is tested separately.
        QCOMPARE(web->textInteractionFlags(), Qt::TextBrowserInteraction);
        QVERIFY(web->text().contains(QStringLiteral("example.com")));
    }

    // Takes the logo through three states of the same file name: absent, a proper image, and a
    // file that is no image. Each state gets a new window, built after the file has been put in
    // place.
    void logo_is_read_from_the_working_directory() {
        QTemporaryDir cwd;
        const QString previous = QDir::currentPath();
        // The new directory is empty, so the first window finds no logo even if one lies where the
        // tests were started.
        QDir::setCurrent(cwd.path());
        {
            ModbusClientWindow w;
            QCOMPARE(child<QLabel>(w, "logo_label")->text(), QStringLiteral("Logo Missing"));
        }
        QVERIFY(
            QFile::copy(QStringLiteral(LOGO_FILE), cwd.filePath(QStringLiteral("company.png"))));
        {
            ModbusClientWindow w;
            w.show();
            auto* logo = child<QLabel>(w, "logo_label");
            // No text means that the "Logo Missing" notice is gone and the label is free for the
            // picture.
            QVERIFY(logo->text().isEmpty());
            // 100 by 100 in the window's units, with a pixel of the image
            // for each pixel of the screen: sharp at scale 2 as at 1.
            const QPixmap pixmap = logo->pixmap(Qt::ReturnByValue);
            const qreal ratio = logo->devicePixelRatioF();
            QCOMPARE(pixmap.devicePixelRatio(), ratio);
            // With a ratio of 2 the pixmap holds 200 by 200 pixels, while the size hint checked
            // below still says 100 by 100.
            QCOMPARE(pixmap.size(), QSize(100, 100) * ratio);
            QCOMPARE(logo->sizeHint(), QSize(100, 100));
            // Drawn as the source image scaled down, not blown up from a
            // smaller copy: the window's picture of it matches the image.
            const QImage drawn = logo->grab().toImage().convertToFormat(QImage::Format_ARGB32);
            // Scaled straight from the file to the size of the grabbed picture, so that both can
            // be compared pixel by pixel at the same coordinates.
            const QImage source =
                QImage(QStringLiteral(LOGO_FILE))
                    .scaled(drawn.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)
                    .convertToFormat(QImage::Format_ARGB32);
            QCOMPARE(drawn.size(), QSize(100, 100) * ratio);
            int far_off = 0;
            for (int y = 0; y < drawn.height(); ++y)
                for (int x = 0; x < drawn.width(); ++x) {
                    const QRgb a = drawn.pixel(x, y), b = source.pixel(x, y);
                    // Pixels that are not fully opaque in the image are left out, since the
                    // window's background shows through them. For the rest, a difference of up to
                    // 24 out of 255 in each colour channel is put down to scaling; one channel
                    // beyond that marks the pixel.
                    if (qAlpha(b) == 255 &&
                        (std::abs(qRed(a) - qRed(b)) > 24 || std::abs(qGreen(a) - qGreen(b)) > 24 ||
                         std::abs(qBlue(a) - qBlue(b)) > 24))
                        ++far_off;
                }
            // At most one pixel in a hundred may be off: 100 of the 10000 at scale 1, 400 of the
            // 40000 at scale 2.
            QVERIFY2(far_off * 100 <= drawn.width() * drawn.height(),
                     qPrintable(QStringLiteral("%1 pixels off").arg(far_off)));
        }
        QFile bad(cwd.filePath(QStringLiteral("company.png")));
        // Truncating drops the image copied before, so the file still exists but cannot be
        // decoded.
        QVERIFY(bad.open(QIODevice::WriteOnly | QIODevice::Truncate));
        bad.write("not an image");
        bad.close();
        {
            ModbusClientWindow w;
            auto* logo = child<QLabel>(w, "logo_label");
            // An undecodable file leaves the label blank, with neither notice nor picture; the
            // notice is for a missing file alone.
            QVERIFY(logo->text().isEmpty());
            QVERIFY(logo->pixmap(Qt::ReturnByValue).isNull());
        }
        QDir::setCurrent(previous);
    }

    void connect_disconnect_and_connect_again() {
        fixture->start_slave(QStringLiteral("COM1"));
        ModbusClientWindow w;
        // With a COM1 link in the runtime directory, the name stands for the link's target and no
        // longer for /dev/ttyS0, and the tool tip names both.
        QCOMPARE(child<QComboBox>(w, "com_combo")->itemData(0, Qt::ToolTipRole).toString(),
                 QStringLiteral("%1 (linked to %2, present)")
                     .arg(fixture->slave->link_path(), fixture->slave->device_path()));

        // The second round shows that disconnecting gave the port back and left the window able to
        // open it again.
        for (int round = 0; round < 2; ++round) {
            QTest::mouseClick(child<QPushButton>(w, "connect_button"), Qt::LeftButton);
            QCOMPARE(status(w), QStringLiteral("Connected successfully"));
            check_buttons(w, connected);

            QTest::mouseClick(child<QPushButton>(w, "disconnect_button"), Qt::LeftButton);
            QCOMPARE(status(w), QStringLiteral("Disconnected"));
            check_buttons(w, disconnected);
        }
        const QStringList one_round{
            "Connecting to COM1, baudrate=19200, parity=N, stopbits=2, bytesize=8",
            "Connected to COM1", "Disconnected"};
        // Six entries in all: connecting again adds to the log and does not clear it.
        QCOMPARE(shown_messages(w), one_round + one_round);
    }

    // Every setting is moved off its default, 19200 to 115200 or 8 data bits to 7 for example, so
    // one that is not passed on shows up in the logged line with its old value.
    void connect_uses_the_chosen_settings() {
        fixture->start_slave(QStringLiteral("COM7"));
        ModbusClientWindow w;
        child<QComboBox>(w, "com_combo")->setCurrentText(QStringLiteral("COM7"));
        child<QComboBox>(w, "baud_combo")->setCurrentText(QStringLiteral("115200"));
        child<QComboBox>(w, "data_bits_combo")->setCurrentText(QStringLiteral("7"));
        child<QComboBox>(w, "parity_combo")->setCurrentText(QStringLiteral("Even"));
        child<QComboBox>(w, "stop_bits_combo")->setCurrentText(QStringLiteral("1"));
        w.connect_modbus();
        QCOMPARE(
            shown_messages(w),
            QStringList({"Connecting to COM7, baudrate=115200, parity=E, stopbits=1, bytesize=7",
                         "Connected to COM7"}));
        check_buttons(w, connected);
    }

    // FILE, DIR and FIFO are placeholders. Qt Test calls the data function before init, so the
    // fixture whose directory will hold these targets does not exist yet.
    void ports_that_cannot_be_opened_fail_and_keep_connect_usable_data() {
        QTest::addColumn<QString>("target");
        QTest::newRow("missing device") << QStringLiteral("/nonexistent/ttyX");
        QTest::newRow("regular file") << QStringLiteral("FILE");
        QTest::newRow("directory") << QStringLiteral("DIR");
        QTest::newRow("fifo") << QStringLiteral("FIFO");
        QTest::newRow("not a terminal") << QStringLiteral("/dev/null");
    }
    // Points COM2 at something that is not a usable serial port, checks how the failure is
    // reported, and then connects to COM3 from the same window to show that the failure left
    // nothing behind.
    void ports_that_cannot_be_opened_fail_and_keep_connect_usable() {
        QFETCH(QString, target);
        if (target == QLatin1String("FILE")) {
            target = fixture->runtime_dir.filePath(QStringLiteral("plain-file"));
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (target == QLatin1String("DIR")) {
            target = fixture->runtime_dir.path();
        } else if (target == QLatin1String("FIFO")) {
            target = fixture->runtime_dir.filePath(QStringLiteral("fifo"));
            // A plain open of a FIFO for reading blocks until a writer comes, so this row would
            // hang a window that opened its port without guarding against that.
            QCOMPARE(mkfifo(target.toLocal8Bit().constData(), 0600), 0);
        }
        // No slave has been started yet, so the directory may not exist. link() makes the symbolic
        // link even when its target is absent, which the missing device row depends on.
        QDir().mkpath(port_link_directory_for_test());
        QVERIFY(QFile::link(target, port_link_directory_for_test() + QStringLiteral("/COM2")));

        ModbusClientWindow w;
        child<QComboBox>(w, "com_combo")->setCurrentText(QStringLiteral("COM2"));
        // The reason, naming what the link points to, goes to the diagnostics stream.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^cannot open .*%1.*: (no such "
                                                               "device: is the adapter plugged "
                                                               "in\\?|not a serial device)$")
                                                    .arg(QRegularExpression::escape(target))));
        // The warning announced above has to be awaited before this click causes it. An announced
        // message that never arrives fails the test as well.
        QTest::mouseClick(child<QPushButton>(w, "connect_button"), Qt::LeftButton);
        QCOMPARE(status(w), QStringLiteral("Connection failed"));
        QCOMPARE(shown_messages(w).last(), QStringLiteral("Failed to connect to COM2"));
        check_buttons(w, disconnected);
        // The reason is on the status line, for the pointer and for a screen
        // reader, naming what the COM name opens.
        auto* status_line = child<QLabel>(w, "status_label");
        const QString reason = status_line->toolTip();
        // Both paths go into one arg() call, which fills the two places at once, so a percent sign
        // in the first path cannot be taken for a place marker. Either reason is accepted for
        // every target; the diagnostics pattern above allows the same two.
        QVERIFY2(
            QRegularExpression(QStringLiteral("^%1 \\(linked to %2\\): (no such device: is "
                                              "the adapter plugged in\\?|not a serial "
                                              "device)$")
                                   .arg(QRegularExpression::escape(port_link_directory_for_test() +
                                                                   QStringLiteral("/COM2")),
                                        QRegularExpression::escape(target)))
                .match(reason)
                .hasMatch(),
            qPrintable(reason));
        QCOMPARE(status_line->accessibleDescription(), reason);

        // Another port, then, and it works; the reason goes.
        fixture->start_slave(QStringLiteral("COM3"));
        // Same window, no restart: the failed attempt must have left Connect usable and no
        // half-open port in the way.
        child<QComboBox>(w, "com_combo")->setCurrentText(QStringLiteral("COM3"));
        QTest::mouseClick(child<QPushButton>(w, "connect_button"), Qt::LeftButton);
        QCOMPARE(status(w), QStringLiteral("Connected successfully"));
        QCOMPARE(status_line->toolTip(), QString());
        QCOMPARE(status_line->accessibleDescription(), QString());
    }

    void filter_hides_and_restores_entries_in_place() {
        ModbusClientWindow w;
        w.append_log(QStringLiteral("Connected to COM1"));
        w.append_log(QStringLiteral("Read request: 01 03 00 00 00 01 84 0a"));
        w.append_essential(QStringLiteral("Read successful"));
        w.append_log_without_timestamp(QStringLiteral("0000H:     1"));
        w.append_essential(QStringLiteral("Write request completed"));
        w.append_log(QStringLiteral("Wrote 1 to register 0000H"));
        // Taken while everything is shown, and used again below as the start of the full list.
        const QStringList all = shown_messages(w);
        QCOMPARE(all.size(), 6);

        auto* hide = child<QCheckBox>(w, "hide_checkbox");
        hide->setChecked(true);
        // Of the six entries, the two marked essential and the table line without a timestamp
        // stay. The three plain log entries go.
        QCOMPARE(shown_messages(w),
                 QStringList({"Read successful", "0000H:     1", "Write request completed"}));
        // Table lines and errors added while hidden show at once; other messages wait.
        w.append_log_without_timestamp(QStringLiteral("0001H:     2"));
        w.append_log(QStringLiteral("Stopped sending"));
        w.append_essential(QStringLiteral("Read error: shown"));
        const QStringList essential{"Read successful", "0000H:     1", "Write request completed",
                                    "0001H:     2", "Read error: shown"};
        QCOMPARE(shown_messages(w), essential);

        hide->setChecked(false);
        // "Stopped sending" comes back between the entries it was logged between, not at the end:
        // hidden entries keep their place.
        QCOMPARE(shown_messages(w),
                 all + QStringList({"0001H:     2", "Stopped sending", "Read error: shown"}));
        hide->setChecked(true);
        QCOMPARE(shown_messages(w), essential);
    }

    void a_refused_write_stays_an_error_while_hiding() {
        fixture->start_slave().set_fault(FaultySlave::Fault::exception_illegal_address);
        ModbusClientWindow w;
        connect_window(w);
        child<QCheckBox>(w, "hide_checkbox")->setChecked(true);
        w.write_registers();
        // The write runs in a thread that is a child of the window, and the write is over when no
        // such child is left. The macro keeps the event loop turning while it waits, which the
        // thread's queued signals need in order to reach the window.
        QTRY_COMPARE_WITH_TIMEOUT(w.findChildren<WriteThread*>().size(), 0, 20000);
        // "Write request completed" is logged for a refused write too; only the error line after
        // it tells that the slave did not accept the value.
        QCOMPARE(shown_messages(w),
                 QStringList({"Write request completed",
                              "Write error: slave 1 answered with exception 2 (illegal data "
                              "address)"}));
    }

    // With the filter on, every outcome and every failure the window and the
    // write worker log stays in view, and the steps that led to them do not.
    void outcomes_and_failures_stay_in_view_while_hiding() {
        FaultySlave& slave = fixture->start_slave();
        ModbusClientWindow w;
        // Where timing tells nothing of an echo: see connect_window_for_writes.
        child<QComboBox>(w, "baud_combo")->setCurrentText(QStringLiteral("115200"));
        connect_window(w);
        child<QCheckBox>(w, "hide_checkbox")->setChecked(true);
        child<QLineEdit>(w, "reg_input")->setText(QStringLiteral("5"));
        child<QLineEdit>(w, "count_input")->setText(QStringLiteral("1"));
        read_once(w);
        // The fault stays set until it is changed, so it meets the next read and then the first
        // write of the loop.
        slave.set_fault(FaultySlave::Fault::exception_illegal_address);
        read_once(w);
        // The refused write comes first and the accepted one second, so the expected log has an
        // error after the first completion line and none after the second.
        for (const auto fault :
             {FaultySlave::Fault::exception_illegal_address, FaultySlave::Fault::none}) {
            slave.set_fault(fault);
            w.write_registers();
            QTRY_COMPARE_WITH_TIMEOUT(w.findChildren<WriteThread*>().size(), 0, 20000);
        }
        // Refused by the worker before anything is sent.
        child<QLineEdit>(w, "write_input")->setText(QStringLiteral("70000"));
        w.write_registers();
        QTRY_COMPARE_WITH_TIMEOUT(w.findChildren<WriteThread*>().size(), 0, 20000);
        const QString refused =
            QStringLiteral("slave 1 answered with exception 2 (illegal data address)");
        // The table row expects the value 5 in register 5. The whole list in order also proves
        // that no intermediate step, such as connecting or sending a request, slipped past the
        // filter.
        QCOMPARE(
            shown_messages(w),
            QStringList{"Read successful"} + format_register_table(5, {5}) +
                QStringList({"Read error: " + refused, "Write request completed",
                             "Write error: " + refused, "Write request completed",
                             "Write error: value 70000 does not fit in a register (0-65535)"}));
    }

    // Before the log is cleared: not connected, a port with nothing on it,
    // and input refused.
    void failures_before_a_read_stay_in_view_while_hiding() {
        ModbusClientWindow w;
        child<QCheckBox>(w, "hide_checkbox")->setChecked(true);
        // Called before any connection exists, which gives "Not connected".
        w.read_registers();
        child<QComboBox>(w, "com_combo")->setCurrentText(QStringLiteral("COM7"));
        w.connect_modbus();
        // Started only after the window was built and COM7 had failed, so the window has to look
        // the port up when it connects. Had COM1 failed, its error would stand in the list below.
        fixture->start_slave();
        child<QComboBox>(w, "com_combo")->setCurrentText(QStringLiteral("COM1"));
        w.connect_modbus();
        // setText() does not consult the validator, so the text reaches toggle_timer as it is, and
        // that has to refuse it by itself.
        child<QLineEdit>(w, "interval_input")->setText(QStringLiteral("fast"));
        w.toggle_timer();
        QCOMPARE(shown_messages(w),
                 QStringList({"Not connected", "Failed to connect to COM7",
                              "Input error: Send Interval must be a decimal number of "
                              "milliseconds (1-1000)"}));
    }

    void clear_leaves_one_entry_shown_or_hidden_data() {
        QTest::addColumn<bool>("hidden");
        QTest::newRow("filter off") << false;
        QTest::newRow("filter on") << true;
    }
    void clear_leaves_one_entry_shown_or_hidden() {
        QFETCH(bool, hidden);
        ModbusClientWindow w;
        child<QCheckBox>(w, "hide_checkbox")->setChecked(hidden);
        w.append_essential(QStringLiteral("Read successful"));
        w.append_log_without_timestamp(QStringLiteral("0000H:     0"));
        QTest::mouseClick(child<QPushButton>(w, "clear_button"), Qt::LeftButton);
        // The entry about clearing is not essential. With the filter on, the log therefore looks
        // empty, and the entry appears once the filter is switched off; without the filter it is
        // the other way round.
        QCOMPARE(shown_messages(w), hidden ? QStringList() : QStringList{"Log cleared"});
        child<QCheckBox>(w, "hide_checkbox")->setChecked(!hidden);
        QCOMPARE(shown_messages(w), hidden ? QStringList{"Log cleared"} : QStringList());
    }

    void entries_show_as_plain_text_and_copy_exactly() {
        ModbusClientWindow w;
        w.append_log(QStringLiteral("x <b>y</b> &amp; z"));
        w.append_log_without_timestamp(QStringLiteral("  <i>indented</i>  "));
        QCOMPARE(shown_messages(w), QStringList({"x <b>y</b> &amp; z", "  <i>indented</i>  "}));

        auto* view = child<LogView>(w, "result_text");
        view->setFocus();
        QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
        // The clipboard holds the rows as shown, timestamps, markup characters and outer spaces
        // included, joined by newlines with none after the last.
        QCOMPARE(QApplication::clipboard()->text(), shown_rows(w).join(QLatin1Char('\n')));
    }

    void a_copy_cut_short_says_so_data() {
        QTest::addColumn<bool>("hidden");
        QTest::newRow("filter off") << false;
        QTest::newRow("filter on") << true;
    }
    void a_copy_cut_short_says_so() {
        QFETCH(bool, hidden);
        ModbusClientWindow w;
        child<QCheckBox>(w, "hide_checkbox")->setChecked(hidden);
        // Each table adds ten rows, so this gives about 20000 rows more than one copy may take.
        // Table rows are shown with the filter on as well, so both data rows expect the same
        // counts.
        const int reads = LogView::max_copy_rows / 10 + 2000;
        const std::vector<quint16> values(10, 7);
        for (int n = 0; n < reads; ++n)
            w.append_register_table(0, values);

        auto* view = child<LogView>(w, "result_text");
        view->setFocus();
        QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
        // There is no newline after the last row, hence the one added to the count.
        QCOMPARE(QApplication::clipboard()->text().count(QLatin1Char('\n')) + 1,
                 LogView::max_copy_rows);
        // Logged after the copy, so it is not among the selected rows it counts, and it has to be
        // visible with the filter on too.
        QCOMPARE(shown_messages(w).last(),
                 QStringLiteral("Copy incomplete: copied the first %1 of %2 selected rows; "
                                "select fewer rows to copy the rest")
                     .arg(LogView::max_copy_rows)
                     .arg(reads * 10));
    }

    void view_follows_the_newest_entry() {
        ModbusClientWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* view = child<LogView>(w, "result_text");
        for (int i = 0; i < 500; ++i)
            w.append_log_without_timestamp(QStringLiteral("line %1").arg(i));
        QVERIFY(view->verticalScrollBar()->maximum() > 0);
        QCOMPARE(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
        view->verticalScrollBar()->setValue(0);
        // The lines have no timestamp, so the filter keeps all 500 and there is still something to
        // scroll. The view was at the top just before, so it is switching the filter that brings
        // it back to the newest row.
        child<QCheckBox>(w, "hide_checkbox")->setChecked(true);
        QCOMPARE(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
    }

    void view_follows_only_from_the_bottom_data() {
        QTest::addColumn<QString>("operator_does");
        QTest::addColumn<bool>("follows");
        // The focus comes on the newest row.
        QTest::newRow("nothing") << "" << true;
        QTest::newRow("moves a page up") << "up" << false;
        QTest::newRow("moves to the top") << "top" << false;
        // The scroll bar is still at its end here, so its position alone cannot decide whether the
        // view follows: a selection made by the operator holds it too.
        QTest::newRow("selects a row at the bottom") << "select" << false;
        QTest::newRow("selects all") << "select all" << false;
        QTest::newRow("moves a page up, then presses End") << "up,end" << true;
        QTest::newRow("moves a page up, then back down") << "up,down" << true;
        QTest::newRow("selects a row, then presses End") << "select,end" << true;
        QTest::newRow("selects, scrolls up, then back to the bottom") << "select,up,bottom" << true;
    }
    // Fills the log, plays the listed steps, then adds rows as polling would, and checks whether
    // the view moved with them or stayed on the row being read.
    void view_follows_only_from_the_bottom() {
        QFETCH(QString, operator_does);
        QFETCH(bool, follows);
        ModbusClientWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* view = child<LogView>(w, "result_text");
        QScrollBar* bar = view->verticalScrollBar();
        for (int i = 0; i < 200; ++i)
            w.append_log_without_timestamp(QStringLiteral("line %1").arg(i));
        // With too few rows the top and the bottom would be the same place, and the cases that
        // must not follow would prove nothing.
        QVERIFY(bar->maximum() > 10);
        QCOMPARE(bar->value(), bar->maximum());

        view->setFocus();
        const int line = view->fontMetrics().lineSpacing();
        // Skipping empty parts turns the empty text of the "nothing" case into no steps at all
        // instead of one empty step.
        for (const QString& step : operator_does.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            if (step == QLatin1String("up"))
                QTest::keyClick(view, Qt::Key_PageUp);
            else if (step == QLatin1String("down"))
                QTest::keyClick(view, Qt::Key_PageDown);
            else if (step == QLatin1String("top"))
                QTest::keyClick(view, Qt::Key_Home);
            else if (step == QLatin1String("end"))
                QTest::keyClick(view, Qt::Key_End);
            else if (step == QLatin1String("bottom"))
                bar->setValue(bar->maximum()); // as dragging the slider down does
            else if (step == QLatin1String("select"))
                QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier,
                                  QPoint(5, line + line / 2));
            else if (step == QLatin1String("select all"))
                QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
        }
        const int before = bar->value();
        // The scroll bar counts in rows, so its value is also the index of the topmost row shown.
        const QString first_shown = view->row_text(before);
        for (int i = 0; i < 20; ++i)
            w.append_log(QStringLiteral("polled %1").arg(i));
        if (follows) {
            QCOMPARE(bar->value(), bar->maximum());
        } else {
            QCOMPARE(bar->value(), before);
            // The same scroll value is not enough: the row at that position must still hold the
            // same text.
            QCOMPARE(view->row_text(bar->value()), first_shown);
            // Shows that the new rows did lengthen the log below. In the selecting cases the bar
            // stood at its old maximum, so this fails if the maximum did not grow.
            QVERIFY(bar->value() < bar->maximum());
        }
    }

private:
    // Asked for anew at every call and not stored, because each test has a runtime directory of
    // its own and the path changes with it.
    static QString port_link_directory_for_test() {
        return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) +
               QStringLiteral("/modbus-rtu-client");
    }
};

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
