#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "audio/engine.h"

namespace beatforge {

// Where the latency trace goes: $BEATFORGE_LATENCY_TRACE, else nowhere (the normal case).
std::optional<std::filesystem::path> latency_trace_path();

// A line per captured block for bench/latency.sh: "<arrived_ns> <length> <first_loud> <latency_ns>",
// where first_loud is the index of the first sample at or above `threshold` in magnitude, or -1,
// and latency_ns how long before its hand-over the block's last sample sounded, as the sound
// server tells (0: not told).
// The bench matches its clicks against these lines and the ArtDmx arrival times to tell the
// capture path, the hop and the program apart. Returns nothing when the file cannot be opened.
std::function<void(const CapturedBlock&)> latency_trace_writer(const std::filesystem::path& path,
                                                                float threshold = 0.05f);

// The index of the first sample of the block at or above `threshold` in magnitude, counted
// over the block's full length, or -1.
long first_loud_sample(const CapturedBlock& block, float threshold);

}  // namespace beatforge
