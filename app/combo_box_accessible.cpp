/*
 * Presents a combo box that is not editable to assistive technology as a control with a readable
 * text, an open or closed state and its list as the only child. Qt creates the interface through
 * the installed factory when one is asked for. Separately, tell_choices() follows the box's
 * changes and reports each new text.
 */
#include "combo_box_accessible.h"

#include "announcer.h"

#include <QAbstractItemView>
#include <QComboBox>

ComboBoxAccessible::ComboBoxAccessible(QComboBox* box)
    : QAccessibleWidget(box, QAccessible::ComboBox) {}

QComboBox* ComboBoxAccessible::box() const {
    // Holds because the constructor accepts only a combo box.
    return static_cast<QComboBox*>(widget());
}

void* ComboBoxAccessible::interface_cast(QAccessible::InterfaceType type) {
    // The result travels as a void pointer, so it must be converted to the text interface first;
    // the bare object address could point at another base.
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
}

QString ComboBoxAccessible::text(QAccessible::Text t) const {
    if (t == QAccessible::Value)
        return box()->currentText();
    // The name: the accessible name if one was given, else the label whose
    // buddy the box is.
    return QAccessibleWidget::text(t);
}

QAccessible::State ComboBoxAccessible::state() const {
    QAccessible::State s = QAccessibleWidget::state();
    s.expandable = true;
    s.expanded = box()->view()->isVisible();
    return s;
}

// The list view is the one child, and child() and indexOfChild() must agree with that.
int ComboBoxAccessible::childCount() const {
    return 1;
}

QAccessibleInterface* ComboBoxAccessible::child(int index) const {
    return index == 0 ? QAccessible::queryAccessibleInterface(box()->view()) : nullptr;
}

int ComboBoxAccessible::indexOfChild(const QAccessibleInterface* child) const {
    return child && child->object() == box()->view() ? 0 : -1;
}

QStringList ComboBoxAccessible::actionNames() const {
    return QStringList{showMenuAction()} + QAccessibleWidget::actionNames();
}

void ComboBoxAccessible::doAction(const QString& action) {
    // Both actions toggle the list, so a second press closes it.
    if (action == showMenuAction() || action == pressAction()) {
        if (box()->view()->isVisible())
            box()->hidePopup();
        else
            box()->showPopup();
        return;
    }
    QAccessibleWidget::doAction(action);
}

QString ComboBoxAccessible::text(int start, int end) const {
    // The end is exclusive: 1 to 4 of "COM10" gives "OM1".
    return box()->currentText().mid(start, end - start);
}

int ComboBoxAccessible::characterCount() const {
    return box()->currentText().size();
}

// The whole text is one run without attributes, whatever the offset.
QString ComboBoxAccessible::attributes(int, int* start, int* end) const {
    *start = 0;
    *end = characterCount();
    return QString();
}

namespace {

QAccessibleInterface* combo_box_accessible_factory(const QString&, QObject* object) {
    auto* box = qobject_cast<QComboBox*>(object);
    // Returning null for an editable box leaves it to the other factories.
    if (box && !box->isEditable())
        return new ComboBoxAccessible(box);
    return nullptr;
}

} // namespace

void install_combo_box_accessible() {
    // The static's initializer runs once, so repeated calls install one factory.
    static const bool installed =
        (QAccessible::installFactory(&combo_box_accessible_factory), true);
    Q_UNUSED(installed);
}

// The connection ends with the box. The announcer is held by plain pointer and must live as long
// as the box can change.
void tell_choices(QComboBox* box, Announcer* announcer) {
    QObject::connect(box, &QComboBox::currentTextChanged, box,
                     [box, announcer, before = box->currentText()](const QString& after) mutable {
                         if (QAccessible::isActive()) {
                             QAccessibleTextUpdateEvent event(box, 0, before, after);
                             QAccessible::updateAccessibility(&event);
                         }
                         // Kept up to date even while accessibility is inactive, so that the first
                         // event after it starts names the right old text.
                         before = after;
                         // An open list speaks the item it moves to itself.
                         if (box->hasFocus() && !box->view()->isVisible())
                             announcer->announce(after);
                     });
}
