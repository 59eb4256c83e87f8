#pragma once

#include <QMargins>
#include <QRect>

class QWidget;

// Where a window asked for at `wanted` (its inside, without the frame the
// window manager adds) goes on a screen whose desktop leaves `available`
// free: where it was asked for if it fits there, frame and all; otherwise
// as large as it was asked for as far as the room allows, moved only as far
// as it must be to lie within it.
QRect fit_window(const QRect& wanted, const QRect& available, const QMargins& frame);

// Fits a top-level widget that is not shown yet into the available area of
// the screen it would open on, with room for a frame of the usual size: its
// real frame is known only once the window manager has put it up.
void fit_into_screen(QWidget* window);
