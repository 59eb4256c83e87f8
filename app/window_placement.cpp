/*
 * Keeps a window, frame included, within a screen's free area where there is room: one function
 * picks the screen and estimates the frame, the other shrinks first and then moves.
 */
#include "window_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>

#include <algorithm>

QRect fit_window(const QRect& wanted, const QRect& available, const QMargins& frame) {
    const QRect room = available.marginsRemoved(frame);
    if (room.isEmpty())
        return QRect(available.topLeft() + QPoint(frame.left(), frame.top()), wanted.size());
    if (room.contains(wanted))
        return wanted;
    QRect fitted(wanted.topLeft(), wanted.size().boundedTo(room.size()));
    // QRect's right() is left + width - 1, hence the + 1: room from 0 to 99 and width 40 let left
    // reach 60. Bounding the size first keeps the clamp's limits in order.
    fitted.moveLeft(std::clamp(fitted.left(), room.left(), room.right() - fitted.width() + 1));
    fitted.moveTop(std::clamp(fitted.top(), room.top(), room.bottom() - fitted.height() + 1));
    return fitted;
}

void fit_into_screen(QWidget* window) {
    const QRect wanted = window->geometry();
    QScreen* screen = QGuiApplication::screenAt(wanted.topLeft());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // A title bar about as tall as the style's own, and a thin border.
    const int title = window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window);
    const int border = std::max(1, window->style()->pixelMetric(QStyle::PM_DefaultFrameWidth));
    // A style title height of 20 with a border of 1 gives a top margin of 25.
    const QMargins frame(border, std::max(title, 24) + border, border, border);
    const QRect fitted = fit_window(wanted, screen->availableGeometry(), frame);
    if (fitted != wanted)
        window->setGeometry(fitted);
}
