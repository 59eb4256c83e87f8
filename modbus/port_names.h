#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The window offers the COM names that operators know from Windows. This is
// the one place that turns such a name into the device the link opens.

// "COM1" to "COM32", in order.
QStringList com_port_names();

// Where links named COMn attach a device of one's own (an adapter under
// /dev/serial/by-id, or the simulated slave) to a COM name:
// $XDG_RUNTIME_DIR/modbus-rtu-client, or an empty text when the session has
// no runtime directory.
QString port_link_directory();

// The lock file beside a COM link that a program serving the link's device
// (the simulated slave) keeps locked for as long as it serves, and in which
// it records the device the link was made for.
QString port_link_lock(const QString& link);

// Where a link leads, as it was written, or nothing when it is no link.
QByteArray port_link_target(const QString& link);

// The device a COM name opens: the link COMn in port_link_directory() if one
// exists there, both that directory and the runtime directory are the
// user's own and writable by nobody else, and the link was not left behind
// by a server that is gone (its lock file unlocked, the link as it made it),
// otherwise COM1-16 -> /dev/ttyS0-15, COM17-24 ->
// /dev/ttyUSB0-7, COM25-32 -> /dev/ttyACM0-7. Any other name is returned unchanged, so that a
// device path given directly still opens. On Windows a COM name opens as
// \\.\COMn, the form that reaches COM10 and above.
QString device_for_port(const QString& port_name);

// The device a COM name opens and whether it is there now, for the
// operator who looks for an adapter: "/dev/ttyUSB0 (present)",
// "/dev/ttyUSB1 (not present)", or for a link, "<link> (linked to
// /dev/ttyUSB1, present)". A serial device node that has no port behind it
// (the fixed ttyS names exist whether or not the machine has the UART) is
// "no port behind it".
QString port_description(const QString& port_name);
