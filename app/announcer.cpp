#include "announcer.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QWidget>

namespace {

// A notification that is never drawn: it exists for assistive technology
// only, as the message it was last given.
class AnnouncerAccessible : public QAccessibleObject {
public:
    explicit AnnouncerAccessible(Announcer* announcer) : QAccessibleObject(announcer) {}

    QAccessibleInterface* parent() const override {
        return QAccessible::queryAccessibleInterface(announcer()->window());
    }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Name ? announcer()->message() : QString();
    }
    QAccessible::Role role() const override { return QAccessible::Notification; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.readOnly = true;
        return s;
    }

private:
    Announcer* announcer() const { return static_cast<Announcer*>(object()); }
};

QAccessibleInterface* announcer_accessible_factory(const QString&, QObject* object) {
    if (auto* announcer = qobject_cast<Announcer*>(object))
        return new AnnouncerAccessible(announcer);
    return nullptr;
}

} // namespace

Announcer::Announcer(QWidget* window) : QObject(window), window_(window) {
    static const bool installed =
        (QAccessible::installFactory(&announcer_accessible_factory), true);
    Q_UNUSED(installed);
}

void Announcer::announce(const QString& message) {
    message_ = message;
    if (!QAccessible::isActive() || message.isEmpty())
        return;
    // A reader speaks a notification when it is shown; one that keeps what
    // it was told of objects (Orca 48, Debian 13) learns the new message
    // first, or says the first one again and again.
    QAccessibleEvent renamed(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&renamed);
    QAccessibleEvent event(this, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&event);
}
