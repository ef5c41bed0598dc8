#pragma once

#include <cstddef>
#include <functional>

#include "audio/file_source.h"
#include "core/numeric.h"

namespace beatforge {

// The raw band levels of every analysis frame of a file, as the live engine would measure
// them when fed the file's first channel in blocks of one hop (zeros before the start, a
// non-finite sample as 0, the last partial hop giving no frame). Reads and measures a chunk
// of frames at a time on a second thread and measures on the calling thread too, so the
// windows of a long file are measured on two cores; `on_levels` runs on the calling thread
// for each frame, in order. An exception from the reader or from `on_levels` ends the run and
// propagates.
void measure_file_levels(AudioFileReader& reader, int hop, int fft_size, double noise_floor_db,
                         const std::function<void(const Triple& levels)>& on_levels);

}  // namespace beatforge
