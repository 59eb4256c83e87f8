#pragma once

#include <QObject>
#include <QString>

class QWidget;

// Says a message through assistive technology without moving the focus: the
// outcome of an action, or a new choice in a list while it has the focus.
// A screen reader speaks a notification as it appears and keeps it in its
// history of messages, which is what this shows it, once per message. Qt 5
// and Qt before 6.8 have no announcement of their own to send.
class Announcer : public QObject {
    Q_OBJECT

public:
    // Its messages belong to the window.
    explicit Announcer(QWidget* window);

    void announce(const QString& message);
    QString message() const { return message_; }
    QWidget* window() const { return window_; }

private:
    QWidget* window_;
    QString message_;
};
