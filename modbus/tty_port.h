#pragma once

#include "modbus_error.h"
#include "serial_port.h"
#include "serial_settings.h"

#include <QString>

#include <atomic>
#include <memory>
#include <optional>

#include <sys/types.h>

// Whether the driver of a character device of this major number drives a
// UART, whose bytes never come sooner than the wire carries them: the
// 8250-style ports (ttyS), USB serial adapters (ttyUSB) and the serial ports
// of systems on a chip (ttyAMA, ttySAC, ttymxc and the like).
bool driven_by_uart(unsigned device_major);

// A serial port on a terminal device: libmodbus opens it and sets the line
// up; the bytes go in and out here, each taken in with the moment it was.
//
// While open, the port is this one's alone: an advisory lock and the
// terminal's exclusive mode keep a second master (another instance of this
// program, or any tool that honours either) off the line.
class TtyPort : public SerialPort {
public:
    // No I/O yet. Throws ModbusError when the settings cannot be used.
    explicit TtyPort(const SerialSettings& settings);
    ~TtyPort() override;
    TtyPort(const TtyPort&) = delete;
    TtyPort& operator=(const TtyPort&) = delete;

    // Throws ModbusError with the reason, which also goes to the
    // diagnostics stream.
    void open();
    void close();
    // From any thread: every wait from now on ends at once, as closed.
    void wake();
    // From any thread: the wait in progress, or else the next one, ends at
    // once, as interrupted.
    void interrupt();
    const QString& device() const { return device_; }
    // Whether both ports were opened on the same device, whatever names led
    // to it: a COM name, a link by id and the node itself are one line.
    bool same_device(const TtyPort& other) const;
    // Whether what was opened last may answer sooner than its wire could
    // carry it: anything but a UART's port (a pseudo-terminal, a USB device's
    // own virtual port, Bluetooth's, a software null-modem).
    bool may_lack_wire_timing() const { return may_lack_wire_timing_; }

    Time now() const override;
    Event wait(Time until) override;
    bool take(std::vector<std::uint8_t>& into, std::size_t limit) override;
    int send(const std::uint8_t* frame, std::size_t size) override;

    // Turns libmodbus's tracing of the port's set-up on for ports created
    // afterwards.
    static void set_debug(bool enabled);

private:
    class Rtu;
    ModbusError open_failure(ModbusError::Kind kind, const QString& shown, const QString& reason);

    QString device_;
    SerialSettings settings_;
    std::unique_ptr<Rtu> rtu_;
    int fd_ = -1;
    // The device number of what was opened last, kept after it is closed.
    std::optional<dev_t> device_number_;
    bool may_lack_wire_timing_ = true;
    int lock_fd_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> closing_{false};
};
