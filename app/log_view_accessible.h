#pragma once

#include <QAccessibleWidget>
#include <QtGlobal>
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
#include <QAccessibleSelectionInterface>
#endif
#include <QHash>

#include <utility>

class LogView;
class QAccessibleInterface;
class QObject;
class QString;

// What the activity log shows, as assistive technology sees it: a list whose
// children are rows the view shows (all entries, or the essential ones while
// hiding), those that LogView::accessible_first_row() begins, each named by
// its text and marked when selected. Row
// interfaces are made only when asked for, so a log of millions of rows
// costs nothing until a screen reader walks it. Where Qt carries a list's
// selection to assistive technology (6.5 on), the selection is offered too.
class LogViewAccessible : public QAccessibleWidget
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    ,
                          public QAccessibleSelectionInterface
#endif
{
public:
    explicit LogViewAccessible(LogView* view);
    ~LogViewAccessible() override;

    QAccessible::State state() const override;
    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    QAccessibleInterface* focusChild() const override;
    void* interface_cast(QAccessible::InterfaceType type) override;

#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    int selectedItemCount() const override;
    // A screen reader asks for the selected rows one by one; asked for all
    // at once, it gets the first max_listed_selection of them, for a log
    // selected whole may hold millions.
    QList<QAccessibleInterface*> selectedItems() const override;
    QAccessibleInterface* selectedItem(int selection_index) const override;
    bool isSelected(QAccessibleInterface* item) const override;
    bool select(QAccessibleInterface* item) override;
    bool unselect(QAccessibleInterface* item) override;
    bool selectAll() override;
    bool clear() override;
    static constexpr int max_listed_selection = 1000;
#endif

    // So many row interfaces are kept at most; past that they are dropped
    // all at once, but for the focused row's, and made again when asked for.
    static constexpr int max_kept_rows = 100000;

private:
    LogView* view() const;
    // The interface of a row, made when first asked for.
    QAccessibleInterface* row_interface(int row) const;
    // The row a row interface of this view stands for; -1 for any other.
    int row_of(const QAccessibleInterface* child) const;
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    // The first selected child and how many follow it selected.
    std::pair<int, int> selected_children() const;
#endif
    // Drops the row interfaces handed out, all but the one of row keep.
    void forget_rows(int keep = -1) const;

    // The row interfaces handed out, by row, for the rows as the view
    // numbered them when they were made.
    mutable QHash<int, unsigned> rows_;
    mutable quint64 rows_generation_ = 0;
};

// The factory that Qt asks for a LogView's interface.
QAccessibleInterface* log_view_accessible_factory(const QString& class_name, QObject* object);
