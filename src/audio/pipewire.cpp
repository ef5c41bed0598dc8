/*
 * Finds a monitor source in pactl's listing and records it by running parec as a child process.
 * start() picks the source, spawns the recorder and launches a reader thread, which turns the
 * piped bytes into float blocks for the callback. The thread shares ownership of the child and of
 * the running and ended flags with the capture object. stop() clears the running flag, terminates
 * the child and joins the thread. ParecBackend offers the same steps through the MonitorBackend
 * interface.
 */
#include "audio/pipewire.h"

#include <sstream>

#include "core/text.h"

namespace beatforge {

namespace pipewire {
bool is_available() { return find_executable("parec"); }
}  // namespace pipewire

std::optional<std::string> parse_monitor_source(const std::string& pactl_output) {
  std::istringstream lines(pactl_output);
  std::string line;
  while (std::getline(lines, line)) {
    // A line without a tab has no second field and is skipped. In "7\tout.monitor\tx" the tabs sit
    // at 1 and 13, so the field is the 11 characters from position 2; without a second tab it runs
    // to the end of the line.
    const auto first_tab = line.find('\t');
    if (first_tab == std::string::npos) continue;
    const auto second_tab = line.find('\t', first_tab + 1);
    const std::string field = line.substr(first_tab + 1, second_tab == std::string::npos
                                                             ? std::string::npos
                                                             : second_tab - first_tab - 1);
    if (field.find(".monitor") != std::string::npos) return field;
  }
  return std::nullopt;
}

std::optional<std::string> find_monitor_source(const CommandRunner& run) {
  const ProcessOutput result = run({"pactl", "list", "short", "sources"}, 5.0);
  if (!result.ok()) return std::nullopt;
  return parse_monitor_source(result.out);
}

void s16le_to_float(const char* bytes, std::size_t samples, float* out) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  for (std::size_t k = 0; k < samples; ++k) {
    // Joining the bytes low one first gives the same result on any host byte order. Bytes 00 80
    // make 0x8000, which is -32768 and becomes -1.0; FF 7F makes 32767, just under 1.0.
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2 * k] | (b[2 * k + 1] << 8)));
    out[k] = static_cast<float>(v / 32768.0);
  }
}

PipeWireCapture::PipeWireCapture(int sample_rate, std::size_t block_size, TimedBlockCallback callback, LineSink out,
                                 CommandRunner run)
    : sample_rate_(sample_rate),
      block_size_(block_size == 0 ? 1 : block_size),
      callback_(std::move(callback)),
      out_(std::move(out)),
      run_(std::move(run)) {}

PipeWireCapture::~PipeWireCapture() { stop(); }

std::string PipeWireCapture::source_name() const { return source_ ? *source_ : "Unknown"; }

bool PipeWireCapture::start() {
  auto source = find_monitor_source(run_);
  if (!source) {
    if (out_) out_("  [PipeWire] No monitor source found");
    return false;
  }
  std::string error;
  std::shared_ptr<ChildProcess> child =
      ChildProcess::spawn({"parec", "--device", *source, "--format=s16le", "--channels=1",
                           "--rate=" + std::to_string(sample_rate_), "--latency-msec=10"},
                          error);
  if (!child) {
    if (out_) out_("  [PipeWire] Failed to start parec: " + error);
    return false;
  }
  // Only the stored name is cleaned to valid UTF-8; parec was given the name exactly as pactl
  // printed it.
  source_ = valid_utf8(*source);
  child_ = child;
  // Must be set before the thread starts, or the reader could see false and leave its loop at
  // once.
  state_->running = true;
  // The reader owns what it touches; stop() joins it, and its reads wake every 50 ms.
  reader_ = std::thread([state = state_, child, block = block_size_, callback = callback_] {
    std::vector<char> bytes(block * 2);
    std::vector<float> samples(block);
    try {
      // A child that exits closes the pipe: the read then comes back short, after whatever it
      // had already written has been delivered.
      while (state->running.load()) {
        const std::size_t got = child->read_full(bytes.data(), bytes.size(), [&] { return state->running.load(); });
        // Two bytes make a sample, so an odd trailing byte is dropped: 5 bytes give 2 samples.
        const std::size_t n = got / 2;
        if (n == 0) break;
        s16le_to_float(bytes.data(), n, samples.data());
        callback(samples.data(), n, 1, 0.0);  // parec does not tell its latency
        if (got < bytes.size()) break;  // the pipe ended mid-block
      }
    } catch (...) {
      // Any error ends the capture like an exit; the engine sees it through ended().
    }
    // stop() clears running first, so a requested stop is not reported as the recorder ending by
    // itself.
    if (state->running.load()) state->ended = true;
  });
  return true;
}

void PipeWireCapture::stop() {
  state_->running = false;
  if (child_) child_->terminate(2.0);
  if (reader_.joinable()) reader_.join();
  child_.reset();
}

namespace {

class ParecBackend : public MonitorBackend {
 public:
  bool is_available() override { return pipewire::is_available(); }
  std::optional<std::string> find_monitor_source() override { return beatforge::find_monitor_source(); }
  std::unique_ptr<MonitorCaptureSession> start(int sample_rate, std::size_t block_size, TimedBlockCallback callback,
                                               const LineSink& out) override {
    auto capture = std::make_unique<PipeWireCapture>(sample_rate, block_size, std::move(callback), out);
    if (!capture->start()) return nullptr;
    return capture;
  }
};

}  // namespace

std::shared_ptr<MonitorBackend> parec_monitor_backend() { return std::make_shared<ParecBackend>(); }

}  // namespace beatforge
