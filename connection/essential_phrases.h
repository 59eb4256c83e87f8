#pragma once

#include <QLatin1String>

// The phrases that make a log message essential: a message containing one
// stays in view while "Hide Non-Essential Logs" is checked. The code that
// logs an outcome writes it with these, so the filter and the log cannot
// drift apart. Outcomes stay in view: the successes, and every failure, so
// that a refused write never reads as "Write request completed" alone, nor
// a cut-short copy as a whole one.
namespace essential {

template <int N> constexpr QLatin1String phrase(const char (&text)[N]) {
    return QLatin1String(text, N - 1);
}

inline constexpr QLatin1String read_successful = phrase("Read successful");
inline constexpr QLatin1String write_completed = phrase("Write request completed");
inline constexpr QLatin1String read_error = phrase("Read error: ");
inline constexpr QLatin1String write_error = phrase("Write error: ");
inline constexpr QLatin1String input_error = phrase("Input error: ");
inline constexpr QLatin1String connection_error = phrase("Connection error: ");
inline constexpr QLatin1String not_connected = phrase("Not connected");
inline constexpr QLatin1String failed_to_connect = phrase("Failed to connect to ");
inline constexpr QLatin1String copy_incomplete = phrase("Copy incomplete: ");

inline constexpr QLatin1String all[] = {
    read_successful,  write_completed,   read_error,      write_error,   input_error,
    connection_error, failed_to_connect, copy_incomplete, not_connected,
};

} // namespace essential
