#include "high_dpi.h"

#include <QCoreApplication>

void enable_high_dpi_scaling() {
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    // The factor stays rounded to a whole number, unlike Qt 6's: Qt 5 on X11
    // takes a screen's density from its physical size where the desktop sets
    // none, and an ordinary monitor of 101 dpi would blur everything by 1.05.
#endif
}
