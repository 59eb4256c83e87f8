#pragma once

#include <QAbstractScrollArea>
#include <QScrollBar>

class QTimer;

#include <cstddef>

class ActivityLog;
class LogRowsModel;
class QAbstractItemModel;

// A scroll bar of the log, known by its class to the accessibility factory.
class LogScrollBar : public QScrollBar {
    Q_OBJECT

public:
    LogScrollBar(Qt::Orientation orientation, QWidget* parent) : QScrollBar(orientation, parent) {}
};

// The activity log's view: plain-text rows in one font, painted only where
// they are visible, so that adding a row costs the same with ten entries in
// the log as with ten million. Rows can be selected with the mouse or the
// keyboard and copied; what the view shows is also offered, one row per
// shown entry, through model().
class LogView : public QAbstractScrollArea {
    Q_OBJECT

public:
    explicit LogView(QWidget* parent = nullptr);

    void set_log(const ActivityLog* log);
    // Shows the log afresh: after Clear or a change of the filter.
    void rebuild(bool hide_non_essential);
    // Shows the entries added at the end of the log since the last call, as
    // far as the filter lets them through, and keeps the newest in view while
    // the view follows the log.
    void entries_appended();
    // Shows the newest row and follows the log from then on.
    void scroll_to_newest();

    int row_count() const;
    QString row_text(int row) const;
    // What a screen reader says of the row (ActivityLog::spoken_text).
    QString row_spoken_text(int row) const;
    QAbstractItemModel* model() const;
    // Changes whenever the rows are numbered afresh (Clear, the filter), so
    // that whoever keeps a row number can tell it no longer holds.
    quint64 rows_generation() const { return rows_generation_; }
    // Where a row is drawn in the viewport; empty while it is scrolled out.
    QRect row_rect(int row) const;
    // The row drawn at a point of the viewport, or -1 below the last row.
    int row_at_point(const QPoint& point) const;

    // The rows offered to assistive technology as the list's children: the
    // newest accessible_rows, or as many around the current row when it is
    // older. A screen reader counts a list's children one call each as the
    // list takes the focus (Orca spent 2.9 s on 2,878 rows, and a week's
    // polling makes millions); the keys still reach every row, for the
    // children follow the current row.
    static constexpr int accessible_rows = 256;
    int accessible_first_row() const;
    // The row's place among those children, or -1 while it is not one.
    int accessible_child(int row) const;
    // The row a screen reader was last told has the focus, while the log
    // has it: the current row, unless new rows moved it on since (the
    // newest row, current, follows the log untold, for telling each would
    // drown the reader); -1 when the log has not the focus.
    int reader_focus_row() const;

    // Selected rows, first and last inclusive; -1 when nothing is selected.
    int selection_first() const;
    int selection_last() const;
    // The end of the selection that the mouse or Shift moves; -1 when
    // nothing is selected.
    int selection_cursor() const { return selection_first() < 0 ? -1 : cursor_row_; }
    // first is the anchor, last the end that moves; a first below 0 selects
    // nothing.
    void select_rows(int first, int last);
    void select_all();

    // A copy takes whole rows from the first selected, as many as these
    // bounds allow, and always the first row: more is of no use on a
    // clipboard, and a copy of millions of rows froze the window for many
    // seconds or ran out of memory and ended the program.
    static constexpr int max_copy_rows = 100000;
    static constexpr int max_copy_chars = 16 << 20;
    struct Copy {
        QString text; // the rows copied, one per line
        int rows = 0;
        int selected = 0;
    };
    Copy selection_copy() const;
    QString selected_text() const { return selection_copy().text; }
    // Puts selection_copy() on the clipboard; says so when it had to leave
    // rows out.
    void copy_selection();

signals:
    void copy_cut_short(int copied_rows, int selected_rows);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    std::size_t entry_of_row(int row) const;
    int row_at(int y) const;
    int line_height() const;
    int visible_rows() const;
    void update_scroll_ranges();
    void widen_to(int width);
    // single: the selection became the current row alone; moved_from: the
    // row the moving end was on, when it moved.
    void selection_changed(bool single = false, int moved_from = -1);
    // Tells assistive technology that the current row has the focus.
    void tell_focus();
    // A movement key moves the current row, selected alone, and the view
    // with it; with Shift it moves the selection's end. The first key
    // starts at the newest row. False for any other key.
    bool move_current_row_by_key(int key, bool extend);

    const ActivityLog* log_ = nullptr;
    bool hide_ = false;
    // The rows shown: all entries, or the essential ones while hiding, as far
    // as the view has taken them in. New rows count only once the model has
    // announced them, as a model's row count must.
    std::size_t shown_ = 0;
    std::size_t widest_chars_ = 0;
    int widest_painted_ = 0;
    int anchor_row_ = -1;
    int cursor_row_ = -1;
    quint64 rows_generation_ = 0;
    // Whether new rows scroll into view: as in a terminal, while the view is
    // at the bottom; not once the operator scrolls up or selects rows, until
    // they are back at the bottom.
    bool follow_ = true;
    LogRowsModel* model_;
    // New rows are told to assistive technology at most this often, the
    // newest of them standing for all: a reader told of every row while
    // polling falls seconds behind the keys pressed.
    static constexpr int tell_rows_every_ms = 500;
    QTimer* tell_rows_timer_;
    int untold_newest_row_ = -1;
    void tell_new_rows();
    // The rows there were when the focus last left: a reader coming back
    // to a log that grew meanwhile starts at the newest row, not at one
    // that would be taken for the latest reading.
    int rows_when_left_ = 0;
    // The row the last focus told to assistive technology was on.
    int told_focus_row_ = -1;
};
