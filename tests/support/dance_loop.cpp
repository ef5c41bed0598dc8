/*
 * Synthesizes drum loops as mono samples together with the exact times of their beats, writes them
 * to disk, and holds a catalogue of named patterns. Rendering first turns the tempo into bar start
 * times, then sizes the buffer, then walks bars and sixteenth steps while the voices add
 * themselves into that buffer. The beat list comes from the same step times that place the sounds,
 * so audio and truth cannot drift apart. Peak scaling comes last, once all voices are summed.
 */
#include "support/dance_loop.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace beatforge::test {
namespace {

constexpr double PI = 3.14159265358979323846;

// A small generator of our own: std's distributions may differ between libraries.
class Noise {
 public:
  // Shifts and xors keep a zero state at zero forever, so seed 0 is swapped for a nonzero
  // constant.
  explicit Noise(std::uint32_t seed) : state_(seed == 0 ? 0x9E3779B9u : seed) {}
  float next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    // Maps the 32-bit state to -1..1: a state of 2147483648 gives 0.
    return static_cast<float>(state_) / 2147483648.0f - 1.0f;
  }

 private:
  std::uint32_t state_;
};

// Equal temperament from A4: note 69 is 440 Hz, and note 33, 36 semitones lower, is 440 / 8 = 55
// Hz.
double midi_hz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

// Voices add to the buffer rather than overwrite it, and drop whatever would run past its end.
// Kick, clap and hat draw from one shared noise stream, so adding or reordering a call changes the
// noise of every later hit.
struct Mixer {
  std::vector<float>& out;
  int rate;
  Noise noise;

  std::size_t at(double t) const { return static_cast<std::size_t>(std::llround(t * rate)); }

  // A sine sweeping down from its click to the body: the kick of four-on-the-floor music.
  void kick(double t0) {
    double phase = 0.0;
    const std::size_t start = at(t0);
    const std::size_t n = static_cast<std::size_t>(0.35 * rate);
    for (std::size_t i = 0; i < n && start + i < out.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      // The frequency falls from 155 Hz towards 45 Hz (about 85 Hz after 30 ms), so phase is
      // accumulated per sample; sin(2 * PI * f * t) with a changing f would bend the pitch
      // wrongly.
      phase += 2.0 * PI * (45.0 + 110.0 * std::exp(-t / 0.03)) / rate;
      const double body = std::sin(phase) * std::exp(-t / 0.18) * 0.9;
      const double click = noise.next() * std::exp(-t / 0.003) * 0.25;
      out[start + i] += static_cast<float>(body + click);
    }
  }

  // Three quick noise bursts through a resonance near 1.2 kHz, then a short tail.
  void clap(double t0) {
    const std::size_t start = at(t0);
    const std::size_t n = static_cast<std::size_t>(0.25 * rate);
    const double w = 2.0 * PI * 1200.0 / rate;
    const double r = 0.93;
    double y1 = 0.0, y2 = 0.0;
    for (std::size_t i = 0; i < n && start + i < out.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      double env = std::exp(-t / 0.07);
      for (double burst : {0.0, 0.011, 0.022}) {
        // Each burst joins at its own onset and dies within a few milliseconds: at t = 0 the
        // envelope is 1 + 1 = 2, and it jumps again at 11 and 22 ms.
        if (t >= burst) env += std::exp(-(t - burst) / 0.005);
      }
      const double x = noise.next() * env;
      // Two-pole resonator: w sets the centre frequency and r the ringing. r must stay below 1 or
      // the output grows without bound.
      const double y = x + 2.0 * r * std::cos(w) * y1 - r * r * y2;
      y2 = y1;
      y1 = y;
      out[start + i] += static_cast<float>(0.06 * y);
    }
  }

  void hat(double t0) {
    const std::size_t start = at(t0);
    const std::size_t n = static_cast<std::size_t>(0.08 * rate);
    float previous = 0.0f;
    for (std::size_t i = 0; i < n && start + i < out.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      const float x = noise.next();
      // Subtracting the previous noise value removes the lows and leaves a bright hiss.
      out[start + i] += static_cast<float>((x - previous) * std::exp(-t / 0.025) * 0.12);
      previous = x;
    }
  }

  // A sine sub-bass note with soft edges.
  void bass(double t0, double length, int note) {
    const std::size_t start = at(t0);
    const std::size_t n = static_cast<std::size_t>(length * rate);
    const double f = midi_hz(note);
    for (std::size_t i = 0; i < n && start + i < out.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      // Fades in over 4 ms and out over the last 10 ms, so the note starts and stops without a
      // click; 2 ms in, the gain is 0.5.
      const double edge = std::min({1.0, t / 0.004, (length - t) / 0.01});
      out[start + i] += static_cast<float>(std::sin(2.0 * PI * f * t) * 0.5 * std::max(0.0, edge));
    }
  }

  // A chord held for a bar; its change marks the bar's first beat.
  void chord(double t0, double length, const std::array<int, 3>& notes) {
    const std::size_t start = at(t0);
    const std::size_t n = static_cast<std::size_t>(length * rate);
    for (std::size_t i = 0; i < n && start + i < out.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      const double edge = std::min({1.0, t / 0.03, (length - t) / 0.03});
      double v = 0.0;
      for (int note : notes) {
        const double f = midi_hz(note);
        v += std::sin(2.0 * PI * f * t) + 0.3 * std::sin(2.0 * PI * 2.0 * f * t);
      }
      out[start + i] += static_cast<float>(v * 0.03 * std::max(0.0, edge));
    }
  }
};

constexpr std::array<std::array<int, 3>, 4> CHORDS{{{57, 60, 64}, {53, 57, 60}, {55, 59, 62}, {52, 55, 59}}};

bool has(const Steps& steps, int step) { return std::find(steps.begin(), steps.end(), step) != steps.end(); }

}  // namespace

RenderedLoop render_loop(const LoopStyle& style, int sample_rate) {
  RenderedLoop loop;
  loop.sample_rate = sample_rate;
  // Bar start times from the tempo map.
  std::vector<double> bar_start(static_cast<std::size_t>(style.bars) + 1, 0.0);
  for (int b = 0; b < style.bars; ++b) {
    const double bpm = style.change_at_bar >= 0 && b >= style.change_at_bar ? style.bpm_after : style.bpm;
    // Four beats per bar: 1.875 s at 128 BPM, about 1.935 s at 124. Tempo changes only on a bar
    // line, and bpm must not be zero.
    bar_start[b + 1] = bar_start[b] + 4.0 * 60.0 / bpm;
  }
  const double tail = 0.5;
  // The buffer needs its full length before mixing, as voices never extend it. The tail leaves
  // room for the last hits to ring out.
  loop.samples.assign(static_cast<std::size_t>((bar_start.back() + tail) * sample_rate), 0.0f);
  Mixer mix{loop.samples, sample_rate, Noise(style.seed)};

  for (int b = 0; b < style.bars; ++b) {
    const double start = bar_start[b];
    const double step = (bar_start[b + 1] - start) / 16.0;
    // With both bounds at their default of -1 no bar qualifies, so there is no breakdown.
    const bool breakdown = b >= style.breakdown_from && b < style.breakdown_to;
    if (style.pad) mix.chord(start, 16.0 * step, CHORDS[static_cast<std::size_t>(b) % CHORDS.size()]);
    for (int s = 0; s < 16; ++s) {
      const double t = start + s * step;
      if (!breakdown && has(style.kicks, s)) mix.kick(t);
      if (has(style.claps, s)) mix.clap(t);
      if (has(style.hats, s)) mix.hat(t);
      if (!breakdown) {
        for (const auto& [at, note] : style.bass) {
          if (at == s) mix.bass(t, 0.9 * step, note);
        }
      }
      if (s % 4 == 0) {
        loop.beats.push_back(t);
        loop.bar_beats.push_back(s / 4 + 1);
        // Only hits on a beat count: a kick on step 10 marks nothing. In a house breakdown the
        // kicks are gone, so just beats 2 and 4 remain, from the claps on steps 4 and 12.
        if ((!breakdown && has(style.kicks, s)) || has(style.claps, s)) loop.drum_beats.push_back(t);
      }
    }
  }
  float peak = 0.0f;
  for (float v : loop.samples) peak = std::max(peak, std::abs(v));
  // Summed voices may exceed full scale, so the loudest sample is brought to 0.9. A silent loop is
  // left alone to avoid dividing by zero.
  if (peak > 0.0f) {
    for (float& v : loop.samples) v *= 0.9f / peak;
  }
  return loop;
}

bool write_loop(const RenderedLoop& loop, const std::string& wav_path, const std::string& beats_path) {
  SF_INFO info{};
  info.samplerate = loop.sample_rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(wav_path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  const auto n = static_cast<sf_count_t>(loop.samples.size());
  // With one channel, frames equal samples; a short count means the write failed.
  const bool written = sf_writef_float(file, loop.samples.data(), n) == n;
  sf_close(file);
  if (!written) return false;
  if (beats_path.empty()) return true;
  FILE* beats = std::fopen(beats_path.c_str(), "w");
  if (beats == nullptr) return false;
  for (std::size_t i = 0; i < loop.beats.size(); ++i) std::fprintf(beats, "%.6f %d\n", loop.beats[i], loop.bar_beats[i]);
  // Buffered text may reach the disk only on close, so its result decides success.
  return std::fclose(beats) == 0;
}

std::vector<LoopStyle> loop_styles() {
  std::vector<LoopStyle> styles;
  LoopStyle house;
  house.name = "house";
  styles.push_back(house);

  // Copied from house so that only the breakdown differs in the pattern; bars 12 to 19 lose kick
  // and bass.
  LoopStyle breakdown = house;
  breakdown.name = "house_breakdown";
  breakdown.bars = 32;
  breakdown.breakdown_from = 12;
  breakdown.breakdown_to = 20;
  breakdown.seed = 2;
  styles.push_back(breakdown);

  LoopStyle change = house;
  change.name = "tempo_change";
  change.bars = 32;
  change.change_at_bar = 14;
  change.bpm_after = 124.0;
  change.seed = 3;
  styles.push_back(change);

  LoopStyle techno;
  techno.name = "techno";
  techno.bpm = 136.0;
  // Without claps, the kicks alone mark the beats.
  techno.claps = {};
  techno.hats = {2, 6, 10, 14};
  techno.bass = {{1, 31}, {2, 31}, {3, 31}, {5, 31}, {6, 31}, {7, 31}, {9, 31}, {10, 31}, {11, 31}, {13, 31}, {14, 31}, {15, 31}};
  techno.pad = false;
  techno.seed = 4;
  styles.push_back(techno);

  LoopStyle hiphop;
  hiphop.name = "hiphop";
  hiphop.bpm = 92.0;
  hiphop.bars = 16;
  hiphop.kicks = {0, 7, 10};
  // Step 8 has neither kick nor clap, so beat 3 of each bar is missing from drum_beats.
  hiphop.claps = {4, 12};
  hiphop.hats = {0, 2, 4, 6, 8, 10, 12, 14};
  hiphop.bass = {{0, 36}, {7, 36}, {10, 39}};
  hiphop.seed = 5;
  styles.push_back(hiphop);

  LoopStyle breakbeat;
  breakbeat.name = "breakbeat";
  breakbeat.bpm = 132.0;
  breakbeat.kicks = {0, 6, 10};
  breakbeat.claps = {4, 12};
  breakbeat.hats = {0, 2, 4, 6, 8, 10, 12, 14};
  breakbeat.bass = {{0, 33}, {6, 33}, {10, 36}, {14, 31}};
  breakbeat.seed = 6;
  styles.push_back(breakbeat);

  LoopStyle dnb;
  dnb.name = "drum_and_bass";
  dnb.bpm = 174.0;
  dnb.bars = 32;
  dnb.kicks = {0, 10};
  dnb.claps = {4, 12};
  dnb.hats = {2, 6, 8, 14};
  dnb.bass = {{0, 28}, {3, 28}, {10, 31}};
  dnb.seed = 7;
  styles.push_back(dnb);

  LoopStyle halftime;
  halftime.name = "half_time";
  halftime.bpm = 140.0;
  halftime.bars = 24;
  halftime.kicks = {0, 3, 10};
  halftime.claps = {8};
  halftime.hats = {0, 2, 4, 6, 8, 10, 12, 14};
  halftime.bass = {{0, 29}, {10, 29}};
  halftime.seed = 8;
  styles.push_back(halftime);
  return styles;
}

const LoopStyle* find_loop_style(const std::string& name) {
  // Built once and kept until the program ends, so returned pointers stay valid. Names must match
  // exactly.
  static const std::vector<LoopStyle> styles = loop_styles();
  for (const LoopStyle& s : styles) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace beatforge::test
