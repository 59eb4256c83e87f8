// The window as a screen reader and a keyboard user meet it: every control
// named, the tab order, the log's rows and selection, a dark desktop.

#include "sim_fixture.h"
#include "window_probe.h"

#include "activity_log.h"
#include "log_view.h"
#include "log_view_accessible.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>

#ifdef HAVE_QPA_ACCESSIBILITY
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#endif

namespace {

#ifdef HAVE_QPA_ACCESSIBILITY
// Assistive technology on for as long as it lives, as when a screen reader
// runs: the widgets tell of their changes, and each event goes to reader.
class AccessibilityOn {
public:
    explicit AccessibilityOn(QAccessible::UpdateHandler reader) {
        QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(true);
        QAccessible::installUpdateHandler(reader);
    }
    ~AccessibilityOn() {
        QAccessible::installUpdateHandler(nullptr);
        QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(false);
    }
    AccessibilityOn(const AccessibilityOn&) = delete;
    AccessibilityOn& operator=(const AccessibilityOn&) = delete;
};
#define NEEDS_ACCESSIBILITY_ON
#else
struct AccessibilityOn {
    explicit AccessibilityOn(QAccessible::UpdateHandler) {}
};
#define NEEDS_ACCESSIBILITY_ON QSKIP("Qt's private headers are needed to turn accessibility on")
#endif

// What a screen reader that reads the whole log on each of its changes has
// read.
QStringList log_rows_read;

void read_the_log(QAccessibleEvent* event) {
    if (!qobject_cast<LogView*>(event->object()))
        return;
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(event->object());
    if (!list || !list->isValid())
        return;
    for (int row = 0; row < list->childCount(); ++row)
        log_rows_read << list->child(row)->text(QAccessible::Name);
}

// The text each list to choose from was told to read, in order.
QStringList choices_told;

void record_choices(QAccessibleEvent* event) {
    if (event->type() == QAccessible::TextUpdated && qobject_cast<QComboBox*>(event->object()))
        choices_told << event->object()->objectName() + QLatin1Char('=') +
                            static_cast<QAccessibleTextUpdateEvent*>(event)->textInserted();
}

// What a screen reader was given to say without a move of the focus, in
// order.
QStringList announced;

// Heard as a reader that keeps what it was told of objects (Orca 48) hears
// it: the name it was last told of, as the notification shows.
QString notification_name;

void record_announcements(QAccessibleEvent* event) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(event->object());
    if (!iface || iface->role() != QAccessible::Notification)
        return;
    if (event->type() == QAccessible::NameChanged)
        notification_name = iface->text(QAccessible::Name);
    else if (event->type() == QAccessible::ObjectShow)
        announced << notification_name;
}

// The rows the log told a screen reader were added, in order.
QList<int> rows_told;
// Everything else the log told.
int other_log_events = 0;

void record_rows_told(QAccessibleEvent* event) {
    if (!qobject_cast<LogView*>(event->object()))
        return;
    if (event->type() == QAccessible::ObjectCreated)
        rows_told << event->child();
    else
        ++other_log_events;
}

// The rows a screen reader was told have the focus in the log, in order.
QList<int> focus_events;

void record_focus(QAccessibleEvent* event) {
    if (event->type() == QAccessible::Focus && qobject_cast<LogView*>(event->object()))
        focus_events << event->child();
}

// WCAG's contrast ratio between two colours, 1 to 21.
double contrast(QRgb a, QRgb b) {
    auto luminance = [](QRgb c) {
        auto channel = [](int v) {
            const double s = v / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How a part of a widget's picture reads: the colour most of it shows, its
// background, and the strongest contrast any of its pixels has with that.
struct Legibility {
    QRgb background = 0;
    double contrast = 1;
};
Legibility legibility(const QImage& image, const QRect& logical, double pixel_ratio) {
    const QRect area(int(logical.left() * pixel_ratio), int(logical.top() * pixel_ratio),
                     int(logical.width() * pixel_ratio), int(logical.height() * pixel_ratio));
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y)];
    Legibility seen;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            seen.background = it.key();
        }
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        seen.contrast = std::max(seen.contrast, contrast(it.key(), seen.background));
    return seen;
}

// A dark desktop's colours.
QPalette dark_palette() {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(45, 45, 45));
    dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
    dark.setColor(QPalette::Base, QColor(30, 30, 30));
    dark.setColor(QPalette::AlternateBase, QColor(45, 45, 45));
    dark.setColor(QPalette::Text, QColor(230, 230, 230));
    dark.setColor(QPalette::Button, QColor(45, 45, 45));
    dark.setColor(QPalette::ButtonText, QColor(230, 230, 230));
    dark.setColor(QPalette::Highlight, QColor(38, 79, 120));
    dark.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    dark.setColor(QPalette::Link, QColor(120, 170, 255));
    return dark;
}

// Puts the application's palette back as it was.
struct RestorePalette {
    QPalette previous = QApplication::palette();
    ~RestorePalette() { QApplication::setPalette(previous); }
};

} // namespace

class TestAccessibility : public QObject {
    Q_OBJECT

    std::unique_ptr<SimFixture> fixture;

private slots:
    void init() { fixture = std::make_unique<SimFixture>(); }
    void cleanup() { fixture.reset(); }

    void every_input_is_named_by_its_label_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("label");
        const std::pair<const char*, const char*> rows[] = {
            {"com_combo", "COM Port:"},
            {"baud_combo", "Baudrate:"},
            {"data_bits_combo", "Data Bits:"},
            {"parity_combo", "Parity:"},
            {"stop_bits_combo", "Stop Bits:"},
            {"addr_input", "Slave Address:"},
            {"reg_input", "Read Register Address (Hex):"},
            {"count_input", "Read Count:"},
            {"write_input", "Write Value:"},
            {"write_reg_input", "Write Register Address (Hex):"},
            {"write_count_input", "Write Count:"},
            {"interval_input", "Send Interval (ms):"},
        };
        for (const auto& [input, label] : rows)
            QTest::newRow(input) << QString::fromLatin1(input) << QString::fromLatin1(label);
    }

    void every_input_is_named_by_its_label() {
        QFETCH(QString, input);
        QFETCH(QString, label);
        ModbusClientWindow w;
        auto* widget = w.findChild<QWidget*>(input);
        QVERIFY(widget);
        QList<QLabel*> buddies;
        for (QLabel* candidate : w.findChildren<QLabel*>())
            if (candidate->buddy() == widget)
                buddies << candidate;
        QCOMPARE(buddies.size(), 1);
        QCOMPARE(buddies.front()->text(), label);

        // What assistive technology reads: the label as the input's own
        // label relation, and also as its name.
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
        QVERIFY(iface);
        bool labelled = false;
        for (const auto& relation : iface->relations(QAccessible::Label))
            labelled = labelled || relation.first->object() == buddies.front();
        QVERIFY(labelled);
        QCOMPARE(iface->text(QAccessible::Name), label);
    }

    // A reader speaks a list's choice from the text it reads (it has no
    // selection to look in on this platform), with the label as the name;
    // and a new choice is told as a change of that text.
    void every_list_reads_and_tells_its_choice_data() {
        QTest::addColumn<QString>("box");
        for (const char* box :
             {"com_combo", "baud_combo", "data_bits_combo", "parity_combo", "stop_bits_combo"})
            QTest::newRow(box) << QString::fromLatin1(box);
    }
    void every_list_reads_and_tells_its_choice() {
        NEEDS_ACCESSIBILITY_ON;
        QFETCH(QString, box);
        // On before the window is made, as with a reader already running:
        // Qt keeps the interface first made for a widget.
        choices_told.clear();
        AccessibilityOn on(record_choices);
        ModbusClientWindow w;
        auto* combo = w.findChild<QComboBox*>(box);
        QVERIFY(combo);
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(combo);
        QVERIFY(iface);
        QCOMPARE(iface->role(), QAccessible::ComboBox);
        QAccessibleTextInterface* text = iface->textInterface();
        QVERIFY(text);
        const auto reads = [&] { return text->text(0, text->characterCount()); };
        QCOMPARE(reads(), combo->currentText());
        QCOMPARE(iface->text(QAccessible::Value), combo->currentText());
        // Its list, to open and choose from.
        QCOMPARE(iface->childCount(), 1);
        QVERIFY(iface->child(0));
        QCOMPARE(iface->child(0)->object(), static_cast<QObject*>(combo->view()));
        QCOMPARE(iface->indexOfChild(iface->child(0)), 0);

        const int next = (combo->currentIndex() + 1) % combo->count();
        combo->setCurrentIndex(next);
        QCOMPARE(reads(), combo->itemText(next));
        QCOMPARE(choices_told, QStringList{box + QLatin1Char('=') + combo->itemText(next)});
    }

    // Nothing a user can reach goes without a name: a new input without a
    // label fails here even before the table above lists it.
    void nothing_goes_unnamed() {
        ModbusClientWindow w;
        for (QWidget* widget : w.findChildren<QWidget*>()) {
            if (!qobject_cast<QLineEdit*>(widget) && !qobject_cast<QComboBox*>(widget) &&
                !qobject_cast<QAbstractButton*>(widget))
                continue;
            if (qobject_cast<QComboBox*>(widget->parentWidget()))
                continue; // a combo box's own parts
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
            QVERIFY(iface);
            if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
                QVERIFY(!button->text().isEmpty());
                QCOMPARE(iface->text(QAccessible::Name), button->text());
            } else {
                QVERIFY2(!iface->relations(QAccessible::Label).isEmpty(),
                         qPrintable(widget->objectName()));
            }
        }
    }

    void the_tab_order_runs_row_by_row_data() {
        QTest::addColumn<bool>("backwards");
        QTest::newRow("Tab") << false;
        QTest::newRow("Shift+Tab") << true;
    }

    // The frequent actions and fields are a key away from anywhere in the
    // window, and each button's tooltip shows its key.
    void keys_reach_the_actions_from_anywhere() {
        FaultySlave& slave = fixture->start_slave();
        slave.set_register(0, 42);
        ModbusClientWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QCOMPARE(QApplication::focusWidget(), child<QWidget>(w, "addr_input"));
        const auto press = [&](Qt::Key key) {
            QTest::keyClick(QApplication::focusWidget(), key, Qt::AltModifier);
        };
        press(Qt::Key_C);
        QTRY_COMPARE(status(w), QStringLiteral("Connected successfully"));
        w.clear_results();
        press(Qt::Key_R);
        QTRY_COMPARE_WITH_TIMEOUT(status(w), QStringLiteral("Read successful"), 20000);
        press(Qt::Key_L);
        QCOMPARE(QApplication::focusWidget(), child<QWidget>(w, "result_text"));
        press(Qt::Key_V);
        auto* value = child<QLineEdit>(w, "write_input");
        QCOMPARE(QApplication::focusWidget(), value);
        QCOMPARE(value->selectedText(), value->text());
        QTest::keyClicks(value, QStringLiteral("7"));
        press(Qt::Key_W);
        QTRY_COMPARE_WITH_TIMEOUT(status(w), QStringLiteral("Write successful"), 20000);
        QCOMPARE(slave.register_value(0), 7);
        press(Qt::Key_S);
        QTRY_VERIFY(!child<QPushButton>(w, "read_button")->isEnabled());
        press(Qt::Key_S);
        QTRY_VERIFY(child<QPushButton>(w, "read_button")->isEnabled());
        press(Qt::Key_D);
        QTRY_COMPARE(status(w), QStringLiteral("Disconnected"));
        for (const char* name : {"connect_button", "read_button", "start_button", "write_button",
                                 "disconnect_button"}) {
            auto* push = child<QPushButton>(w, name);
            QVERIFY2(
                push->toolTip().endsWith(QStringLiteral("(%1)").arg(push->shortcut().toString())),
                name);
        }
    }

    // Tab goes through the controls as they are read: row by row from the
    // top, left to right within a row, and round again; Shift+Tab the same
    // way back, held nowhere on the way.
    void the_tab_order_runs_row_by_row() {
        QFETCH(bool, backwards);
        ModbusClientWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QWidget* first = child<QWidget>(w, "com_combo");
        first->setFocus();
        QList<QWidget*> order{first};
        for (int step = 0; step < 50; ++step) {
            if (backwards)
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
            else
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            if (QApplication::focusWidget() == first)
                break;
            order << QApplication::focusWidget();
        }
        QStringList names;
        for (QWidget* widget : order)
            names << widget->objectName();
        QStringList expected = {"com_combo",       "baud_combo",        "data_bits_combo",
                                "parity_combo",    "stop_bits_combo",   "addr_input",
                                "reg_input",       "count_input",       "write_input",
                                "write_reg_input", "write_count_input", "interval_input",
                                "connect_button",  "clear_button",      "hide_checkbox",
                                "result_text",     "web_label"};
        if (backwards)
            std::reverse(expected.begin() + 1, expected.end());
        QCOMPARE(names, expected);
        QCOMPARE(QApplication::focusWidget(), first);
    }

    // Whoever works the window by keyboard sees where the focus is, on
    // every stop, the log empty or not; the maker's link is one stop, a
    // link to assistive technology, its link ready for Return.
    void every_tab_stop_shows_the_focus() {
        ModbusClientWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QWidget* first = child<QWidget>(w, "com_combo");
        first->setFocus(Qt::TabFocusReason);
        QList<QWidget*> stops{first};
        for (int step = 0; step < 50; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            if (QApplication::focusWidget() == first)
                break;
            // Each stop once: a second Tab on the same widget is a stop
            // with nothing to show.
            QVERIFY2(!stops.contains(QApplication::focusWidget()),
                     qPrintable(QApplication::focusWidget()->objectName()));
            stops << QApplication::focusWidget();
        }
        QCOMPARE(QApplication::focusWidget(), first);
        auto* view = child<LogView>(w, "result_text");
        for (const char* log : {"empty", "with rows", "all selected"}) {
            if (log == QLatin1String("with rows"))
                for (int i = 0; i < 50; ++i)
                    w.append_log_without_timestamp(QStringLiteral("row %1").arg(i));
            if (log == QLatin1String("all selected"))
                view->select_all();
            for (QWidget* stop : stops) {
                stop->setFocus(Qt::TabFocusReason);
                QTRY_VERIFY(stop->hasFocus());
                const QImage focused = stop->grab().toImage();
                stop->clearFocus();
                QTRY_VERIFY(!stop->hasFocus());
                const QImage unfocused = stop->grab().toImage();
                QVERIFY2(
                    focused != unfocused,
                    qPrintable(stop->objectName() + QStringLiteral(", log ") + QLatin1String(log)));
            }
        }

        auto* web = child<QLabel>(w, "web_label");
        const QString address = QStringLiteral("https://www.example.com/");
        for (const auto reason : {Qt::TabFocusReason, Qt::BacktabFocusReason}) {
            web->clearFocus();
            web->setFocus(reason);
            QCOMPARE(web->selectedText(), address);
        }
        // The desktop turning dark lays the link out again; Return still
        // finds it highlighted.
        QPalette dark = w.palette();
        dark.setColor(QPalette::Window, Qt::black);
        dark.setColor(QPalette::WindowText, Qt::white);
        w.setPalette(dark);
        QVERIFY(web->hasFocus());
        QCOMPARE(web->selectedText(), address);
        QAccessibleInterface* link = QAccessible::queryAccessibleInterface(web);
        QCOMPARE(link->role(), QAccessible::Link);
        QCOMPARE(link->text(QAccessible::Name), address);
        QVERIFY(link->actionInterface()->actionNames().contains(
            QAccessibleActionInterface::pressAction()));
    }

    void the_log_shows_assistive_technology_its_rows_and_selection() {
        ModbusClientWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* view = child<LogView>(w, "result_text");
        for (int i = 0; i < 240; ++i) {
            if (i % 3 == 0)
                w.append_essential(QStringLiteral("Read successful"));
            else
                w.append_log(QStringLiteral("step %1").arg(i));
        }
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view);
        QVERIFY(list);
        QCOMPARE(list->role(), QAccessible::List);
        QCOMPARE(list->text(QAccessible::Name), QStringLiteral("Activity log"));
        QVERIFY(list->state().multiSelectable);
        QCOMPARE(list->childCount(), view->row_count());
        QCOMPARE(view->row_count(), 240);

        for (int row = 0; row < view->row_count(); ++row) {
            QAccessibleInterface* item = list->child(row);
            QVERIFY(item && item->isValid());
            QCOMPARE(item->role(), QAccessible::ListItem);
            QCOMPARE(item->text(QAccessible::Name), view->row_spoken_text(row));
            QCOMPARE(item->parent(), list);
            QCOMPARE(list->indexOfChild(item), row);
            QCOMPARE(list->child(row), item); // the same one when asked again
        }
        QVERIFY(!list->child(-1));
        QVERIFY(!list->child(view->row_count()));

        // The selection, as states of the rows, and the row at a point.
        view->setFocus();
        view->select_rows(5, 7);
        for (int row = 3; row <= 9; ++row)
            QCOMPARE(list->child(row)->state().selected, row >= 5 && row <= 7);
        QCOMPARE(list->focusChild(), list->child(7));
        view->scroll_to_newest();
        const int last = view->row_count() - 1;
        QVERIFY(list->child(0)->state().offscreen);
        QVERIFY(!list->child(last)->state().offscreen);
        const QRect last_rect = list->child(last)->rect();
        QVERIFY(!last_rect.isEmpty());
        QCOMPARE(list->childAt(last_rect.center().x(), last_rect.center().y()), list->child(last));

        // Rows numbered afresh by the filter: the old rows are gone, the new
        // ones are the essential messages.
        const QAccessible::Id old_id = QAccessible::uniqueId(list->child(1));
        child<QCheckBox>(w, "hide_checkbox")->setChecked(true);
        QCOMPARE(list->childCount(), view->row_count());
        QCOMPARE(view->row_count(), 80);
        QVERIFY(
            list->child(1)->text(QAccessible::Name).contains(QStringLiteral("Read successful")));
        QVERIFY(!QAccessible::accessibleInterface(old_id));
        w.clear_results();
        QCOMPARE(list->childCount(), view->row_count());
    }

    // A screen reader walking a log longer than the row interfaces kept
    // still holds the row with the focus: the same interface, valid, the one
    // the list names as focused, wherever the walk made room.
    void the_focused_row_outlives_a_walk_through_a_long_log() {
        ModbusClientWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        auto* view = child<LogView>(w, "result_text");
        for (int i = 0; i < LogViewAccessible::max_kept_rows + 1000; ++i)
            w.append_log_without_timestamp(QStringLiteral("row %1").arg(i));
        view->setFocus();
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view);
        // The children follow the current row down the log, a list of them
        // at a time.
        int named = 0;
        for (int row = 0; row < view->row_count(); row += LogView::accessible_rows) {
            view->select_rows(row, row);
            QVERIFY(list->focusChild());
            const QAccessible::Id focused = QAccessible::uniqueId(list->focusChild());
            for (int i = 0; i < list->childCount(); ++i)
                named += list->child(i)->text(QAccessible::Name).startsWith(QLatin1String("row "));
            QAccessibleInterface* held = QAccessible::accessibleInterface(focused);
            QVERIFY(held);
            QVERIFY(held->isValid());
            QCOMPARE(held->text(QAccessible::Name), QStringLiteral("row %1").arg(row));
            QCOMPARE(list->focusChild(), held);
        }
        QVERIFY(named > LogViewAccessible::max_kept_rows);
    }

    // A log of many rows offers the newest as the list's children, or those
    // around the current row: a reader counts them all as the list takes
    // the focus. Each child knows its place, and what the reader is told of
    // a row names the child it is.
    void a_long_log_offers_the_rows_around_the_current_row() {
        NEEDS_ACCESSIBILITY_ON;
        focus_events.clear();
        AccessibilityOn on(record_focus);
        ModbusClientWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        auto* view = child<LogView>(w, "result_text");
        constexpr int rows = 10000;
        for (int i = 0; i < rows; ++i)
            w.append_log_without_timestamp(QStringLiteral("row %1").arg(i));
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view);
        const auto row_of_child = [&](int index) {
            return list->child(index)->text(QAccessible::Name);
        };
        const auto name_of = [](int row) { return QStringLiteral("row %1").arg(row); };
        QCOMPARE(list->childCount(), LogView::accessible_rows);
        QCOMPARE(row_of_child(0), name_of(rows - LogView::accessible_rows));
        QCOMPARE(row_of_child(LogView::accessible_rows - 1), name_of(rows - 1));
        for (int i = 0; i < list->childCount(); ++i)
            QCOMPARE(list->indexOfChild(list->child(i)), i);
        QVERIFY(!list->child(LogView::accessible_rows));

        // Current rows at the top, in the middle, just above the newest
        // ones, and among them: always a child, the one the focus names.
        view->setFocus();
        for (int row : {0, 1, 5000, rows - LogView::accessible_rows - 1,
                        rows - LogView::accessible_rows, rows - 2}) {
            focus_events.clear();
            view->select_rows(row, row);
            QAccessibleInterface* focused = list->focusChild();
            QVERIFY(focused);
            QCOMPARE(focused->text(QAccessible::Name), name_of(row));
            QCOMPARE(focus_events.size(), 1);
            QCOMPARE(list->child(focus_events.first()), focused);
            QCOMPARE(list->indexOfChild(focused), focus_events.first());
        }

        // Rows that come stay out of an older current row's children; a row
        // handed out before the children moved is still the row it was.
        view->select_rows(5000, 5000);
        QAccessibleInterface* held = list->child(0);
        const QString held_name = held->text(QAccessible::Name);
        for (int i = 0; i < 500; ++i)
            w.append_log_without_timestamp(QStringLiteral("row %1").arg(rows + i));
        QCOMPARE(list->focusChild()->text(QAccessible::Name), name_of(5000));
        QCOMPARE(list->child(0), held);
        view->select_rows(rows + 499, rows + 499);
        QCOMPARE(list->indexOfChild(held), -1);
        QVERIFY(held->isValid());
        QCOMPARE(held->text(QAccessible::Name), held_name);
        QCOMPARE(row_of_child(LogView::accessible_rows - 1), name_of(rows + 499));
    }

    // However far below the view a row is, a screen reader finds it off
    // screen, with no place on it. A row's place in pixels ran past the range
    // of int once a font's height times the rows below passed two thousand
    // million, as a week or two of polling makes in the log's own font, and
    // some rows far below came back onto the screen.
    void rows_far_below_the_view_are_off_screen() {
        ActivityLog log;
        LogView view;
        view.resize(600, 400);
        view.set_log(&log);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // A font tall enough that some hundred thousand rows make the same
        // distance; set once the view is shown, so that none is drawn in it.
        QFont tall = view.font();
        tall.setPixelSize(16000);
        view.setFont(tall);
        const qint64 line = view.fontMetrics().lineSpacing();
        const int rows = int((qint64(1) << 32) / line + 100);
        for (int i = 0; i < rows; ++i)
            log.append(ActivityLog::Kind::data, QStringLiteral("row %1").arg(i));
        view.entries_appended();
        view.verticalScrollBar()->setValue(0);
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&view);
        const int below = int(view.viewport()->height() / line) + 1;
        int on_screen = 0;
        for (int row = below + 1; row < rows; ++row)
            on_screen += !view.row_rect(row).isEmpty();
        QCOMPARE(on_screen, 0);
        QVERIFY(list->child(list->childCount() - 1)->state().offscreen);
        QVERIFY(list->child(list->childCount() - 1)->rect().isEmpty());
    }

    // Every outcome on the status line is said as it comes, a failed
    // Connect with its reason, and the status line is what a reader's
    // command for the status bar finds; while polling, only a change is
    // said.
    void outcomes_are_said_as_they_come() {
        NEEDS_ACCESSIBILITY_ON;
        announced.clear();
        AccessibilityOn on(record_announcements);
        ModbusClientWindow w;
        auto* label = child<QLabel>(w, "status_label");
        QAccessibleInterface* status_bar = QAccessible::queryAccessibleInterface(label);
        QVERIFY(status_bar);
        QCOMPARE(status_bar->role(), QAccessible::StatusBar);
        QCOMPARE(status_bar->text(QAccessible::Name), QStringLiteral("Disconnected"));

        child<QComboBox>(w, "com_combo")->setCurrentText(QStringLiteral("COM7"));
        w.connect_modbus();
        const QString reason = status_bar->text(QAccessible::Description);
        QVERIFY(!reason.isEmpty());
        QCOMPARE(status_bar->text(QAccessible::Name), QStringLiteral("Connection failed"));
        QCOMPARE(announced, QStringList{QStringLiteral("Connection failed: ") + reason});

        announced.clear();
        w.read_registers();
        wait_for_reads(w);
        QCOMPARE(status(w), QStringLiteral("Read error"));
        QCOMPARE(announced.size(), 1);
        QVERIFY2(announced[0].startsWith(QStringLiteral("Read error: serial port ")),
                 qPrintable(announced[0]));

        FaultySlave& slave = fixture->start_slave();
        for (int r = 0; r < 12; ++r)
            slave.set_register(r, quint16(r * 7));
        child<QComboBox>(w, "com_combo")->setCurrentText(QStringLiteral("COM1"));
        announced.clear();
        connect_window(w);
        QVERIFY(status_bar->text(QAccessible::Description).isEmpty());
        read_once(w);
        child<QLineEdit>(w, "count_input")->setText(QStringLiteral("12"));
        read_once(w);
        // The values with the outcome, as a glance at the table gives them.
        const QStringList connected_and_read{
            QStringLiteral("Connected successfully"),
            QStringLiteral("Read successful: 0000H 0, 0001H 7, 0002H 14, 0003H 21, 0004H 28, "
                           "0005H 35, 0006H 42, 0007H 49, 0008H 56, 0009H 63"),
            QStringLiteral("Read successful: 0000H 0, 0001H 7, 0002H 14, 0003H 21, 0004H 28, "
                           "0005H 35, 0006H 42, 0007H 49, 0008H 56, 0009H 63, and 2 more")};
        QCOMPARE(announced, connected_and_read);

        // Polling says that it started, then only what changed; the same
        // outcome again and again says nothing more.
        announced.clear();
        child<QLineEdit>(w, "interval_input")->setText(QStringLiteral("10"));
        w.toggle_timer();
        QTRY_VERIFY_WITH_TIMEOUT(shown_messages(w).count(QStringLiteral("Read successful")) >= 7,
                                 20000);
        slave.set_register(3, 4444);
        QTRY_VERIFY_WITH_TIMEOUT(announced.contains(QStringLiteral("Changed: 0003H 4444")), 20000);
        w.toggle_timer();
        wait_for_reads(w);
        QCOMPARE(announced.first(), QStringLiteral("Polling started, every 10 ms"));
        QCOMPARE(announced.last(), QStringLiteral("Polling stopped"));
        QVERIFY2(announced.size() <= 4, qPrintable(announced.join(QLatin1Char('|'))));

        // A write says what it wrote, or why it failed.
        announced.clear();
        child<QLineEdit>(w, "write_input")->setText(QStringLiteral("1234"));
        child<QLineEdit>(w, "write_reg_input")->setText(QStringLiteral("5"));
        w.write_registers();
        QTRY_VERIFY_WITH_TIMEOUT(!announced.isEmpty(), 20000);
        QCOMPARE(announced, QStringList{QStringLiteral("Wrote 1234 to register 0005H")});
    }

    // Stop lets the poll's read on its way come, and tells it in the log;
    // said, its values would replace "Polling stopped" before a reader spoke
    // it. A read asked for afterwards is said whole again.
    void stop_is_said_last_while_the_polls_read_comes() {
        NEEDS_ACCESSIBILITY_ON;
        announced.clear();
        AccessibilityOn on(record_announcements);
        FaultySlave& slave = fixture->start_slave();
        ModbusClientWindow w;
        connect_window(w);
        // Within what Stop lets a slave take, so that the read comes.
        slave.set_answer_delay_ms(60);
        child<QLineEdit>(w, "interval_input")->setText(QStringLiteral("100"));
        // A busy machine may tell the read before the click: tried again.
        bool caught_on_its_way = false;
        for (int round = 0; round < 5 && !caught_on_its_way; ++round) {
            announced.clear();
            const int requests = shown_messages(w).filter(QStringLiteral("Read request")).size();
            w.toggle_timer();
            QDeadlineTimer bound(20000);
            while (shown_messages(w).filter(QStringLiteral("Read request")).size() == requests &&
                   !bound.hasExpired())
                QTest::qWait(1);
            w.toggle_timer();
            const QStringList at_stop = shown_messages(w);
            wait_for_reads(w);
            const QStringList after_stop = shown_messages(w).mid(at_stop.size());
            caught_on_its_way = after_stop.contains(QStringLiteral("Read successful"));
            QCOMPARE(announced.first(), QStringLiteral("Polling started, every 100 ms"));
            QCOMPARE(announced.last(), QStringLiteral("Polling stopped"));
        }
        QVERIFY(caught_on_its_way);
        slave.set_answer_delay_ms(0);
        announced.clear();
        read_once(w);
        QCOMPARE(announced.size(), 1);
        QVERIFY2(announced[0].startsWith(QStringLiteral("Read successful: 0000H ")),
                 qPrintable(announced[0]));
    }

    // A new choice in a list that has the focus is said; one made while the
    // list is not in use (by the program) is not.
    void a_new_choice_is_said_while_its_list_has_the_focus() {
        NEEDS_ACCESSIBILITY_ON;
        announced.clear();
        AccessibilityOn on(record_announcements);
        ModbusClientWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        auto* baud = child<QComboBox>(w, "baud_combo");
        baud->setCurrentText(QStringLiteral("9600"));
        QVERIFY(announced.isEmpty());
        baud->setFocus();
        QTRY_VERIFY(baud->hasFocus());
        QTest::keyClick(baud, Qt::Key_Down);
        QCOMPARE(baud->currentText(), QStringLiteral("19200"));
        QCOMPARE(announced, QStringList{QStringLiteral("19200")});
    }

    // The keyboard alone moves a current row through the log, as in a list,
    // starting at the newest; Shift stretches the selection from where it
    // began. Assistive technology follows the row the keys move to.
    // The newest row, current, follows the log as rows come, untold: the
    // reader keeps the row it was told has the focus, which says so, until
    // a key moves it. A reader that found its row no longer focused took
    // the log for left (Orca 48 ignored the focus then).
    void the_reader_keeps_its_row_while_the_newest_follows_the_log() {
        NEEDS_ACCESSIBILITY_ON;
        focus_events.clear();
        AccessibilityOn on(record_focus);
        ModbusClientWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        auto* view = child<LogView>(w, "result_text");
        for (int i = 0; i < 20; ++i)
            w.append_log_without_timestamp(QStringLiteral("row %1").arg(i));
        view->setFocus();
        // The list's own focus, then its row's.
        QTRY_VERIFY(!focus_events.isEmpty() && focus_events.last() >= 0);
        const int told_so_far = focus_events.size();
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view);
        QAccessibleInterface* told = list->focusChild();
        QVERIFY(told);
        QCOMPARE(told->text(QAccessible::Name), QStringLiteral("row 19"));
        for (int i = 20; i < 400; ++i)
            w.append_log_without_timestamp(QStringLiteral("row %1").arg(i));
        QCOMPARE(view->selection_cursor(), 399);
        QCOMPARE(list->focusChild(), told);
        QVERIFY(told->state().focused);
        QCOMPARE(list->child(list->indexOfChild(told)), told);
        for (int i = 0; i < list->childCount(); ++i)
            QCOMPARE(list->child(i)->state().focused, list->child(i) == told);
        QCOMPARE(focus_events.size(), told_so_far);
        // A key moves on from where the view is: the newest, told.
        QTest::keyClick(view, Qt::Key_End);
        QCOMPARE(focus_events.size(), told_so_far + 1);
        QCOMPARE(list->focusChild()->text(QAccessible::Name), QStringLiteral("row 399"));
        QVERIFY(!told->state().focused);
    }

    // Cleared or filtered while the reader was away, the log has fewer rows
    // than when it was left: rows come after that all the same, and the
    // focus comes on the newest.
    void back_on_a_log_cleared_and_grown_the_focus_is_on_the_newest() {
        ModbusClientWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        auto* view = child<LogView>(w, "result_text");
        auto* address = child<QLineEdit>(w, "addr_input");
        for (int i = 0; i < 50; ++i)
            w.append_log_without_timestamp(QStringLiteral("row %1").arg(i));
        view->setFocus();
        address->setFocus();
        w.clear_results();
        for (int i = 0; i < 5; ++i)
            w.append_log_without_timestamp(QStringLiteral("after %1").arg(i));
        view->setFocus();
        QCOMPARE(view->selection_cursor(), view->row_count() - 1);
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view);
        QVERIFY(list->focusChild());
        QCOMPARE(list->focusChild()->text(QAccessible::Name),
                 view->row_spoken_text(view->row_count() - 1));
    }

    void the_keyboard_moves_a_current_row_through_the_log() {
        focus_events.clear();
        AccessibilityOn on(record_focus);
        ModbusClientWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        auto* view = child<LogView>(w, "result_text");
        for (int i = 0; i < 200; ++i)
            w.append_log_without_timestamp(QStringLiteral("row %1").arg(i));
        view->setFocus();
        // The focus came on the newest row; with none current, the keys
        // start from there too.
        QCOMPARE(view->selection_cursor(), 199);
        view->select_rows(-1, -1);
        QScrollBar* bar = view->verticalScrollBar();
        bar->setValue(0);

        struct Step {
            Qt::Key key;
            bool shift;
            int first, last;
        };
        const int page = view->viewport()->height() / view->fontMetrics().lineSpacing();
        const Step steps[] = {
            {Qt::Key_Up, false, 199, 199}, // the first key: the newest row, though out of view
            {Qt::Key_Up, false, 198, 198},
            {Qt::Key_Up, true, 197, 198},
            {Qt::Key_PageUp, true, 197 - page, 198},
            {Qt::Key_Down, false, 198 - page, 198 - page}, // one row again, from the end moved
            {Qt::Key_Home, false, 0, 0},
            {Qt::Key_Up, false, 0, 0},
            {Qt::Key_Down, true, 0, 1},
            {Qt::Key_End, true, 0, 199},
            {Qt::Key_Down, false, 199, 199},
            {Qt::Key_PageUp, false, 199 - page, 199 - page},
            {Qt::Key_PageDown, true, 199 - page, 199},
        };
        for (const Step& step : steps) {
            QTest::keyClick(view, step.key, step.shift ? Qt::ShiftModifier : Qt::NoModifier);
            QCOMPARE(view->selection_first(), step.first);
            QCOMPARE(view->selection_last(), step.last);
            // The moved end is in view, and has the focus.
            const int cursor = view->selection_cursor();
            QVERIFY(!view->row_rect(cursor).isEmpty());
            QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view);
            QCOMPARE(list->indexOfChild(list->focusChild()), cursor);
            QVERIFY(list->child(cursor)->state().focused);
            QVERIFY(list->child(cursor)->state().selected);
#ifdef HAVE_QPA_ACCESSIBILITY
            QVERIFY(!focus_events.isEmpty());
            QCOMPARE(focus_events.back(), cursor);
#endif
        }
        QTest::keyClick(view, Qt::Key_Home);
        QTest::keyClick(view, Qt::Key_Down, Qt::ShiftModifier);
        QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("row 0\nrow 1"));

        // Rows picked stay in view while the log grows; End follows it again.
        w.append_log_without_timestamp(QStringLiteral("row 200"));
        QCOMPARE(bar->value(), 0);
        QTest::keyClick(view, Qt::Key_End);
        QCOMPARE(view->selection_cursor(), 200);
        w.append_log_without_timestamp(QStringLiteral("row 201"));
        QCOMPARE(bar->value(), bar->maximum());
        QCOMPARE(view->selection_first(), 201);
        QCOMPARE(view->selection_cursor(), 201);

        w.clear_results();
        QCOMPARE(view->selection_cursor(), -1);
        // Back on the log, the reader hears the current row, not only the list.
        QTest::keyClick(view, Qt::Key_End);
        focus_events.clear();
        child<QWidget>(w, "clear_button")->setFocus();
        view->setFocus();
#ifdef HAVE_QPA_ACCESSIBILITY
        QTRY_VERIFY(focus_events.contains(view->selection_cursor()));
#endif
        // Back on a log that grew meanwhile, the current row is the newest,
        // not the older one the reader left, taken for the latest reading.
        QTest::keyClick(view, Qt::Key_Up);
        child<QWidget>(w, "clear_button")->setFocus();
        w.append_log_without_timestamp(QStringLiteral("newer"));
        focus_events.clear();
        view->setFocus();
        QCOMPARE(view->selection_first(), view->row_count() - 1);
        QCOMPARE(view->selection_cursor(), view->row_count() - 1);
        QCOMPARE(bar->value(), bar->maximum());
#ifdef HAVE_QPA_ACCESSIBILITY
        QTRY_VERIFY(focus_events.contains(view->row_count() - 1));
#endif
        // Nothing new: the row picked stays.
        QTest::keyClick(view, Qt::Key_Up);
        child<QWidget>(w, "clear_button")->setFocus();
        view->setFocus();
        QCOMPARE(view->selection_cursor(), view->row_count() - 2);
    }

    // A row read out says what happened before when: the message first, a
    // table row as registers and values with the time of its read. The
    // screen shows the rows as they always were.
    void rows_are_read_message_first() {
        ModbusClientWindow w;
        auto* view = child<LogView>(w, "result_text");
        w.clear_results();
        w.append_essential(QStringLiteral("Read successful"));
        w.append_register_table(0x0FFE, std::vector<quint16>{7, 65535, 0, 1, 2, 3, 4, 5, 6, 7, 8});
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view);
        const QString time = view->row_text(1).mid(12, 8);
        QCOMPARE(view->row_text(1),
                 QStringLiteral("[%1 %2] Read successful").arg(view->row_text(1).mid(1, 10), time));
        QCOMPARE(list->child(1)->text(QAccessible::Name),
                 QStringLiteral("Read successful, ") + time);
        QCOMPARE(view->row_text(2), QStringLiteral("0FFEH:     7      1008H:     8"));
        QCOMPARE(list->child(2)->text(QAccessible::Name),
                 QStringLiteral("0FFEH: 7, 1008H: 8, read at ") + time);
        QCOMPARE(list->child(3)->text(QAccessible::Name),
                 QStringLiteral("0FFFH: 65535, read at ") + time);
        // The log's scroll bars have no value to tell: following the log
        // while polling moved one 30 times a second, and a reader that
        // handled each move fell seconds behind.
        for (QScrollBar* bar : {view->verticalScrollBar(), view->horizontalScrollBar()}) {
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(bar);
            QVERIFY(iface);
            QCOMPARE(iface->role(), QAccessible::ScrollBar);
            QVERIFY(!iface->valueInterface());
        }
    }

    // A reader asks the list what is selected, and selects through it, where
    // Qt carries a list's selection to it; the view keeps one run of rows.
    void the_log_offers_its_selection() {
#if QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
        QSKIP("Qt before 6.5 carries no list's selection to assistive technology");
#else
        ModbusClientWindow w;
        auto* view = child<LogView>(w, "result_text");
        for (int i = 0; i < 20; ++i)
            w.append_log_without_timestamp(QStringLiteral("row %1").arg(i));
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view);
        auto* selection = static_cast<QAccessibleSelectionInterface*>(
            list->interface_cast(QAccessible::SelectionInterface));
        QVERIFY(selection);
        QCOMPARE(selection->selectedItemCount(), 0);
        QVERIFY(selection->select(list->child(5)));
        QVERIFY(selection->select(list->child(6)));
        QVERIFY(!selection->select(list->child(9))); // not next to the run
        QCOMPARE(view->selection_first(), 5);
        QCOMPARE(view->selection_last(), 6);
        QCOMPARE(selection->selectedItemCount(), 2);
        QVERIFY(selection->selectedItem(1) == list->child(6));
        QVERIFY(selection->isSelected(list->child(5)));
        QVERIFY(!selection->isSelected(list->child(7)));
        QVERIFY(selection->unselect(list->child(5)));
        QVERIFY(selection->selectedItems() == QList<QAccessibleInterface*>{list->child(6)});
        QVERIFY(selection->selectAll());
        QCOMPARE(selection->selectedItemCount(), 20);
        QVERIFY(selection->clear());
        QCOMPARE(view->selection_first(), -1);
#endif
    }

    // Rows come faster than a reader can follow while polling: the first
    // after a quiet spell is told at once, those after it together with
    // the next tick, the newest standing for all.
    void new_rows_are_told_at_a_pace_a_reader_can_follow() {
        NEEDS_ACCESSIBILITY_ON;
        rows_told.clear();
        AccessibilityOn on(record_rows_told);
        ModbusClientWindow w;
        auto* view = child<LogView>(w, "result_text");
        for (int i = 0; i < 1000; ++i)
            w.append_log_without_timestamp(QStringLiteral("row %1").arg(i));
        QCOMPARE(rows_told, QList<int>{0});
        // Told as the child it is: the newest of those the list offers.
        QTRY_COMPARE_WITH_TIMEOUT(
            rows_told, (QList<int>{0, view->accessible_child(view->row_count() - 1)}), 10000);
        QCOMPARE(rows_told.last(), LogView::accessible_rows - 1);
        // Nothing new, nothing more told.
        QTest::qWait(1200);
        QCOMPARE(rows_told.size(), 2);
        // Rows gone with Clear before their tick are never told.
        w.append_log_without_timestamp(QStringLiteral("after a quiet spell"));
        w.append_log_without_timestamp(QStringLiteral("gone before its tick"));
        const int told_before_clear = rows_told.size();
        w.findChild<QPushButton*>(QStringLiteral("clear_button"))->click();
        QTest::qWait(1200);
        for (int i = told_before_clear; i < rows_told.size(); ++i)
            QVERIFY(rows_told[i] < view->row_count());
    }

    // Showing only the essential rows, or all again, is told in a message or
    // two, not row by row: a reorder would reach a reader as every row added
    // again, millions in a long log.
    void switching_what_the_log_shows_is_told_at_once() {
        NEEDS_ACCESSIBILITY_ON;
        ModbusClientWindow w;
        auto* view = child<LogView>(w, "result_text");
        for (int i = 0; i < 20000; ++i)
            w.append_log_without_timestamp(i % 100 ? QStringLiteral("row %1").arg(i)
                                                   : QStringLiteral("Read error: row %1").arg(i));
        rows_told.clear();
        other_log_events = 0;
        AccessibilityOn on(record_rows_told);
        auto* hide = w.findChild<QCheckBox*>();
        QVERIFY(hide);
        hide->click();
        QCOMPARE(rows_told, QList<int>{view->accessible_child(view->row_count() - 1)});
        hide->click();
        QCOMPARE(rows_told.size(), 2);
        QCOMPARE(rows_told.last(), view->accessible_child(view->row_count() - 1));
        QCOMPARE(other_log_events, 0);
    }

    // A screen reader may read the log up to the window's last moment, as
    // its widgets are hidden and taken down: what it reads then are the
    // rows the window showed, never memory the window has given back.
    void the_log_can_be_read_while_the_window_goes() {
        NEEDS_ACCESSIBILITY_ON;
        log_rows_read.clear();
        AccessibilityOn on(read_the_log);
        QStringList shown;
        {
            ModbusClientWindow w;
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            for (int i = 0; i < 40; ++i)
                w.append_log(QStringLiteral("step %1").arg(i));
            w.append_register_table(0x10, {100, 0, 65535});
            shown = shown_rows(w);
            QVERIFY(!log_rows_read.isEmpty());
            log_rows_read.clear();
        }
        for (const QString& row : std::as_const(log_rows_read))
            QVERIFY2(shown.contains(row), qPrintable(row));
    }

    // On a dark desktop the log's rows, selected or not, stand out from
    // their background as well as text must.
    void the_log_can_be_read_under_a_dark_palette() {
        RestorePalette restore;
        QApplication::setPalette(dark_palette());
        {
            ModbusClientWindow w;
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            auto* view = child<LogView>(w, "result_text");
            w.append_essential(QStringLiteral("Read successful"));
            w.append_essential(QStringLiteral("Write request completed"));
            w.append_register_table(0x10, {100, 0, 65535});
            view->select_rows(1, 1);
            const QImage image = view->viewport()->grab().toImage();
            const double ratio = image.width() / double(view->viewport()->width());
            for (int row = 0; row < view->row_count(); ++row) {
                const double c = legibility(image, view->row_rect(row), ratio).contrast;
                QVERIFY2(c >= 4.5, qPrintable(QStringLiteral("row %1 (\"%2\"): contrast %3")
                                                  .arg(row)
                                                  .arg(view->row_text(row))
                                                  .arg(c)));
            }
        }
    }

    // Every label stands out from its background as well as text must,
    // whether the desktop was dark when the window opened or turned dark
    // while it was open.
    void every_label_can_be_read_under_a_dark_palette_data() {
        QTest::addColumn<bool>("dark_before_opening");
        QTest::newRow("dark from the start") << true;
        QTest::newRow("turned dark while open") << false;
    }

    void every_label_can_be_read_under_a_dark_palette() {
        QFETCH(bool, dark_before_opening);
        RestorePalette restore;
        const QPalette dark = dark_palette();
        if (dark_before_opening)
            QApplication::setPalette(dark);
        ModbusClientWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        if (!dark_before_opening)
            QApplication::setPalette(dark);
        QTRY_COMPARE(w.palette().color(QPalette::Window), dark.color(QPalette::Window));
        const QImage image = w.grab().toImage();
        const double ratio = image.width() / double(w.width());
        int checked = 0;
        for (const QLabel* label : w.findChildren<QLabel*>()) {
            if (label->text().isEmpty() || !label->isVisible())
                continue;
            const Legibility seen =
                legibility(image, QRect(label->mapTo(&w, QPoint(0, 0)), label->size()), ratio);
            QCOMPARE(QColor(seen.background), dark.color(QPalette::Window));
            QVERIFY2(
                seen.contrast >= 4.5,
                qPrintable(
                    QStringLiteral("\"%1\": contrast %2").arg(label->text()).arg(seen.contrast)));
            ++checked;
        }
        QVERIFY(checked > 0);
    }
};

QTEST_MAIN(TestAccessibility)
#include "test_accessibility.moc"
