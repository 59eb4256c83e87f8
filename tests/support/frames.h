#pragma once

#include <cstdint>
#include <vector>

// Frames as a correct slave sends them, for slaves written in tests.
namespace frames {

using Bytes = std::vector<std::uint8_t>;

// The frame with its CRC appended.
Bytes with_crc(Bytes frame);

// The answer of a slave whose registers read as their address: the
// registers a read asks for, or a write's copy of itself.
Bytes answer_to(const Bytes& request);

} // namespace frames
