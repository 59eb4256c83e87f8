#pragma once

// How long a request waits for its answer, in milliseconds: the same for
// the window's reads and the write workers', so that the log's "within 2 s"
// holds whichever of them sent the request.
constexpr int response_timeout_ms = 2000;
