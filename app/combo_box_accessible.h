#pragma once

#include <QAccessibleWidget>

class Announcer;
class QComboBox;

// A list to choose from, as a screen reader needs it: named by its label,
// with its current choice as its value and as its text. Qt's own interface
// names a combo box by its current choice and offers the choice nowhere a
// reader looks for it (no selection on Qt before 6.5, no text), so a reader
// says the label and "combo box" and never the value.
class ComboBoxAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit ComboBoxAccessible(QComboBox* box);

    void* interface_cast(QAccessible::InterfaceType type) override;
    QString text(QAccessible::Text t) const override;
    QAccessible::State state() const override;
    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QStringList actionNames() const override;
    void doAction(const QString& action) override;

    // The current choice as read-only text.
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int start, int end) const override;
    int characterCount() const override;
    QRect characterRect(int) const override { return QRect(); }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* start, int* end) const override;

private:
    QComboBox* box() const;
};

// Shows boxes made from now on to assistive technology as above; called
// before the first box is made, as Qt keeps the interface it first made for
// a box.
void install_combo_box_accessible();

// Tells assistive technology each new choice of the box as a change of the
// text it reads, and has it spoken while the box has the focus: a reader
// speaks no change of a combo box's text or name on its own.
void tell_choices(QComboBox* box, Announcer* announcer);
