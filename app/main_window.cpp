#include "main_window.h"

#include "announcer.h"
#include "combo_box_accessible.h"
#include "log_view.h"
#include "port_combo_box.h"
#include "register_table.h"
#include "request_input.h"
#include "status_line_accessible.h"
#include "web_link_label.h"
#include "window_placement.h"

#include "connection_controller.h"
#include "essential_phrases.h"
#include "modbus_link.h"
#include "port_names.h"
#include "rtu_preview.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString maker_name = QStringLiteral("QUARNEL CO ., LTD");
const QString maker_telephone = QStringLiteral("+1 555 0142 7788");
const QString maker_web = QStringLiteral("https://www.example.com/");
const QString hex_placeholder = QStringLiteral("Hex (0-FFFF, e.g., FF)");

// A label that names its input, for assistive technology as for the eye.
QLabel* label_for(const QString& text, QWidget* input, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setBuddy(input);
    return label;
}

// A label of the layout's fixed width, or wider where its text needs more in
// the window's font: a label cut short cannot be read.
QLabel* fixed_label(const QString& text, int width, QWidget* input, QWidget* parent,
                    const QString& style = QString()) {
    QLabel* label = label_for(text, input, parent);
    label->setContentsMargins(0, 0, 0, 0);
    if (!style.isEmpty())
        label->setStyleSheet(style);
    label->ensurePolished();
    label->setFixedWidth(std::max(width, label->sizeHint().width()));
    return label;
}

qreal densest_screen_ratio() {
    qreal ratio = 1;
    for (const QScreen* screen : QGuiApplication::screens())
        ratio = std::max(ratio, screen->devicePixelRatio());
    return ratio;
}

QLineEdit* line_edit(const QString& name, const QString& text, QWidget* parent) {
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(name);
    return edit;
}

QComboBox* combo(const QString& name, const QStringList& items, const QString& current,
                 QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->setObjectName(name);
    box->addItems(items);
    box->setCurrentText(current);
    return box;
}

QPushButton* button(const QString& name, const QString& text, bool enabled, QWidget* parent) {
    auto* push = new QPushButton(text, parent);
    push->setObjectName(name);
    push->setEnabled(enabled);
    // Return presses the button that has the focus, as Space does.
    push->setAutoDefault(true);
    return push;
}

// The handlers read plain ASCII digits, so a field accepts exactly those in
// every locale: no group separators ("1,000" in C, "1.000" in German) and no
// other digits (Arabic-Indic in Egypt), which would pass the field only to be
// refused when used.
QIntValidator* ascii_int_validator(int bottom, int top, QObject* parent) {
    auto* validator = new QIntValidator(bottom, top, parent);
    QLocale ascii = QLocale::c();
    ascii.setNumberOptions(QLocale::RejectGroupSeparator);
    validator->setLocale(ascii);
    return validator;
}

} // namespace

ModbusClientWindow::ModbusClientWindow() {
    setWindowTitle(QStringLiteral("Modbus RTU Client"));
    setGeometry(100, 100, 900, 600);
    // On a small screen, or a desktop scaled up, that would reach past the
    // screen's edge, with Disconnect and the log out of reach.
    fit_into_screen(this);
    controller = new ConnectionController(this);
    install_combo_box_accessible();
    announcer = new Announcer(this);
    init_ui();
    for (QComboBox* box : {static_cast<QComboBox*>(com_combo), baud_combo, data_bits_combo,
                           parity_combo, stop_bits_combo})
        tell_choices(box, announcer);
    // Not the maker's web link, where Return would open a browser.
    addr_input->setFocus(Qt::OtherFocusReason);
}

ModbusClientWindow::~ModbusClientWindow() {
    // The exchanges still running end promptly with outcomes that nobody
    // will see; their workers go before the widgets they would report to.
    delete controller;
    controller = nullptr;
    // The log, a member, goes before the widgets, which the base class takes
    // down afterwards: a screen reader may still read the view while they
    // are hidden, and it must not read a log that is gone.
    result_text->set_log(nullptr);
}

void ModbusClientWindow::closeEvent(QCloseEvent* event) {
    // The window may stay around a while after it is closed (the event loop
    // ends later, or an embedding program keeps it): no poll may start after
    // the operator closed it, and an exchange in flight ends now, without
    // waiting out its time-out. Nothing is logged; the log goes with the window.
    controller->close_link();
    QMainWindow::closeEvent(event);
}

void ModbusClientWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::PaletteChange || !web_label)
        return;
    // A style sheet fixes its widget's colours when it is applied, and a
    // label its link's colour when it lays the link out: after the desktop
    // turned from light to dark they would stay black and dark blue on a
    // dark background. Applied again, they take the colours now in force.
    for (QWidget* widget : findChildren<QWidget*>()) {
        const QString sheet = widget->styleSheet();
        if (sheet.isEmpty())
            continue;
        widget->setStyleSheet(QString());
        widget->setStyleSheet(sheet);
    }
    web_label->lay_out_again();
}

QString ModbusClientWindow::resource_path(const QString& relative_path) {
    // An installed program keeps its data in <prefix>/share/modbus-rtu-client,
    // beside <prefix>/bin where the executable lives.
    const QDir installed(QCoreApplication::applicationDirPath() +
                         QStringLiteral("/" MODBUS_RTU_CLIENT_DATA_FROM_BIN));
    if (installed.exists())
        return installed.absoluteFilePath(relative_path);
    return QDir::current().absoluteFilePath(relative_path);
}

void ModbusClientWindow::init_ui() {
    // The controls stand as laid out below; where the window is smaller than
    // they need (a small screen, a desktop at 200 %), they scroll, and the
    // window still fits on the screen.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("central_scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setFocusPolicy(Qt::NoFocus);
    setCentralWidget(scroll);
    auto* central = new QWidget(scroll);
    auto* main_layout = new QVBoxLayout(central);
    scroll->setWidget(central);

    QFont app_font;
    app_font.setPointSize(12);
    QApplication::setFont(app_font);
    // Qt 6 hands a new application font to widgets that already exist only
    // once the event loop runs, and the fixed label widths are measured
    // before that: the window takes the font at once.
    setFont(app_font);

    main_layout->addLayout(build_header(central));
    main_layout->addSpacing(10);
    main_layout->addLayout(build_port_row(central));
    main_layout->addLayout(build_serial_row(central));
    main_layout->addLayout(build_read_row(central));
    main_layout->addLayout(build_write_row(central));
    main_layout->addLayout(build_interval_row(central));
    main_layout->addLayout(build_button_row(central));
    main_layout->addLayout(build_check_row(central));
    main_layout->addWidget(build_status(central));
    main_layout->addWidget(build_log_view(central));

    connect_signals();
    add_shortcut_keys();
}

void ModbusClientWindow::add_shortcut_keys() {
    // Alt and a letter, as a dialog's buttons and fields take them on every
    // desktop; the labels are not marked, so they read as they always have.
    // A reader says a button's key with the button; the tooltip shows it.
    const auto on_button = [](QPushButton* push, const QString& key, const QString& what) {
        push->setShortcut(QKeySequence(key));
        push->setToolTip(QStringLiteral("%1 (%2)").arg(what, key));
    };
    on_button(connect_button, QStringLiteral("Alt+C"),
              QStringLiteral("Open the port with these settings"));
    on_button(read_button, QStringLiteral("Alt+R"), QStringLiteral("Read the registers once"));
    on_button(start_button, QStringLiteral("Alt+S"),
              QStringLiteral("Start or stop reading at the interval"));
    on_button(write_button, QStringLiteral("Alt+W"), QStringLiteral("Write the value"));
    on_button(disconnect_button, QStringLiteral("Alt+D"), QStringLiteral("Close the port"));
    const auto to_field = [this](QWidget* field, const QString& key) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, field, [field] {
            field->setFocus(Qt::ShortcutFocusReason);
            if (auto* edit = qobject_cast<QLineEdit*>(field))
                edit->selectAll();
        });
    };
    to_field(com_combo, QStringLiteral("Alt+P"));
    to_field(baud_combo, QStringLiteral("Alt+B"));
    to_field(addr_input, QStringLiteral("Alt+A"));
    to_field(reg_input, QStringLiteral("Alt+G"));
    to_field(write_input, QStringLiteral("Alt+V"));
    to_field(result_text, QStringLiteral("Alt+L"));
}

// The maker's header: logo, name, telephone and a web link that opens in the
// browser.
QLayout* ModbusClientWindow::build_header(QWidget* central) {
    auto* header = new QVBoxLayout();
    header->setAlignment(Qt::AlignCenter);
    logo_label = new QLabel(central);
    logo_label->setObjectName(QStringLiteral("logo_label"));
    logo_label->setAlignment(Qt::AlignCenter);
    const QString logo_path = resource_path(QStringLiteral("company.png"));
    if (QFileInfo::exists(logo_path)) {
        const QImage logo(logo_path);
        if (!logo.isNull()) {
            // 100 by 100 in the window's units, drawn from as many of the
            // image's pixels as the densest screen shows, so that it stays
            // sharp there too.
            const qreal ratio = densest_screen_ratio();
            QPixmap pixmap = QPixmap::fromImage(logo.scaled(
                QSize(100, 100) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
            pixmap.setDevicePixelRatio(ratio);
            logo_label->setPixmap(pixmap);
        }
    } else {
        logo_label->setText(QStringLiteral("Logo Missing"));
    }
    header->addWidget(logo_label, 0, Qt::AlignCenter);

    company_label = new QLabel(maker_name, central);
    company_label->setObjectName(QStringLiteral("company_label"));
    company_label->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 18px;"));
    company_label->setAlignment(Qt::AlignCenter);
    header->addWidget(company_label, 0, Qt::AlignCenter);

    tel_label = new QLabel(QStringLiteral("TEL: ") + maker_telephone, central);
    tel_label->setObjectName(QStringLiteral("tel_label"));
    tel_label->setAlignment(Qt::AlignCenter);
    header->addWidget(tel_label, 0, Qt::AlignCenter);

    web_label = new WebLinkLabel(QUrl(maker_web), central);
    web_label->setObjectName(QStringLiteral("web_label"));
    web_label->setAlignment(Qt::AlignCenter);
    header->addWidget(web_label, 0, Qt::AlignCenter);
    return header;
}

// The COM port, each name's device and whether it is there as its tooltip.
QLayout* ModbusClientWindow::build_port_row(QWidget* central) {
    auto* port_row = new QHBoxLayout();
    port_row->setSpacing(0);
    com_combo = new PortComboBox(central);
    com_combo->setObjectName(QStringLiteral("com_combo"));
    com_combo->addItems(com_port_names());
    com_combo->setCurrentText(QStringLiteral("COM1"));
    com_combo->setFixedWidth(180);
    com_combo->setContentsMargins(0, 0, 0, 0);
    com_combo->refresh_tooltips();
    port_row->addWidget(fixed_label(QStringLiteral("COM Port:"), 70, com_combo, central));
    port_row->addWidget(com_combo);
    port_row->addStretch();
    return port_row;
}

// Serial settings: four label-and-box pairs packed tight, as the fixed
// widths assume.
QLayout* ModbusClientWindow::build_serial_row(QWidget* central) {
    auto* serial_row = new QHBoxLayout();
    serial_row->setSpacing(5);
    const QString tight = QStringLiteral("margin: 0px; padding: 0px;");
    auto add_group = [&](const QString& text, QComboBox* box) {
        auto* group = new QHBoxLayout();
        group->setSpacing(0);
        QLabel* label = fixed_label(text, 70, box, central, tight);
        box->setFixedWidth(100);
        box->setContentsMargins(0, 0, 0, 0);
        box->setStyleSheet(tight);
        group->addWidget(label);
        group->addWidget(box);
        serial_row->addLayout(group);
    };
    baud_combo = combo(QStringLiteral("baud_combo"),
                       {QStringLiteral("1200"), QStringLiteral("2400"), QStringLiteral("4800"),
                        QStringLiteral("9600"), QStringLiteral("19200"), QStringLiteral("38400"),
                        QStringLiteral("57600"), QStringLiteral("115200")},
                       QStringLiteral("19200"), central);
    data_bits_combo =
        combo(QStringLiteral("data_bits_combo"), {QStringLiteral("7"), QStringLiteral("8")},
              QStringLiteral("8"), central);
    parity_combo = combo(QStringLiteral("parity_combo"),
                         {QStringLiteral("None"), QStringLiteral("Even"), QStringLiteral("Odd")},
                         QStringLiteral("None"), central);
    stop_bits_combo =
        combo(QStringLiteral("stop_bits_combo"), {QStringLiteral("1"), QStringLiteral("2")},
              QStringLiteral("2"), central);
    add_group(QStringLiteral("Baudrate:"), baud_combo);
    add_group(QStringLiteral("Data Bits:"), data_bits_combo);
    add_group(QStringLiteral("Parity:"), parity_combo);
    add_group(QStringLiteral("Stop Bits:"), stop_bits_combo);
    serial_row->addStretch();
    return serial_row;
}

// What Read and each poll ask for. The slave address is shared with Write.
QLayout* ModbusClientWindow::build_read_row(QWidget* central) {
    auto* read_row = new QHBoxLayout();
    addr_input = line_edit(QStringLiteral("addr_input"), QStringLiteral("1"), central);
    addr_input->setValidator(ascii_int_validator(1, 255, addr_input));
    reg_input = line_edit(QStringLiteral("reg_input"), QStringLiteral("0"), central);
    reg_input->setPlaceholderText(hex_placeholder);
    count_input = line_edit(QStringLiteral("count_input"), QStringLiteral("10"), central);
    count_input->setValidator(ascii_int_validator(1, 255, count_input));
    read_row->addWidget(label_for(QStringLiteral("Slave Address:"), addr_input, central));
    read_row->addWidget(addr_input);
    read_row->addWidget(
        label_for(QStringLiteral("Read Register Address (Hex):"), reg_input, central));
    read_row->addWidget(reg_input);
    read_row->addWidget(label_for(QStringLiteral("Read Count:"), count_input, central));
    read_row->addWidget(count_input);
    return read_row;
}

// What Write sends.
QLayout* ModbusClientWindow::build_write_row(QWidget* central) {
    auto* write_row = new QHBoxLayout();
    write_input = line_edit(QStringLiteral("write_input"), QStringLiteral("1"), central);
    write_reg_input = line_edit(QStringLiteral("write_reg_input"), QStringLiteral("0"), central);
    write_reg_input->setPlaceholderText(hex_placeholder);
    write_count_input =
        line_edit(QStringLiteral("write_count_input"), QStringLiteral("1"), central);
    write_count_input->setValidator(ascii_int_validator(1, 255, write_count_input));
    write_row->addWidget(label_for(QStringLiteral("Write Value:"), write_input, central));
    write_row->addWidget(write_input);
    write_row->addWidget(
        label_for(QStringLiteral("Write Register Address (Hex):"), write_reg_input, central));
    write_row->addWidget(write_reg_input);
    write_row->addWidget(label_for(QStringLiteral("Write Count:"), write_count_input, central));
    write_row->addWidget(write_count_input);
    return write_row;
}

// The poll period Start uses.
QLayout* ModbusClientWindow::build_interval_row(QWidget* central) {
    auto* interval_row = new QHBoxLayout();
    interval_row->setSpacing(0);
    interval_input = line_edit(QStringLiteral("interval_input"), QStringLiteral("100"), central);
    interval_row->addWidget(
        fixed_label(QStringLiteral("Send Interval (ms):"), 150, interval_input, central));
    interval_input->setFixedWidth(100);
    interval_input->setContentsMargins(0, 0, 0, 0);
    interval_input->setValidator(ascii_int_validator(1, 1000, interval_input));
    interval_row->addWidget(interval_input);
    interval_row->addStretch();
    return interval_row;
}

// The actions; those that need a connection start disabled.
QLayout* ModbusClientWindow::build_button_row(QWidget* central) {
    auto* button_row = new QHBoxLayout();
    connect_button =
        button(QStringLiteral("connect_button"), QStringLiteral("Connect"), true, central);
    read_button = button(QStringLiteral("read_button"), QStringLiteral("Read"), false, central);
    start_button = button(QStringLiteral("start_button"), QStringLiteral("Start"), false, central);
    write_button = button(QStringLiteral("write_button"), QStringLiteral("Write"), false, central);
    clear_button = button(QStringLiteral("clear_button"), QStringLiteral("Clear"), true, central);
    disconnect_button =
        button(QStringLiteral("disconnect_button"), QStringLiteral("Disconnect"), false, central);
    for (QPushButton* push :
         {connect_button, read_button, start_button, write_button, clear_button, disconnect_button})
        button_row->addWidget(push);
    return button_row;
}

// The log filter.
QLayout* ModbusClientWindow::build_check_row(QWidget* central) {
    auto* check_row = new QHBoxLayout();
    hide_checkbox = new QCheckBox(QStringLiteral("Hide Non-Essential Logs"), central);
    hide_checkbox->setObjectName(QStringLiteral("hide_checkbox"));
    check_row->addWidget(hide_checkbox);
    check_row->addStretch();
    return check_row;
}

// The status line: the outcome of the latest action.
QWidget* ModbusClientWindow::build_status(QWidget* central) {
    status_label = new QLabel(central);
    status_label->setObjectName(QStringLiteral("status_label"));
    // Before its text, which a running screen reader is told of at once.
    show_as_status_bar(status_label);
    status_label->setText(QStringLiteral("Disconnected"));
    return status_label;
}

// The activity log, in a fixed-pitch font so that result tables line up.
QWidget* ModbusClientWindow::build_log_view(QWidget* central) {
    result_text = new LogView(central);
    result_text->setObjectName(QStringLiteral("result_text"));
    // It has no label of its own on screen.
    result_text->setAccessibleName(QStringLiteral("Activity log"));
    QFont log_font(QStringLiteral("Courier New"), 12);
    // Where Courier New is not installed, fall back to another fixed-pitch font.
    log_font.setStyleHint(QFont::TypeWriter);
    result_text->setFont(log_font);
    result_text->setMinimumWidth(600);
    result_text->set_log(&all_logs);
    return result_text;
}

void ModbusClientWindow::connect_signals() {
    connect(controller, &ConnectionController::poll_due, this, &ModbusClientWindow::read_registers);
    connect(controller, &ConnectionController::read_started, this,
            &ModbusClientWindow::show_read_request);
    connect(controller, &ConnectionController::read_succeeded, this,
            &ModbusClientWindow::show_read_values);
    connect(controller, &ConnectionController::read_failed, this,
            &ModbusClientWindow::show_read_failure);
    connect(controller, &ConnectionController::read_stopped, this,
            &ModbusClientWindow::show_read_stopped);
    connect(controller, &ConnectionController::read_held, this, [this](int milliseconds) {
        append_log(held_back_text(std::chrono::milliseconds(milliseconds)));
    });
    connect(controller, &ConnectionController::write_log, this,
            [this](const QString& message, bool essential) {
                essential ? append_essential(message) : append_log(message);
            });
    connect(controller, &ConnectionController::write_status, this,
            [this](const QString& status, const QString& cause, int address, const QString& value,
                   bool overtaken) {
                if (!cause.isEmpty())
                    spoken_results.forget();
                if (overtaken)
                    return;
                show_status_saying(status, cause.isEmpty() ? SpokenResults::written(address, value)
                                                           : SpokenResults::failure(status, cause));
            });
    connect(connect_button, &QPushButton::clicked, this, &ModbusClientWindow::connect_modbus);
    connect(read_button, &QPushButton::clicked, this, &ModbusClientWindow::read_registers);
    connect(start_button, &QPushButton::clicked, this, &ModbusClientWindow::toggle_timer);
    connect(write_button, &QPushButton::clicked, this, &ModbusClientWindow::write_registers);
    connect(clear_button, &QPushButton::clicked, this, &ModbusClientWindow::clear_results);
    connect(disconnect_button, &QPushButton::clicked, this, &ModbusClientWindow::disconnect_modbus);
    // Qt 6.7 gave the state-changed signal its enumeration and deprecated
    // the one that carries an int.
#if QT_VERSION >= QT_VERSION_CHECK(6, 7, 0)
    connect(hide_checkbox, &QCheckBox::checkStateChanged, this,
            [this](Qt::CheckState state) { toggle_hide_logs(state); });
#else
    connect(hide_checkbox, &QCheckBox::stateChanged, this, &ModbusClientWindow::toggle_hide_logs);
#endif
    connect(result_text, &LogView::copy_cut_short, this, [this](int copied, int selected) {
        append_essential(essential::copy_incomplete +
                         QStringLiteral("copied the first %1 of %2 selected rows; "
                                        "select fewer rows to copy the rest")
                             .arg(copied)
                             .arg(selected));
    });
}

void ModbusClientWindow::set_start_label(const QString& text) {
    // A new label takes the button's key with it (to its mnemonic, none).
    const QKeySequence key = start_button->shortcut();
    start_button->setText(text);
    start_button->setShortcut(key);
}

void ModbusClientWindow::set_connected_buttons(bool connected) {
    // A button that is disabled while it has the focus passes it on to the
    // next one that can take it, which would be Clear: a second Space would
    // wipe the log. The focus goes to the button that takes over instead.
    QPushButton* const taking_over = connected ? read_button : connect_button;
    for (QPushButton* push :
         {connect_button, read_button, start_button, write_button, disconnect_button}) {
        const bool enabled = (push == connect_button) != connected;
        if (!enabled && push->hasFocus()) {
            taking_over->setEnabled(true);
            taking_over->setFocus(Qt::OtherFocusReason);
        }
    }
    connect_button->setEnabled(!connected);
    read_button->setEnabled(connected);
    start_button->setEnabled(connected);
    write_button->setEnabled(connected);
    disconnect_button->setEnabled(connected);
    set_settings_editable(!connected);
}

void ModbusClientWindow::set_settings_editable(bool editable) {
    const QString why = editable ? QString()
                                 : QStringLiteral("In use by the open connection; "
                                                  "Disconnect to change it");
    for (QComboBox* box : {static_cast<QComboBox*>(com_combo), baud_combo, data_bits_combo,
                           parity_combo, stop_bits_combo}) {
        box->setEnabled(editable);
        box->setToolTip(why);
    }
}

void ModbusClientWindow::show_status(const QString& status, const QString& reason) {
    const bool changed = status_label->text() != status;
    status_label->setText(status);
    if (changed || !controller->polling())
        announcer->announce(reason.isEmpty() ? status : status + QStringLiteral(": ") + reason);
}

void ModbusClientWindow::show_status_saying(const QString& status,
                                            const std::optional<QString>& spoken) {
    status_label->setText(status);
    if (spoken)
        announcer->announce(*spoken);
}

void ModbusClientWindow::report(const QString& status, const QString& message,
                                const QString& reason) {
    show_status(status, reason);
    append_essential(message);
}

void ModbusClientWindow::report_not_connected() {
    report(essential::not_connected, essential::not_connected);
}

// ---- Activity log -------------------------------------------------------

QString ModbusClientWindow::get_timestamp() const {
    // ASCII digits in every locale, like every other number in the log, so that
    // a copied log reads and sorts the same wherever it was made.
    return QLocale::c().toString(QDateTime::currentDateTime(),
                                 QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

void ModbusClientWindow::append_log(const QString& message) {
    all_logs.append_message(QDateTime::currentDateTime(), message, false);
    result_text->entries_appended();
}

void ModbusClientWindow::append_essential(const QString& message) {
    all_logs.append_message(QDateTime::currentDateTime(), message, true);
    result_text->entries_appended();
}

void ModbusClientWindow::append_log_without_timestamp(const QString& message) {
    all_logs.append(ActivityLog::Kind::data, message);
    result_text->entries_appended();
}

void ModbusClientWindow::append_register_table(int start, const std::vector<quint16>& values) {
    all_logs.append_table(start, values);
    result_text->entries_appended();
}

void ModbusClientWindow::refresh_logs() {
    result_text->rebuild(hide_non_essential);
    result_text->scroll_to_newest();
}

void ModbusClientWindow::toggle_hide_logs(int state) {
    hide_non_essential = state == Qt::Checked;
    refresh_logs();
}

void ModbusClientWindow::clear_results() {
    all_logs.clear();
    refresh_logs();
    append_log(QStringLiteral("Log cleared"));
}

// ---- Connection -----------------------------------------------------------

void ModbusClientWindow::connect_modbus() {
    try {
        SerialSettings settings;
        settings.port = com_combo->currentText();
        settings.baudrate = baud_combo->currentText().toInt();
        settings.bytesize = data_bits_combo->currentText().toInt();
        const QString parity = parity_combo->currentText();
        settings.parity = parity == QLatin1String("Even")  ? 'E'
                          : parity == QLatin1String("Odd") ? 'O'
                                                           : 'N';
        settings.stopbits = stop_bits_combo->currentText().toInt();
        append_log(
            QStringLiteral("Connecting to %1, baudrate=%2, parity=%3, stopbits=%4, bytesize=%5")
                .arg(settings.port)
                .arg(settings.baudrate)
                .arg(QLatin1Char(settings.parity))
                .arg(settings.stopbits)
                .arg(settings.bytesize));
        com_combo->refresh_tooltips();

        try {
            controller->open_link(settings);
        } catch (const ModbusError& error) {
            // Settings no link can be made with are an error of the input,
            // below; a link that would not open is a failed connection.
            if (!controller->has_link())
                throw;
            // The log keeps its one line; the reason is on the status line,
            // for whoever points at it or reads it out, and on the
            // diagnostics stream.
            show_connect_failure(error.description());
            show_status(QStringLiteral("Connection failed"), error.description());
            append_essential(essential::failed_to_connect + settings.port);
            return;
        }
        show_connect_failure(QString());
        show_status(QStringLiteral("Connected successfully"));
        append_log(QStringLiteral("Connected to %1").arg(settings.port));
        set_connected_buttons(true);
    } catch (const ModbusError& error) {
        show_connect_failure(error.description());
        report(QStringLiteral("Connection error"),
               essential::connection_error + error.description(), error.description());
    } catch (const std::exception& error) {
        show_connect_failure(QString::fromLocal8Bit(error.what()));
        report(QStringLiteral("Connection error"),
               essential::connection_error + QString::fromLocal8Bit(error.what()),
               QString::fromLocal8Bit(error.what()));
    }
}

void ModbusClientWindow::show_connect_failure(const QString& reason) {
    status_label->setToolTip(reason);
    status_label->setAccessibleDescription(reason);
}

void ModbusClientWindow::disconnect_modbus() {
    if (stop_polling())
        append_log(QStringLiteral("Stopped sending"));
    if (controller->close_link()) {
        // What the closed link still tells is not said (it is overtaken).
        reads_untold = poll_reads_after_stop = 0;
        spoken_results.forget();
        show_status(QStringLiteral("Disconnected"));
        append_log(QStringLiteral("Disconnected"));
        set_connected_buttons(false);
    }
}

// ---- Reading --------------------------------------------------------------

void ModbusClientWindow::read_registers() {
    if (!controller->has_link())
        return report_not_connected();
    const auto input = parse_read_input(addr_input->text(), reg_input->text(), count_input->text());
    if (const auto* refusal = std::get_if<InputRefusal>(&input))
        return report(refusal->status, refusal->message);
    const ReadRequest& request = std::get<ReadRequest>(input);

    // The request is told when its turn comes (show_read_request), so that
    // the log tells each exchange whole, as the line sees them.
    // Counted first: a read refused at once is told before read() returns.
    ++reads_untold;
    controller->read(request.start, request.count, request.slave);
}

void ModbusClientWindow::read_told() {
    reads_untold = std::max(0, reads_untold - 1);
    if (poll_reads_after_stop > 0 && --poll_reads_after_stop == 0)
        spoken_results.forget();
}

void ModbusClientWindow::show_read_request(int slave, int start, int count) {
    // Told before the link has its say, so that a request it refuses (a
    // slave no one answers at) is still shown as it would have gone out.
    append_log(QStringLiteral("Read request: %1")
                   .arg(format_frame(build_read_request(slave, start, count))));
}

void ModbusClientWindow::show_read_values(int start, const std::vector<quint16>& values,
                                          bool overtaken) {
    // Said with the values, and while polling only what changed: the same
    // outcome every interval would drown all else a reader says.
    std::optional<QString> spoken;
    if (poll_reads_after_stop == 0)
        spoken =
            spoken_results.read(start, values, controller->polling(), SpokenResults::Clock::now());
    read_told();
    if (!overtaken)
        show_status_saying(essential::read_successful, spoken);
    append_essential(essential::read_successful);
    append_register_table(start, values);
}

void ModbusClientWindow::show_read_failure(const QString& description, bool overtaken) {
    // A read that Stop or Disconnect ended is told in the log; the status
    // line keeps what the operator did since.
    read_told();
    spoken_results.forget();
    if (overtaken)
        return append_essential(essential::read_error + description);
    const QString status = QStringLiteral("Read error");
    const bool changed = status_label->text() != status;
    show_status_saying(status,
                       changed || !controller->polling()
                           ? std::optional<QString>(SpokenResults::failure(status, description))
                           : std::nullopt);
    append_essential(essential::read_error + description);
}

void ModbusClientWindow::show_read_stopped(const QString& description) {
    // The operator's Stop, told where the read stood; the status line keeps
    // the Stop itself.
    read_told();
    append_log(QStringLiteral("Read %1").arg(description));
}

void ModbusClientWindow::toggle_timer() {
    if (stop_polling()) {
        append_log(QStringLiteral("Stopped sending"));
        return;
    }
    const auto input = parse_poll_interval(interval_input->text());
    if (const auto* refusal = std::get_if<InputRefusal>(&input))
        return report(refusal->status, refusal->message);
    const int interval = std::get<int>(input);
    controller->start_polling(interval);
    set_start_label(QStringLiteral("Stop"));
    read_button->setEnabled(false);
    interval_input->setEnabled(false);
    interval_input->setToolTip(QStringLiteral("Taken when polling started; Stop to change it"));
    append_log(QStringLiteral("Started sending with interval %1 ms").arg(interval));
    // The button's new label under the focus is not read out again.
    announcer->announce(SpokenResults::polling_started(interval));
}

bool ModbusClientWindow::stop_polling() {
    if (!controller->stop_polling())
        return false;
    set_start_label(QStringLiteral("Start"));
    read_button->setEnabled(true);
    interval_input->setEnabled(true);
    interval_input->setToolTip(QString());
    // The poll's reads still on their way are told in the log and the
    // status line; said, their values would replace "Polling stopped"
    // before a reader has spoken it.
    poll_reads_after_stop = reads_untold;
    if (poll_reads_after_stop == 0)
        spoken_results.forget();
    announcer->announce(SpokenResults::polling_stopped());
    return true;
}

// ---- Writing --------------------------------------------------------------

void ModbusClientWindow::write_registers() {
    if (!controller->has_link())
        return report_not_connected();
    const auto input = parse_write_input(write_input->text(), write_reg_input->text(),
                                         write_count_input->text(), addr_input->text());
    if (const auto* refusal = std::get_if<InputRefusal>(&input))
        return report(refusal->status, refusal->message);
    const WriteRequest& request = std::get<WriteRequest>(input);

    if (!controller->write(request.address, request.value, request.slave))
        report(QStringLiteral("Write error"),
               essential::write_error +
                   QStringLiteral("the system could not start a thread for the write; "
                                  "nothing was sent"));
}
