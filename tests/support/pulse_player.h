#pragma once

#include <string>
#include <vector>

namespace beatforge::test {

// When the first sample of a played track sounded, on both clocks (seconds since their epochs).
struct PlayedAt {
  double steady = 0.0;
  double system = 0.0;
};

// Plays interleaved float samples into a PulseAudio sink at the sink's own pace, through libpulse,
// which tells after every 10 ms written how long until the last of it sounds: the start is known
// to a fraction of a millisecond. False (and `error`) when the sink cannot be played to.
bool play_through_pulse(const std::vector<float>& samples, int sample_rate, int channels, const std::string& sink,
                        PlayedAt& played, std::string& error);

}  // namespace beatforge::test
