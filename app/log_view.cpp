#include "log_view.h"

#include "activity_log.h"
#include "log_view_accessible.h"

#include <QAbstractListModel>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPen>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>

class LogRowsModel : public QAbstractListModel {
public:
    explicit LogRowsModel(LogView* view) : QAbstractListModel(view), view_(view) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : view_->row_count();
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid() || index.row() >= view_->row_count())
            return {};
        return view_->row_text(index.row());
    }

    // The view changes its rows first and tells the model afterwards; these
    // bracket that change as a model must.
    using QAbstractListModel::beginInsertRows;
    using QAbstractListModel::beginResetModel;
    using QAbstractListModel::endInsertRows;
    using QAbstractListModel::endResetModel;

private:
    LogView* view_;
};

LogView::LogView(QWidget* parent)
    : QAbstractScrollArea(parent), model_(new LogRowsModel(this)),
      tell_rows_timer_(new QTimer(this)) {
    tell_rows_timer_->setSingleShot(true);
    tell_rows_timer_->setInterval(tell_rows_every_ms);
    connect(tell_rows_timer_, &QTimer::timeout, this, &LogView::tell_new_rows);
    // Once for the program, before any interface is asked for.
    static const bool accessible_installed =
        (QAccessible::installFactory(&log_view_accessible_factory), true);
    Q_UNUSED(accessible_installed);
    setFocusPolicy(Qt::StrongFocus);
    // Scroll bars whose moves are not told to assistive technology: following
    // the log while polling moved one 30 times a second, and a reader that
    // handled each fell seconds behind the keys. The rows, told at a pace a
    // reader follows, say where the log is; the list offers no scroll bar
    // to walk to.
    setVerticalScrollBar(new LogScrollBar(Qt::Vertical, this));
    setHorizontalScrollBar(new LogScrollBar(Qt::Horizontal, this));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    // Reaching the bottom, however it is reached, follows the log again;
    // leaving it stops following. Rows added below leave the value alone.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this](int value) { follow_ = value == verticalScrollBar()->maximum(); });
}

void LogView::set_log(const ActivityLog* log) {
    log_ = log;
    rebuild(hide_);
}

int LogView::row_count() const {
    if (!log_)
        return 0;
    return int(shown_);
}

std::size_t LogView::entry_of_row(int row) const {
    return hide_ ? log_->essential_entry(std::size_t(row)) : std::size_t(row);
}

QString LogView::row_text(int row) const {
    if (row < 0 || row >= row_count())
        return {};
    return log_->text(entry_of_row(row));
}

QString LogView::row_spoken_text(int row) const {
    if (row < 0 || row >= row_count())
        return {};
    return log_->spoken_text(entry_of_row(row));
}

QAbstractItemModel* LogView::model() const {
    return model_;
}

QRect LogView::row_rect(int row) const {
    const int first = verticalScrollBar()->value();
    // Rows past the one cut by the viewport's bottom are not measured: in
    // pixels, a long log's last rows lie beyond the range of int.
    if (row < first || row >= row_count() || row - first > visible_rows())
        return {};
    const QRect rect(0, (row - first) * line_height(), viewport()->width(), line_height());
    return rect.intersects(viewport()->rect()) ? rect : QRect();
}

int LogView::row_at_point(const QPoint& point) const {
    const int row = verticalScrollBar()->value() + point.y() / line_height();
    return point.y() < 0 || row >= row_count() ? -1 : row;
}

void LogView::rebuild(bool hide_non_essential) {
    model_->beginResetModel();
    hide_ = hide_non_essential;
    shown_ = !log_ ? 0 : hide_ ? log_->essential_count() : log_->size();
    widest_chars_ = !log_ ? 0 : hide_ ? log_->widest_essential() : log_->widest();
    widest_painted_ = 0;
    const bool had_selection = selection_first() >= 0;
    anchor_row_ = cursor_row_ = told_focus_row_ = -1;
    ++rows_generation_;
    model_->endResetModel();
    // Rows numbered afresh: the log grew since the reader was here once
    // rows come after these.
    rows_when_left_ = row_count();
    update_scroll_ranges();
    viewport()->update();
    // The rows shown now, told as new rows are. Not a table model change
    // (Qt hands those to a table interface, which this list has none of),
    // nor a reorder, which Qt tells as every row added again, one message
    // each: millions for a long log, for the reader to wade through.
    if (QAccessible::isActive()) {
        untold_newest_row_ = row_count() - 1;
        tell_rows_timer_->stop();
        tell_new_rows();
        if (had_selection) {
            QAccessibleEvent gone(this, QAccessible::SelectionWithin);
            QAccessible::updateAccessibility(&gone);
        }
    }
}

void LogView::entries_appended() {
    if (!log_)
        return;
    const std::size_t total = hide_ ? log_->essential_count() : log_->size();
    if (shown_ >= total)
        return;
    const int first_new = int(shown_);
    model_->beginInsertRows(QModelIndex(), first_new, int(total - 1));
    shown_ = total;
    model_->endInsertRows();
    // The newest row, current alone, stays the newest while the view follows
    // the log; the reader hears of it with the new rows, not once a row.
    if (follow_ && first_new > 0 && anchor_row_ == first_new - 1 && cursor_row_ == first_new - 1)
        anchor_row_ = cursor_row_ = int(total - 1);
    if (QAccessible::isActive()) {
        // The first rows after a quiet spell at once, as the outcome of a
        // click; those that follow with the next tick.
        untold_newest_row_ = int(total - 1);
        if (!tell_rows_timer_->isActive())
            tell_new_rows();
    }
    widest_chars_ = hide_ ? log_->widest_essential() : log_->widest();
    update_scroll_ranges();
    if (follow_)
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    viewport()->update();
}

int LogView::accessible_first_row() const {
    const int newest_first = std::max(0, row_count() - accessible_rows);
    const int cursor = hasFocus() ? reader_focus_row() : selection_cursor();
    if (cursor < 0 || cursor >= newest_first)
        return newest_first;
    return std::clamp(cursor - accessible_rows / 2, 0, newest_first);
}

int LogView::reader_focus_row() const {
    if (!hasFocus())
        return -1;
    return told_focus_row_ >= 0 && told_focus_row_ < row_count() ? told_focus_row_
                                                                 : selection_cursor();
}

void LogView::tell_focus() {
    told_focus_row_ = selection_cursor();
    QAccessibleEvent focus(this, QAccessible::Focus);
    focus.setChild(accessible_child(told_focus_row_));
    QAccessible::updateAccessibility(&focus);
}

int LogView::accessible_child(int row) const {
    const int first = accessible_first_row();
    if (row < first || row >= std::min(row_count(), first + accessible_rows))
        return -1;
    return row - first;
}

void LogView::tell_new_rows() {
    if (untold_newest_row_ < 0 || untold_newest_row_ >= row_count())
        return;
    // One row's creation, not the children reordered: Qt 6 tells a reorder
    // as every row added again, millions in a long log. A reader on an older
    // row is not offered the newest, nor told of it.
    const int child = accessible_child(untold_newest_row_);
    untold_newest_row_ = -1;
    if (child < 0)
        return;
    QAccessibleEvent event(this, QAccessible::ObjectCreated);
    event.setChild(child);
    QAccessible::updateAccessibility(&event);
    tell_rows_timer_->start();
}

void LogView::scroll_to_newest() {
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    follow_ = true;
}

int LogView::line_height() const {
    return std::max(1, fontMetrics().lineSpacing());
}

int LogView::visible_rows() const {
    return std::max(1, viewport()->height() / line_height());
}

void LogView::update_scroll_ranges() {
    const int rows = row_count();
    verticalScrollBar()->setRange(0, std::max(0, rows - visible_rows()));
    verticalScrollBar()->setPageStep(visible_rows());
    verticalScrollBar()->setSingleStep(1);

    // Monospaced text: the longest row sets the width. Rows painted wider
    // than that estimate (a proportional fallback font) widen it further.
    const qint64 estimate =
        qint64(widest_chars_) * fontMetrics().horizontalAdvance(QLatin1Char('M'));
    const int content = int(std::min<qint64>(std::max<qint64>(estimate, widest_painted_), 1 << 30));
    const int margin = 2 * fontMetrics().averageCharWidth();
    horizontalScrollBar()->setRange(0, std::max(0, content + margin - viewport()->width()));
    horizontalScrollBar()->setPageStep(viewport()->width());
    horizontalScrollBar()->setSingleStep(fontMetrics().averageCharWidth());
}

void LogView::widen_to(int width) {
    if (width > widest_painted_) {
        widest_painted_ = width;
        update_scroll_ranges();
    }
}

void LogView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    const int height = line_height();
    const int first = verticalScrollBar()->value();
    const int last = std::min(row_count() - 1, first + viewport()->height() / height + 1);
    const int x = fontMetrics().averageCharWidth() / 2 - horizontalScrollBar()->value();
    const int selected_first = selection_first();
    const int selected_last = selection_last();
    const int current = hasFocus() ? selection_cursor() : -1;
    int widest = 0;
    for (int row = first; row <= last; ++row) {
        const int y = (row - first) * height;
        const QString text = row_text(row);
        const bool selected = row >= selected_first && row <= selected_last && selected_first >= 0;
        if (selected) {
            painter.fillRect(QRect(0, y, viewport()->width(), height), palette().highlight());
            painter.setPen(palette().highlightedText().color());
        } else {
            painter.setPen(palette().text().color());
        }
        painter.drawText(QPoint(x, y + fontMetrics().ascent()), text);
        if (text.size() < 4096)
            widest = std::max(widest, fontMetrics().horizontalAdvance(text));
        if (row == current) {
            // Selected or not, the row the keys move from is outlined in
            // the text's colour.
            painter.setPen(QPen(palette().text().color(), 1, Qt::DotLine));
            painter.drawRect(QRect(0, y, viewport()->width() - 1, height - 1));
        }
    }
    if (hasFocus()) {
        // Where the keys go is seen at a glance, with or without a current
        // row: a frame in the highlight's colour just inside the view.
        // Two lines, so that it shows over selected rows as over the rest:
        // the highlight's colour outside, the background's inside.
        const int pen = std::max(2, fontMetrics().lineWidth() * 2);
        const QRect outer =
            viewport()->rect().adjusted(pen / 2, pen / 2, -(pen + 1) / 2, -(pen + 1) / 2);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(palette().highlight().color(), pen));
        painter.drawRect(outer);
        painter.setPen(QPen(palette().base().color(), 1));
        painter.drawRect(outer.adjusted(pen, pen, -pen, -pen));
    }
    painter.end();
    widen_to(widest);
}

void LogView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    const bool follow = follow_;
    update_scroll_ranges();
    if (follow)
        scroll_to_newest();
}

void LogView::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        update_scroll_ranges();
}

int LogView::row_at(int y) const {
    const int row = verticalScrollBar()->value() + y / line_height();
    return std::clamp(row, 0, std::max(0, row_count() - 1));
}

int LogView::selection_first() const {
    if (anchor_row_ < 0 || cursor_row_ < 0)
        return -1;
    return std::min(anchor_row_, cursor_row_);
}

int LogView::selection_last() const {
    if (anchor_row_ < 0 || cursor_row_ < 0)
        return -1;
    return std::max(anchor_row_, cursor_row_);
}

void LogView::select_rows(int first, int last) {
    const int rows = row_count();
    if (rows == 0 || first < 0) {
        anchor_row_ = cursor_row_ = -1;
    } else {
        anchor_row_ = std::clamp(first, 0, rows - 1);
        cursor_row_ = std::clamp(last, 0, rows - 1);
        // Rows selected stay in place while the log grows.
        follow_ = false;
    }
    selection_changed();
}

void LogView::selection_changed(bool single, int moved_from) {
    viewport()->update();
    if (!QAccessible::isActive())
        return;
    const int cursor = selection_cursor();
    // The end moved back over a row takes it out of the selection.
    if (moved_from >= 0 && moved_from < row_count() && accessible_child(moved_from) >= 0 &&
        (cursor < 0 || moved_from < selection_first() || moved_from > selection_last())) {
        QAccessibleEvent left(this, QAccessible::SelectionRemove);
        left.setChild(accessible_child(moved_from));
        QAccessible::updateAccessibility(&left);
    }
    // The row the selection ends on has the focus, as in a list; the reader
    // hears it, and then that it is selected, which it says only of the
    // row with the focus.
    if (hasFocus() && cursor >= 0)
        tell_focus();
    if (cursor >= 0) {
        QAccessibleEvent selected(this,
                                  single ? QAccessible::Selection : QAccessible::SelectionAdd);
        selected.setChild(accessible_child(cursor));
        QAccessible::updateAccessibility(&selected);
    }
    QAccessibleEvent within(this, QAccessible::SelectionWithin);
    QAccessible::updateAccessibility(&within);
}

void LogView::select_all() {
    select_rows(0, row_count() - 1);
}

LogView::Copy LogView::selection_copy() const {
    Copy copy;
    const int first = selection_first();
    if (first < 0)
        return copy;
    const int last = selection_last();
    copy.selected = last - first + 1;

    // Room for what will be copied, from the stored sizes (never below the
    // text's length), so that the text is not copied over as it grows.
    qint64 room = 0;
    for (int row = first; row <= last && row - first < max_copy_rows && room < max_copy_chars;
         ++row)
        room += qint64(log_->text_size(entry_of_row(row))) + 1;
    copy.text.reserve(int(std::min<qint64>(room, max_copy_chars)));

    for (int row = first; row <= last && copy.rows < max_copy_rows; ++row) {
        const QString line = row_text(row);
        if (copy.rows > 0) {
            if (qint64(copy.text.size()) + 1 + line.size() > max_copy_chars)
                break;
            copy.text += QLatin1Char('\n');
        }
        copy.text += line;
        ++copy.rows;
    }
    return copy;
}

void LogView::copy_selection() {
    const Copy copy = selection_copy();
    if (!copy.text.isEmpty())
        QApplication::clipboard()->setText(copy.text);
    if (copy.rows < copy.selected)
        emit copy_cut_short(copy.rows, copy.selected);
}

void LogView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || row_count() == 0)
        return QAbstractScrollArea::mousePressEvent(event);
    const int row = row_at(event->pos().y());
    const bool extend = event->modifiers() & Qt::ShiftModifier && anchor_row_ >= 0;
    if (extend)
        cursor_row_ = row;
    else
        anchor_row_ = cursor_row_ = row;
    follow_ = false;
    selection_changed(!extend);
}

void LogView::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton) || anchor_row_ < 0)
        return QAbstractScrollArea::mouseMoveEvent(event);
    const int row = row_at(event->pos().y());
    if (row == cursor_row_)
        return;
    const int moved_from = cursor_row_;
    cursor_row_ = row;
    selection_changed(false, moved_from);
}

void LogView::keyPressEvent(QKeyEvent* event) {
    if (event == QKeySequence::Copy)
        return copy_selection();
    if (event == QKeySequence::SelectAll)
        return select_all();
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if ((modifiers == Qt::NoModifier || modifiers == Qt::ShiftModifier) &&
        move_current_row_by_key(event->key(), modifiers == Qt::ShiftModifier))
        return;
    QAbstractScrollArea::keyPressEvent(event);
}

bool LogView::move_current_row_by_key(int key, bool extend) {
    const int rows = row_count();
    const int page = visible_rows();
    int to = cursor_row_;
    switch (key) {
    case Qt::Key_Up:
        to -= 1;
        break;
    case Qt::Key_Down:
        to += 1;
        break;
    case Qt::Key_PageUp:
        to -= page;
        break;
    case Qt::Key_PageDown:
        to += page;
        break;
    case Qt::Key_Home:
        to = 0;
        break;
    case Qt::Key_End:
        to = rows - 1;
        break;
    default:
        return false;
    }
    if (rows == 0)
        return true;
    // With no current row yet, the keys start where the operator's interest
    // is: at the newest row (Home at the first).
    if (selection_first() < 0)
        to = key == Qt::Key_Home ? 0 : rows - 1;
    to = std::clamp(to, 0, rows - 1);
    const int moved_from = cursor_row_;
    if (extend && selection_first() >= 0)
        cursor_row_ = to;
    else
        anchor_row_ = cursor_row_ = to;
    QScrollBar* bar = verticalScrollBar();
    if (cursor_row_ < bar->value())
        bar->setValue(cursor_row_);
    else if (cursor_row_ >= bar->value() + page)
        bar->setValue(cursor_row_ - page + 1);
    // The rows picked stay in place while the log grows; the newest row
    // alone follows it, as the foot of a terminal does.
    follow_ = !extend && cursor_row_ == rows - 1;
    if (follow_)
        bar->setValue(bar->maximum());
    selection_changed(!extend, extend ? moved_from : -1);
    return true;
}

void LogView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    // To a log that grew since it was last here, the focus comes on the
    // newest row, selected alone, which follows the log from then on: a
    // reader hears the latest outcome at once, and an older current row
    // would be taken for the latest reading.
    const bool to_newest = row_count() > rows_when_left_ && selection_cursor() != row_count() - 1;
    if (to_newest) {
        anchor_row_ = cursor_row_ = row_count() - 1;
        scroll_to_newest();
    }
    viewport()->update();
    // The reader is told the row that keys move from, not only the list:
    // after the list's own focus, which Qt tells once this returns.
    if (!QAccessible::isActive() || selection_cursor() < 0)
        return;
    QTimer::singleShot(0, this, [this, to_newest] {
        if (!hasFocus() || selection_cursor() < 0)
            return;
        if (to_newest)
            return selection_changed(true);
        tell_focus();
    });
}

void LogView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    rows_when_left_ = row_count();
    told_focus_row_ = -1;
    viewport()->update();
}

void LogView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* copy = menu.addAction(tr("&Copy"), this, &LogView::copy_selection);
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(selection_first() >= 0);
    QAction* all = menu.addAction(tr("Select &All"), this, &LogView::select_all);
    all->setShortcut(QKeySequence::SelectAll);
    menu.exec(event->globalPos());
}
