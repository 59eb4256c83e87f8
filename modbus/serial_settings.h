#pragma once

#include <QString>

// How the serial line is set up, as the operator chose it.
struct SerialSettings {
    QString port; // "COM1" ... "COM32", or a device path
    int baudrate = 19200;
    int bytesize = 8;  // 7 or 8
    char parity = 'N'; // 'N', 'E' or 'O'
    int stopbits = 2;  // 1 or 2
};
