#pragma once

#include <QString>

#include <optional>

// A process that has a serial device open.
struct PortHolder {
    long pid = 0;
    QString name; // as the system names the program, e.g. "minicom"; may be empty
    bool is_this_process = false;
};

// Who holds a serial device open, as far as the system tells: the process
// that locked it, if it still has it open, or else the first process found
// with it open (only one's own processes show their open files, unless one
// is root). None when nobody is found within a fraction of a second.
std::optional<PortHolder> port_holder(const QString& device);
