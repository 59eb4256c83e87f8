#pragma once

#include "sim_fixture.h"

#include <memory>

// A simulated slave and a link opened on it: the set-up of a test of the link
// alone. The link is shared, for tests that hand it to other threads.
class LinkFixture : public SimFixture {
public:
    // Makes the link to the slave on COM1, started here unless it runs
    // already, at this answer time-out and baud rate, and opens it. Fails the
    // test program if the slave cannot be started; throws ModbusError if the
    // link cannot be opened, which a test runs through LINK_OK to fail with
    // the reason.
    void open_link(int response_timeout_ms = 2000, int baudrate = 19200);

    std::shared_ptr<ModbusLink> link;
};
