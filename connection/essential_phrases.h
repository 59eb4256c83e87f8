#pragma once

#include <QLatin1String>

// How the log's outcomes and failures begin: the lines that stay in view
// while "Hide Non-Essential Logs" is checked, so that a refused write never
// reads as "Write request completed" alone, nor a cut-short copy as a whole
// one. Whoever logs one says it is essential; the words are kept here so
// that every place that logs one says it the same way.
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

} // namespace essential
