#pragma once

#include <QAccessibleWidget>
#include <QHash>

class LogView;
class QAccessibleInterface;
class QObject;
class QString;

// What the activity log shows, as assistive technology sees it: a list whose
// children are the rows the view shows (all entries, or the essential ones
// while hiding), each named by its text and marked when selected. Row
// interfaces are made only when asked for, so a log of millions of rows
// costs nothing until a screen reader walks it.
class LogViewAccessible : public QAccessibleWidget {
public:
    explicit LogViewAccessible(LogView* view);
    ~LogViewAccessible() override;

    QAccessible::State state() const override;
    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    QAccessibleInterface* focusChild() const override;

    // So many row interfaces are kept at most; past that they are dropped
    // all at once, but for the focused row's, and made again when asked for.
    static constexpr int max_kept_rows = 100000;

private:
    LogView* view() const;
    // Drops the row interfaces handed out, all but the one of row keep.
    void forget_rows(int keep = -1) const;

    // The row interfaces handed out, by row, for the rows as the view
    // numbered them when they were made.
    mutable QHash<int, unsigned> rows_;
    mutable quint64 rows_generation_ = 0;
};

// The factory that Qt asks for a LogView's interface.
QAccessibleInterface* log_view_accessible_factory(const QString& class_name, QObject* object);
