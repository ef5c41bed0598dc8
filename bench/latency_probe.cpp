// Audio-to-light latency, end to end: plays clicks into a PulseAudio sink through pacat and
// listens as the Art-Net node for the first ArtDmx whose fixture dimmer reacts to each click.
//
//   latency_probe NODE_IP CLICKS [TRACE]   (run by bench/latency.sh inside a private namespace)
//
// The node address must be a loopback address of that namespace; beatforge sends universe 0
// to it. Prints the median and p95 in milliseconds. With TRACE (the file beatforge writes when
// BEATFORGE_LATENCY_TRACE is set: one line per captured block) it also splits each latency into
// the capture path (sink to the block's hand-over, minus the hop), the hop (samples after the
// click's first one that the block still had to fill), the frames the analysis took to react,
// and the program (hand-over of the reacting block to the ArtDmx).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int RATE = 44100;
constexpr int CHUNK = 441;  // 10 ms of samples per write
constexpr std::size_t DIMMER_SLOT = 0;  // channel 1 of universe 0

struct TraceLine {
  std::int64_t arrived_ns;
  long length;
  long first_loud;
};

std::vector<TraceLine> read_trace(const char* path) {
  std::vector<TraceLine> lines;
  std::ifstream in(path);
  TraceLine t{};
  while (in >> t.arrived_ns >> t.length >> t.first_loud) lines.push_back(t);
  return lines;
}

std::int64_t ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void report(const char* what, std::vector<double> values) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  auto pct = [&](double p) { return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))]; };
  std::printf("%s: median %.1f ms, p95 %.1f ms, min %.1f ms, max %.1f ms\n", what, pct(0.5), pct(0.95), values.front(),
              values.back());
}

struct Sample {
  Clock::time_point at;
  int dimmer;
};

std::mutex mutex;
std::vector<Sample> frames;
std::atomic<bool> running{true};

void receive(int fd) {
  std::uint8_t buf[1024];
  while (running.load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    const auto now = Clock::now();
    // ArtDmx: "Art-Net\0", opcode 0x5000 little-endian, data from byte 18.
    if (n < 19 || std::memcmp(buf, "Art-Net", 8) != 0 || buf[8] != 0x00 || buf[9] != 0x50) continue;
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back({now, buf[18 + DIMMER_SLOT]});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: latency_probe NODE_IP CLICKS [TRACE]\n");
    return 2;
  }
  const int clicks = std::stoi(argv[2]);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(6454);
  ::inet_pton(AF_INET, argv[1], &addr.sin_addr);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind node address");
    return 1;
  }
  std::thread receiver(receive, fd);

  FILE* pacat = ::popen(
      "pacat --playback --device=bf_null --format=s16le --rate=44100 --channels=1 --latency-msec=10 --raw", "w");
  if (pacat == nullptr) {
    std::perror("pacat");
    return 1;
  }
  // Silence in real time, and every 1.51 s a 60 Hz click of 100 ms: the odd 10 ms moves each
  // click a third of a hop against the analysis, so the clicks sample every phase of the hop.
  std::vector<std::int16_t> chunk(CHUNK);
  std::vector<Clock::time_point> click_times;
  const auto start = Clock::now();
  const int warmup_chunks = 300;  // 3 s for the show to settle
  const int period_chunks = 151;
  const int total = warmup_chunks + clicks * period_chunks;
  for (int c = 0; c < total; ++c) {
    const int phase = (c - warmup_chunks) % period_chunks;
    const bool click = c >= warmup_chunks && phase < 10;
    if (click && phase == 0) click_times.push_back(Clock::now());
    for (int i = 0; i < CHUNK; ++i) {
      const double t = static_cast<double>(phase * CHUNK + i) / RATE;
      chunk[i] = click ? static_cast<std::int16_t>(0.9 * 32767 * std::sin(2 * M_PI * 60 * t)) : 0;
    }
    std::fwrite(chunk.data(), sizeof(std::int16_t), chunk.size(), pacat);
    std::fflush(pacat);
    std::this_thread::sleep_until(start + std::chrono::microseconds(10000LL * (c + 1)));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  running.store(false);
  receiver.join();
  ::pclose(pacat);

  // For each click: the first frame after it whose dimmer rose clearly above the quiet level
  // before the click.
  std::vector<double> latencies;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> reactions;  // click written, light seen
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& clicked : click_times) {
    int before = 0;
    for (const auto& f : frames) {
      if (f.at < clicked) before = f.dimmer;
    }
    for (const auto& f : frames) {
      if (f.at >= clicked && f.at < clicked + std::chrono::seconds(1) && f.dimmer >= before + 40) {
        latencies.push_back(std::chrono::duration<double, std::milli>(f.at - clicked).count());
        reactions.emplace_back(clicked, f.at);
        break;
      }
    }
  }
  std::printf("ArtDmx frames received: %zu, clicks: %zu, reactions seen: %zu\n", frames.size(), click_times.size(),
              latencies.size());
  if (latencies.empty()) return 1;
  report("audio-to-light latency", latencies);

  if (argc < 4) return 0;
  // The block holding a click's first sample is the first block handed over after the click
  // was written that has a loud sample (the click before lies 1.5 s back). The block whose frame
  // made the light react is the last one handed over before the ArtDmx: when the click starts
  // late in a block, the analysis window weighs it too little and the next frame reacts.
  const std::vector<TraceLine> trace = read_trace(argv[3]);
  std::vector<double> capture, hop, wait, program;
  for (const auto& [clicked, seen] : reactions) {
    const TraceLine* first = nullptr;
    const TraceLine* last = nullptr;
    for (const auto& t : trace) {
      if (t.arrived_ns < ns(clicked)) continue;
      if (t.arrived_ns > ns(seen)) break;
      if (first == nullptr && t.first_loud >= 0) first = &t;
      if (first != nullptr) last = &t;
    }
    if (first == nullptr) continue;
    const double hop_ms = 1000.0 * static_cast<double>(first->length - first->first_loud) / RATE;
    hop.push_back(hop_ms);
    capture.push_back(static_cast<double>(first->arrived_ns - ns(clicked)) / 1e6 - hop_ms);
    wait.push_back(static_cast<double>(last->arrived_ns - first->arrived_ns) / 1e6);
    program.push_back(static_cast<double>(ns(seen) - last->arrived_ns) / 1e6);
  }
  std::printf("split over %zu clicks (trace of %zu blocks):\n", program.size(), trace.size());
  report("  capture path (sink to block hand-over, less the hop)", capture);
  report("  hop (rest of the block after the click's first sample)", hop);
  report("  later frames until the analysis reacted", wait);
  report("  program (hand-over of the reacting block to ArtDmx)", program);
  return 0;
}
