/*
 * Offers the log view to a screen reader as a list whose children are a window of at most
 * LogView::accessible_rows rows. The list makes a row's interface when asked for it and keeps its
 * id in rows_, by row number. Child indexes are places in the window and shift with it; the cache
 * and the selection go by row number. Those numbers hold for one rows_generation() of the view.
 * Selection requests are passed on to the view, which alone holds what is selected.
 */
#include "log_view_accessible.h"

#include "log_view.h"

#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {

// Keeps the row's number and not its child index, which shifts with the window: with 1,000 rows
// and none current, row 999 is child 255, and one more row makes it child 254. The QPointer covers
// a reader that asks after the view is gone.
class LogRowAccessible : public QAccessibleInterface {
public:
    LogRowAccessible(LogView* view, int row, quint64 generation)
        : view_(view), row_(row), generation_(generation) {}

    int row() const { return row_; }
    const LogView* view() const { return view_; }

    // A change of the filter can put another entry at the same number, so a number from an older
    // generation is refused even while it is in range.
    bool isValid() const override {
        return view_ && generation_ == view_->rows_generation() && row_ < view_->row_count();
    }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override {
        return view_ ? QAccessible::queryAccessibleInterface(view_) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QString text(QAccessible::Text t) const override {
        if (!isValid() || (t != QAccessible::Name && t != QAccessible::Value))
            return {};
        return view_->row_spoken_text(row_);
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        if (!isValid())
            return {};
        const QRect in_viewport = view_->row_rect(row_);
        if (in_viewport.isEmpty())
            return {};
        const QWidget* viewport = view_->viewport();
        return QRect(viewport->mapToGlobal(in_viewport.topLeft()), in_viewport.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }

    QAccessible::State state() const override {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        state.selectable = true;
        state.focusable = true;
        const int first = view_->selection_first();
        state.selected = first >= 0 && row_ >= first && row_ <= view_->selection_last();
        // The row last told to the reader, which can lag behind the current row while that follows
        // new rows.
        state.focused = row_ == view_->reader_focus_row();
        state.offscreen = view_->row_rect(row_).isEmpty();
        state.invisible = !view_->isVisible();
        return state;
    }

private:
    QPointer<LogView> view_;
    int row_;
    quint64 generation_;
};

} // namespace

LogViewAccessible::LogViewAccessible(LogView* view) : QAccessibleWidget(view, QAccessible::List) {}

LogViewAccessible::~LogViewAccessible() {
    // Registered interfaces are held by Qt's own cache, which would keep them after the list is
    // gone.
    forget_rows();
}

LogView* LogViewAccessible::view() const {
    return static_cast<LogView*>(widget());
}

// Deletes the cached rows but keep, whose id and interface stay as they are for whoever holds
// them. A keep of -1, for no focused row, matches no key, and then all go.
void LogViewAccessible::forget_rows(int keep) const {
    unsigned kept = 0;
    for (auto it = rows_.cbegin(); it != rows_.cend(); ++it) {
        if (it.key() == keep)
            kept = it.value();
        else
            QAccessible::deleteAccessibleInterface(it.value());
    }
    rows_.clear();
    if (kept)
        rows_.insert(keep, kept);
}

QAccessible::State LogViewAccessible::state() const {
    QAccessible::State state = QAccessibleWidget::state();
    state.multiSelectable = true;
    state.extSelectable = true;
    state.readOnly = true;
    return state;
}

int LogViewAccessible::childCount() const {
    return std::min(view()->row_count(), LogView::accessible_rows);
}

// An index outside the window gives null; childAt() and focusChild() rely on that when
// accessible_child() answers -1. With 1,000 rows and none current the window starts at 744, so
// child 0 is row 744.
QAccessibleInterface* LogViewAccessible::child(int index) const {
    if (index < 0 || index >= childCount())
        return nullptr;
    return row_interface(view()->accessible_first_row() + index);
}

QAccessibleInterface* LogViewAccessible::row_interface(int row) const {
    // Rows numbered afresh (Clear, the filter) are other rows: the old
    // interfaces go, and whoever kept one finds it invalid or gone.
    if (rows_generation_ != view()->rows_generation()) {
        forget_rows();
        rows_generation_ = view()->rows_generation();
    }
    if (const auto found = rows_.constFind(row); found != rows_.cend())
        return QAccessible::accessibleInterface(found.value());
    // The focused row stays: a screen reader holds on to it, and nothing
    // would tell it that the row it holds went.
    if (rows_.size() >= max_kept_rows)
        forget_rows(view()->reader_focus_row());
    // Registering hands the object to Qt's cache; the id kept here finds it again and later
    // deletes it.
    auto* made = new LogRowAccessible(view(), row, rows_generation_);
    rows_.insert(row, QAccessible::registerAccessibleInterface(made));
    return made;
}

int LogViewAccessible::row_of(const QAccessibleInterface* child) const {
    const auto* row = dynamic_cast<const LogRowAccessible*>(child);
    if (!row || row->view() != view() || !row->isValid())
        return -1;
    return row->row();
}

int LogViewAccessible::indexOfChild(const QAccessibleInterface* child) const {
    const int row = row_of(child);
    return row < 0 ? -1 : view()->accessible_child(row);
}

QAccessibleInterface* LogViewAccessible::childAt(int x, int y) const {
    const QWidget* viewport = view()->viewport();
    const QPoint local = viewport->mapFromGlobal(QPoint(x, y));
    if (!viewport->rect().contains(local))
        return nullptr;
    const int row = view()->row_at_point(local);
    // A row can be in sight yet outside the window, as when the view is scrolled far up from the
    // newest rows; it gives null.
    return row < 0 ? nullptr : child(view()->accessible_child(row));
}

QAccessibleInterface* LogViewAccessible::focusChild() const {
    const int focused = view()->reader_focus_row();
    if (focused < 0)
        return nullptr;
    return child(view()->accessible_child(focused));
}

void* LogViewAccessible::interface_cast(QAccessible::InterfaceType type) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    if (type == QAccessible::SelectionInterface)
        return static_cast<QAccessibleSelectionInterface*>(this);
#endif
    return QAccessibleWidget::interface_cast(type);
}

#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
// The selected rows among the children.
std::pair<int, int> LogViewAccessible::selected_children() const {
    // Returns the first selected child's index and the count, both cut to the window. With 1,000
    // rows, 700 to 800 selected and the moving end at 800, the window starts at 744 and the result
    // is {0, 57}.
    const int first = view()->selection_first();
    if (first < 0)
        return {0, 0};
    const int offered = view()->accessible_first_row();
    const int from = std::max(first, offered);
    const int to = std::min(view()->selection_last() + 1, offered + childCount());
    return {from - offered, std::max(0, to - from)};
}

int LogViewAccessible::selectedItemCount() const {
    return selected_children().second;
}

QList<QAccessibleInterface*> LogViewAccessible::selectedItems() const {
    QList<QAccessibleInterface*> items;
    const int listed = std::min(selectedItemCount(), max_listed_selection);
    // Room for them all first: interfaces dropped to make room half-way
    // would be gone from the list handed back.
    if (rows_.size() + listed >= max_kept_rows)
        forget_rows(view()->reader_focus_row());
    for (int i = 0; i < listed; ++i)
        items.append(selectedItem(i));
    return items;
}

QAccessibleInterface* LogViewAccessible::selectedItem(int selection_index) const {
    if (selection_index < 0 || selection_index >= selectedItemCount())
        return nullptr;
    return child(selected_children().first + selection_index);
}

bool LogViewAccessible::isSelected(QAccessibleInterface* item) const {
    const int row = row_of(item);
    return row >= 0 && row >= view()->selection_first() && row <= view()->selection_last();
}

// The view selects one run of rows: a row joins the selection only where
// the run can take it in, at either end.
bool LogViewAccessible::select(QAccessibleInterface* item) {
    const int row = row_of(item);
    if (row < 0)
        return false;
    // The new row is passed last, as the end that moves, and so becomes the current row. With 5 to
    // 8 selected, row 4 gives select_rows(8, 4) and row 9 gives select_rows(5, 9); row 12 changes
    // nothing and returns false.
    const int first = view()->selection_first();
    const int last = view()->selection_last();
    if (first < 0)
        view()->select_rows(row, row);
    else if (row == first - 1)
        view()->select_rows(last, row);
    else if (row == last + 1)
        view()->select_rows(first, row);
    return isSelected(item);
}

bool LogViewAccessible::unselect(QAccessibleInterface* item) {
    const int row = row_of(item);
    const int first = view()->selection_first();
    const int last = view()->selection_last();
    // A row that is not selected counts as done, while an item that is no valid row of this list
    // returns false.
    if (row < 0 || first < 0 || row < first || row > last)
        return row >= 0;
    // A single selected row has to be handled first: with row 5 alone, the next branch would call
    // select_rows(5, 6) and select its neighbour too. A row inside the run matches no branch,
    // stays selected and returns false.
    if (first == last)
        view()->select_rows(-1, -1);
    else if (row == first)
        view()->select_rows(last, first + 1);
    else if (row == last)
        view()->select_rows(first, last - 1);
    return !isSelected(item);
}

bool LogViewAccessible::selectAll() {
    view()->select_all();
    // Compares children, not rows: with 1,000 rows selected both sides are 256, and an empty log
    // gives true.
    return selectedItemCount() == childCount();
}

bool LogViewAccessible::clear() {
    view()->select_rows(-1, -1);
    return selectedItemCount() == 0;
}
#endif

QAccessibleInterface* log_view_accessible_factory(const QString&, QObject* object) {
    if (auto* view = qobject_cast<LogView*>(object))
        return new LogViewAccessible(view);
    // A scroll bar without a value to offer: a move of it is not told.
    if (auto* bar = qobject_cast<LogScrollBar*>(object))
        return new QAccessibleWidget(bar, QAccessible::ScrollBar);
    // Null leaves the object to Qt's other factories.
    return nullptr;
}
