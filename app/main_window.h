#pragma once

#include "activity_log.h"
#include "spoken_results.h"

#include <QList>
#include <QMainWindow>

#include <memory>
#include <optional>
#include <vector>

class Announcer;
class ConnectionController;
class LogView;
class PortComboBox;
class QCheckBox;
class QComboBox;
class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;
class WebLinkLabel;

class ModbusClientWindow : public QMainWindow {
    Q_OBJECT

public:
    ModbusClientWindow();
    ~ModbusClientWindow() override;

    // The absolute path of a resource file: in the installed program's data
    // directory when running from an installation, else in the working directory.
    static QString resource_path(const QString& relative_path);

    QString get_timestamp() const;
    // Every entry, shown or hidden; the log benchmark fills it and measures by it.
    const ActivityLog& logs() const { return all_logs; }

public slots:
    void connect_modbus();
    void disconnect_modbus();
    void read_registers();
    void toggle_timer();
    void write_registers();

    void append_log(const QString& message);
    // An outcome or a failure: it stays in view while "Hide Non-Essential
    // Logs" is checked.
    void append_essential(const QString& message);
    void append_log_without_timestamp(const QString& message);
    // The lines of a result table, added as data entries in row order; they
    // read as format_register_table() gives them, stored as the values read.
    void append_register_table(int start, const std::vector<quint16>& values);
    void refresh_logs();
    void toggle_hide_logs(int state);
    void clear_results();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The window's parts, top to bottom; each sets the members it holds.
    void init_ui();
    QLayout* build_header(QWidget* central);
    QLayout* build_port_row(QWidget* central);
    QLayout* build_serial_row(QWidget* central);
    QLayout* build_read_row(QWidget* central);
    QLayout* build_write_row(QWidget* central);
    QLayout* build_interval_row(QWidget* central);
    QLayout* build_button_row(QWidget* central);
    QLayout* build_check_row(QWidget* central);
    QWidget* build_status(QWidget* central);
    QWidget* build_log_view(QWidget* central);
    void connect_signals();
    // Keys that reach the frequent actions and fields from anywhere in the
    // window, without walking the tab order.
    void add_shortcut_keys();
    // The reason of the last failed Connect, or none after a good one.
    void show_connect_failure(const QString& reason);
    void set_connected_buttons(bool connected);
    void set_start_label(const QString& text);
    // The serial settings are in force while a link is open, and the
    // interval while polling: only what is not in force can be edited.
    void set_settings_editable(bool editable);
    void show_read_request(int slave, int start, int count);
    void show_read_values(int start, const std::vector<quint16>& values, bool overtaken);
    void show_read_failure(const QString& description, bool overtaken);
    void show_read_stopped(const QString& description);
    // The status line, and a screen reader's announcement of it: each
    // outcome as it comes, with the reason of a failure where there is one;
    // while polling only a change, as the same outcome every interval would
    // drown all else a reader says.
    void show_status(const QString& status, const QString& reason = QString());
    // The status line, and in its place what a reader is told, if anything.
    void show_status_saying(const QString& status, const std::optional<QString>& spoken);
    void report(const QString& status, const QString& message, const QString& reason = QString());
    void report_not_connected();
    // Ends polling, so that no tick starts another read, and offers Read
    // again; false when it was not polling. What to log is the caller's.
    bool stop_polling();
    // One of the reads asked for has been told, whatever its outcome.
    void read_told();

    // Holds the link (`client`), the poll timer (`timer`) and every worker.
    ConnectionController* controller = nullptr;
    Announcer* announcer = nullptr;
    SpokenResults spoken_results;
    // Reads asked for and not yet told, and of them those the poll had
    // asked for when Stop came: theirs are the poll's values, which "Polling
    // stopped" must not be talked over with.
    int reads_untold = 0;
    int poll_reads_after_stop = 0;
    bool hide_non_essential = false;
    ActivityLog all_logs;

    QLabel* logo_label = nullptr;
    QLabel* company_label = nullptr;
    QLabel* tel_label = nullptr;
    WebLinkLabel* web_label = nullptr;
    PortComboBox* com_combo = nullptr;
    QComboBox* baud_combo = nullptr;
    QComboBox* data_bits_combo = nullptr;
    QComboBox* parity_combo = nullptr;
    QComboBox* stop_bits_combo = nullptr;
    QLineEdit* addr_input = nullptr;
    QLineEdit* reg_input = nullptr;
    QLineEdit* count_input = nullptr;
    QLineEdit* write_input = nullptr;
    QLineEdit* write_reg_input = nullptr;
    QLineEdit* write_count_input = nullptr;
    QLineEdit* interval_input = nullptr;
    QPushButton* connect_button = nullptr;
    QPushButton* read_button = nullptr;
    QPushButton* start_button = nullptr;
    QPushButton* write_button = nullptr;
    QPushButton* clear_button = nullptr;
    QPushButton* disconnect_button = nullptr;
    QCheckBox* hide_checkbox = nullptr;
    QLabel* status_label = nullptr;
    LogView* result_text = nullptr;
};
