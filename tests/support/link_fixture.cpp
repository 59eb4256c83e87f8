/*
 * Starts a slave on COM1 unless one already exists, then opens a new shared link to it.
 */
#include "link_fixture.h"

void LinkFixture::open_link(int response_timeout_ms, int baudrate) {
    if (!slave)
        start_slave(QStringLiteral("COM1"));
    SerialSettings settings;
    settings.port = QStringLiteral("COM1");
    settings.baudrate = baudrate;
    link = std::make_shared<ModbusLink>(settings, response_timeout_ms);
    link->open();
}
