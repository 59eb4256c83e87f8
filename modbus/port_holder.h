#pragma once

#include <QString>

// Who holds a serial device open, as far as the system tells: "minicom, pid
// 4711" for the holder of an advisory lock on it or, failing that, for the
// first process found with it open (only one's own processes show their open
// files, unless one is root). Empty when nobody is found.
QString port_holder(const QString& device);
