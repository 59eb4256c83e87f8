#pragma once

#include "uart_model.h"

#include <QString>

// A pseudo-terminal pair in raw mode: the master end, where a simulated device
// or a relay reads and writes, and the terminal end, the device a Modbus
// master opens as its serial port. Raw mode on both keeps the line discipline
// from echoing or rewriting bytes before a master has configured the line.
class PseudoTerminal {
public:
    PseudoTerminal() = default;
    ~PseudoTerminal() { close(); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Opens the pair; on failure says why and leaves nothing open.
    bool open(QString* error = nullptr);
    void close();
    // Closes the master end alone: whoever has the terminal end sees the line
    // hang up, as when an adapter is pulled out.
    void close_master();
    // Closes this side's hold on the terminal end. Held, it keeps the pair
    // alive and its settings in place between one master and the next.
    void release_terminal();

    int master_fd() const { return master_fd_; }
    int terminal_fd() const { return terminal_fd_; }
    QString device_path() const { return device_path_; }
    // The format the master set on the terminal end, as far as the terminal
    // shows it: its baud rate and stop bits. A pseudo-terminal keeps no word
    // length or parity, which come from `fallback`, as does a baud rate the
    // terminal does not show.
    UartFormat format(const UartFormat& fallback) const;

private:
    int master_fd_ = -1;
    int terminal_fd_ = -1;
    QString device_path_;
};

// Puts a terminal device in raw mode; false if it is none.
bool make_raw(int fd);
