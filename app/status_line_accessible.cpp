/*
 * Gives a label marked with a dynamic property an accessible interface in the status bar role,
 * named by the label's current text; the factory returns null for other objects, which leaves them
 * to Qt's other factories.
 */
#include "status_line_accessible.h"

#include <QAccessibleWidget>
#include <QLabel>

namespace {

const char status_bar_property[] = "shown_as_status_bar";

class StatusLineAccessible : public QAccessibleWidget {
public:
    explicit StatusLineAccessible(QLabel* label)
        : QAccessibleWidget(label, QAccessible::StatusBar) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name)
            return static_cast<QLabel*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* status_line_accessible_factory(const QString&, QObject* object) {
    auto* label = qobject_cast<QLabel*>(object);
    if (label && label->property(status_bar_property).toBool())
        return new StatusLineAccessible(label);
    return nullptr;
}

} // namespace

void show_as_status_bar(QLabel* label) {
    // The static initialiser runs on the first call only, so marking further labels does not
    // install the factory again.
    static const bool installed =
        (QAccessible::installFactory(&status_line_accessible_factory), true);
    Q_UNUSED(installed);
    label->setProperty(status_bar_property, true);
}
