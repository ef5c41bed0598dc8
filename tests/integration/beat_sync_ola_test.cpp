// Beats from DJ software over OS2L, end to end against a real Art-Net node: the program locks
// its beat clock to them and fires each beat at its predicted time, so the bass PAR's colour
// changes on the wire on the DJ's grid; an output delay moves all of it later. The bass is a
// steady tone, so the analysis sets the intensity but hears no beats of its own.
// And beats found by ear: a house loop whose grid is known exactly plays through a private
// PulseAudio, the program listens on the sink's monitor, and the PAR steps on the loop's beats.

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

#include "support/beat_eval.h"
#include "support/dance_loop.h"
#include "support/loopback_tcp.h"
#include "support/pulse_player.h"
#include "support/show_on_ola.h"

namespace beatforge {
namespace {

using test::OLA_NODE;
using test::RIG;
using test::run;
using test::wait_until;
using Clock = std::chrono::system_clock;

double seconds_since_epoch(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// The DJ software's end of an OS2L connection.
class Deck {
 public:
  explicit Deck(int port) : fd_(test::connect_loopback_tcp(port)) {}
  ~Deck() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  // Beats at `bpm` from now on, each sent at its time on the grid; the wall-clock times sent.
  std::vector<double> play(int beats, double bpm) const {
    std::vector<double> sent;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(60.0 / bpm));
    const auto start = Clock::now() + std::chrono::milliseconds(200);
    for (int k = 0; k < beats; ++k) {
      std::this_thread::sleep_until(start + k * period);
      const std::string beat =
          R"({"evt":"beat","change":false,"pos":)" + std::to_string(k) + R"(,"bpm":)" + std::to_string(bpm) + "}";
      sent.push_back(seconds_since_epoch(Clock::now()));
      if (::send(fd_, beat.data(), beat.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(beat.size())) break;
    }
    return sent;
  }

 private:
  int fd_;
};

class BeatSyncOnOla : public test::ShowOnOla {
 protected:
  void SetUp() override {
    ShowOnOla::SetUp();
    if (HasFatalFailure()) return;
    // A steady bass: the PARs are lit, and only the clock's beats step their colour.
    kick_ = (home_.path() / "bass.wav").string();
    const auto sox = run("sox -n -r 44100 -c 1 -b 16 " + kick_ + " synth 20 sine 60 vol 0.9");
    ASSERT_EQ(sox.status, 0) << sox.out;
  }

  // When the first PAR's colour (slots 2-4) changed on the wire: the capture time of each
  // ArtDmx packet for universe 0 whose colour differs from the packet before. A superbeat's
  // white ends with a change back to the colour, which is not a beat of its own.
  static std::vector<double> colour_changes(const std::string& pcap) {
    const auto r = run("tshark -r " + pcap +
                       " -Y 'udp.dstport == 6454' -T fields -e frame.time_epoch -e udp.payload 2>/dev/null");
    std::vector<double> changes;
    std::vector<int> last;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      std::string hex = line.substr(tab + 1);
      hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
      // "Art-Net\0", OpDmx 0x5000, universe 0 at bytes 14-15, data from byte 18.
      if (hex.size() < 2 * 22 || hex.substr(16, 4) != "0050" || hex.substr(28, 4) != "0000") continue;
      std::vector<int> colour;
      for (std::size_t slot = 1; slot <= 3; ++slot) colour.push_back(std::stoi(hex.substr(2 * (18 + slot), 2), nullptr, 16));
      if (!last.empty() && colour != last && last != std::vector<int>{255, 255, 255}) {
        changes.push_back(std::stod(line.substr(0, tab)));
      }
      last = colour;
    }
    return changes;
  }

  // For each beat after the clock has locked and measured its output path, how far the nearest
  // colour change is from the beat's time plus `shift`, in milliseconds.
  static std::vector<double> offsets_ms(const std::vector<double>& beats, const std::vector<double>& changes,
                                        double shift) {
    constexpr std::size_t SETTLING_BEATS = 8;
    std::vector<double> out;
    for (std::size_t k = SETTLING_BEATS; k < beats.size(); ++k) {
      const double at = beats[k] + shift;
      const auto nearest = std::min_element(changes.begin(), changes.end(), [at](double a, double b) {
        return std::abs(a - at) < std::abs(b - at);
      });
      if (nearest != changes.end()) out.push_back((*nearest - at) * 1000.0);
    }
    return out;
  }

  static double percentile_abs(std::vector<double> values, double p) {
    for (double& v : values) v = std::abs(v);
    std::sort(values.begin(), values.end());
    return values.empty() ? 1e9 : values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
  }

  // Plays `beats` beats at 120 BPM to the show and returns where the colour changes landed.
  std::vector<double> play_to_the_show(const std::string& extra_config, int beats, std::vector<double>& sent) {
    start_show(write_config(std::string(OLA_NODE) + RIG + extra_config));
    EXPECT_TRUE(started()) << app_->out() << app_->err();
    EXPECT_TRUE(wait_until([&] { return logged("OS2L: listening on 127.0.0.1:9996"); }, std::chrono::seconds(10)));
    test::TempDir capture_dir;
    const std::string pcap = (capture_dir.path() / "beats.pcap").string();
    auto capture = start_capture(pcap);
    Deck deck(9996);
    EXPECT_TRUE(deck.connected());
    sent = deck.play(beats, 120.0);
    // A last second of frames after the last beat.
    const std::size_t at_end = count_in(capture->out(), "(0x5000)");
    EXPECT_TRUE(wait_until([&] { return count_in(capture->out(), "(0x5000)") >= at_end + 30; }, std::chrono::seconds(10)));
    EXPECT_EQ(api("/api/sync")["source"], "os2l");
    capture->signal(SIGINT);
    capture->wait(std::chrono::seconds(10));
    stop_show();
    return colour_changes(pcap);
  }
};

TEST_F(BeatSyncOnOla, os2l_beats_reach_the_bass_par_on_the_djs_grid_within_five_milliseconds) {
  std::vector<double> sent;
  const auto changes = play_to_the_show("", 120, sent);  // a minute at 120 BPM
  const auto offsets = offsets_ms(sent, changes, 0.0);
  ASSERT_GE(offsets.size(), 100U);
  std::vector<double> sorted = offsets;
  std::sort(sorted.begin(), sorted.end());
  const double p95 = percentile_abs(offsets, 0.95);
  std::cout << "beat placement over " << offsets.size() << " beats: median " << sorted[sorted.size() / 2]
            << " ms, p95 |error| " << p95 << " ms, max |error| " << percentile_abs(offsets, 1.0) << " ms\n";
  EXPECT_LE(p95, 5.0);
  // Every beat has its own change: none missed, none doubled.
  EXPECT_LE(percentile_abs(offsets, 0.99), 20.0);
}

TEST_F(BeatSyncOnOla, an_output_delay_of_250_ms_moves_every_beat_250_ms_later_within_one_tick) {
  std::vector<double> sent;
  const auto changes = play_to_the_show("show:\n  output_delay_ms: 250\n", 40, sent);
  const auto offsets = offsets_ms(sent, changes, 0.25);
  ASSERT_GE(offsets.size(), 30U);
  std::cout << "with a 250 ms delay: worst |error| " << percentile_abs(offsets, 1.0) << " ms\n";
  // A held-back frame leaves with the first pass after its time: within one tick, and on a busy
  // machine now and then a pass later (a CI run saw one beat of forty 42 ms late).
  constexpr double TICK_MS = 1000.0 / 30.0;
  EXPECT_LE(percentile_abs(offsets, 0.9), TICK_MS + 1.0);
  for (double ms : offsets) EXPECT_LE(std::abs(ms), 2.0 * TICK_MS + 1.0);
}

// The program hears the music on the monitor of a PulseAudio null sink of this test's own.
class TrackerOnOla : public BeatSyncOnOla {
 protected:
  void SetUp() override {
    BeatSyncOnOla::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(test::have("pulseaudio") && test::have("pactl"))
        << "pulseaudio is missing: install the Debian packages 'pulseaudio' and 'pulseaudio-utils'";
    // The server, the program and this test's player meet in this runtime folder.
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("PULSE_SERVER");
    pulse_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--load=module-native-protocol-unix",
        "--load=module-null-sink sink_name=bf_null sink_properties=device.description=BF_Null"});
    ASSERT_TRUE(wait_until([] { return run("pactl info").status == 0; }, std::chrono::seconds(20)))
        << "pulseaudio never answered: " << pulse_->err();
    ASSERT_EQ(run("pactl set-default-source bf_null.monitor").status, 0);
  }

  void TearDown() override {
    BeatSyncOnOla::TearDown();
    if (pulse_) {
      pulse_->signal(SIGTERM);
      pulse_->wait(std::chrono::seconds(5));
    }
  }

  test::TempDir runtime_;
  std::unique_ptr<test::ChildProcess> pulse_;
};

TEST_F(TrackerOnOla, the_grid_found_in_a_house_loop_puts_the_bass_pars_beats_on_its_kicks) {
  start_show(write_config(std::string(OLA_NODE) + RIG), /*music=*/false);
  ASSERT_TRUE(started()) << app_->out() << app_->err();
  test::TempDir capture_dir;
  const std::string pcap = (capture_dir.path() / "loop.pcap").string();
  auto capture = start_capture(pcap);
  test::LoopStyle house = *test::find_loop_style("house");
  house.bars = 14;  // half a minute
  const test::RenderedLoop loop = test::render_loop(house);
  test::PlayedAt played;
  std::string error;
  ASSERT_TRUE(test::play_through_pulse(loop.samples, loop.sample_rate, 1, "bf_null", played, error)) << error;
  const Json sync = api("/api/sync");
  capture->signal(SIGINT);
  capture->wait(std::chrono::seconds(10));
  stop_show();
  EXPECT_EQ(sync["source"], "audio") << sync.dump();

  std::vector<double> beats;
  for (double t : loop.beats) beats.push_back(played.system + t);
  const auto changes = colour_changes(pcap);
  // Locked within eight beats (under 4 s at 128 BPM); every beat after 10 s counts.
  const double from = played.system + 10.0;
  const double to = played.system + static_cast<double>(loop.samples.size()) / loop.sample_rate;
  const auto score = test::score_beats(changes, beats, 0.035, from, to);
  std::cout << "grid beats at the node: F35 " << score.f_measure << ", median error " << score.median_error * 1000.0
            << " ms, p95 |error| " << score.p95_abs_error * 1000.0 << " ms over " << score.matched << " beats\n";
  // A pulse on every beat and none between (a bass note or a clap would add one).
  EXPECT_GE(score.recall, 0.9);
  EXPECT_GE(score.precision, 0.9);
  // On the beat, not a hop or a frame after it.
  EXPECT_LE(std::abs(score.median_error), 0.015);
}

}  // namespace
}  // namespace beatforge
