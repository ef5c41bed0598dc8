/*
 * Checks how the audio code names and picks input devices, finds a PipeWire monitor source, opens
 * WASAPI loopback, and runs child processes. Most tests walk a table of cases, handing plain
 * device lists and fake runners or loaders to the functions, so no sound hardware is needed. The
 * device tests follow one path: a name gives a kind, the kind gives a label and a recommendation,
 * and a selector then resolves to an index or to the loopback input. The process tests do start
 * real programs such as sh and sleep.
 */
#include "audio/devices.h"

#include <gtest/gtest.h>

#include "audio/pipewire.h"
#include "audio/wasapi_loopback.h"
#include "audio_fakes.h"

namespace beatforge {
namespace {

using test::input;

// Classification goes by the name alone. A microphone is neither a loopback nor the fallback kind:
// "Headset Microphone (Jack)" holds the word but is expected as KIND_OTHER and not as a
// microphone. Labels are built from the trimmed name, and a dotted PipeWire name is cut to its
// last part before ".monitor", so the long ALSA name becomes "analog-stereo".
TEST(AudioDeviceNames, kind_friendly_name_and_name_tests) {
  struct Case {
    const char* name;
    std::string_view kind;
    const char* friendly;
    bool microphone;
    bool loopback;
  };
  const Case cases[] = {
      {"BlackHole 2ch", KIND_BLACKHOLE, "System audio (BlackHole 2ch)", false, true},
      {"alsa_output.pci-0000_00_1f.3.analog-stereo.monitor", KIND_PIPEWIRE_MONITOR, "PipeWire monitor: analog-stereo",
       false, true},
      {"Monitor of Built-in Audio", KIND_PIPEWIRE_MONITOR, "PipeWire monitor: Monitor of Built-in Audio", false, true},
      {"Headset Microphone (Jack)", KIND_OTHER, "Headset Microphone (Jack)", false, false},
      {"MacBook Pro Microphone", KIND_MICROPHONE, "Microphone: MacBook Pro Microphone", true, false},
      {"Stereo Mix (Realtek)", KIND_LOOPBACK, "Loopback: Stereo Mix (Realtek)", false, true},
      {"  Line In (USB)  ", KIND_LINE_IN, "Line in: Line In (USB)", false, false},
      {"Soundflower (2ch)", KIND_BLACKHOLE, "System audio (Soundflower (2ch))", false, true},
      {"HD Webcam C920", KIND_MICROPHONE, "Microphone: HD Webcam C920", true, false},
      {"pulse", KIND_OTHER, "pulse", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_kind(c.name), c.kind) << c.name;
    // The label is asked for with the computed kind, not c.kind, so a wrong kind shows up here as
    // a wrong label too.
    EXPECT_EQ(friendly_name(device_kind(c.name), c.name), c.friendly) << c.name;
    EXPECT_EQ(is_microphone(c.name), c.microphone) << c.name;
    EXPECT_EQ(is_loopback_device(c.name), c.loopback) << c.name;
  }
}

// Devices without input channels are left out, as "Speakers" is in the first case. At most one
// entry is recommended: with two monitors the first wins, and with just "Line In" and "pulse"
// there is none. On Windows a synthetic loopback entry comes first and takes the recommendation,
// even from a real "Stereo Mix".
TEST(AudioDeviceList, recommendation_and_synthetic_windows_entry) {
  struct Case {
    Platform platform;
    std::vector<AudioDeviceInfo> devices;
    std::vector<std::string> names;  // listed names in order
    // This counts positions in the returned list, not device indexes. In the Windows case 0 is the
    // synthetic entry, and the device with index 0 sits at position 1.
    int recommended;                 // position, -1 for none
  };
  const Case cases[] = {
      {Platform::Darwin,
       {input(0, "MacBook Pro Microphone"), input(1, "BlackHole 2ch"), input(2, "Speakers", "Core Audio", 0)},
       {"MacBook Pro Microphone", "BlackHole 2ch"},
       1},
      {Platform::Linux, {input(0, "Line In"), input(1, "pulse")}, {"Line In", "pulse"}, -1},
      {Platform::Win32,
       {input(0, "Stereo Mix", "MME"), input(1, "Mic", "Windows WASAPI")},
       {"System audio (loopback)", "Stereo Mix", "Mic"},
       0},
      {Platform::Linux,
       {input(0, "USB Mic"), input(1, "a.monitor"), input(2, "b.monitor")},
       {"USB Mic", "a.monitor", "b.monitor"},
       1},
  };
  for (const auto& c : cases) {
    const Json list = list_devices(c.platform, c.devices);
    // An assertion that ends the test, because the loop below indexes c.names by the size of the
    // list.
    ASSERT_EQ(list.size(), c.names.size());
    int recommended = -1;
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i]["name"], c.names[i]);
      if (list[i]["recommended"].get<bool>()) {
        // Still -1 at the first flagged entry, so this fails from the second one on.
        EXPECT_EQ(recommended, -1) << "two recommended entries";
        recommended = static_cast<int>(i);
      }
    }
    EXPECT_EQ(recommended, c.recommended) << c.names[0];
  }
  // The synthetic entry exists even when no devices are found. The whole object is compared, so a
  // field that is added, dropped or renamed fails the test. Its index is null because no host
  // device stands behind it.
  const Json win = list_devices(Platform::Win32, {});
  EXPECT_EQ(win[0], (Json{{"index", nullptr},
                          {"name", "System audio (loopback)"},
                          {"channels", 2},
                          {"sample_rate", 0},
                          {"hostapi", "WASAPI (loopback)"},
                          {"synthetic", true},
                          {"backend", "wasapi-loopback"},
                          {"kind", "wasapi_loopback"},
                          {"friendly_name", "System audio (Windows loopback)"},
                          {"recommended", true}}));
}

// A selector can be "auto", a loopback name, "device:" with part of a name, a host API, or bare
// text matched against names. Matching ignores case, so "device:PULSE" finds "pulse". "jack" gives
// 4 and not 3, since a monitor is preferred among the inputs of that API. "pulseaudio" finds
// nothing although a device is called "pulse", because the listed host APIs are ALSA and JACK.
TEST(AudioDeviceResolve, selectors) {
  const std::vector<AudioDeviceInfo> linux_devices = {
      input(0, "HDA Intel PCH: ALC Analog", "ALSA"), input(1, "pulse", "ALSA"), input(2, "Loopback out", "ALSA", 0),
      input(3, "system", "JACK Audio Connection Kit"), input(4, "metro monitor", "JACK Audio Connection Kit"),
      input(5, "Monitor of Built-in", "ALSA")};
  // Both entries carry the same name, so the host API alone decides between them.
  const std::vector<AudioDeviceInfo> win_devices = {input(0, "Stereo Mix (Realtek)", "MME"),
                                                    input(1, "Stereo Mix (Realtek)", "Windows WASAPI")};
  struct Case {
    Platform platform;
    const std::vector<AudioDeviceInfo>* devices;
    std::string selector;
    // The index comes first, then whether the loopback capture is meant instead of a listed
    // device. An empty index with false means that nothing matched.
    ResolvedDevice expected;
  };
  const Case cases[] = {
      {Platform::Linux, &linux_devices, "auto", {4, false}},  // first "monitor"; 0-channel "Loopback out" skipped
      {Platform::Win32, &win_devices, "auto", {std::nullopt, true}},
      {Platform::Linux, &linux_devices, "wasapi-loopback", {std::nullopt, true}},
      {Platform::Linux, &linux_devices, "device:System audio (loopback)", {std::nullopt, true}},
      {Platform::Linux, &linux_devices, "device:PULSE", {1, false}},
      {Platform::Linux, &linux_devices, "device:nothing like it", {std::nullopt, false}},
      {Platform::Linux, &linux_devices, "device:loopback", {std::nullopt, false}},  // 0 input channels
      {Platform::Linux, &linux_devices, "jack", {4, false}},
      {Platform::Linux, &linux_devices, "pulseaudio", {std::nullopt, false}},
      {Platform::Linux, &linux_devices, "hda intel", {0, false}},
      {Platform::Win32, &win_devices, "wasapi", {1, false}},  // no loopback/monitor name: first WASAPI input
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_device(c.platform, *c.devices, c.selector), c.expected) << c.selector;
  }
  EXPECT_EQ(find_loopback_device(Platform::Win32, win_devices), 1);  // the WASAPI "Stereo Mix"
  // Away from Windows the WASAPI entry gets no preference, so the first match in list order is
  // returned.
  EXPECT_EQ(find_loopback_device(Platform::Linux, win_devices), 0);
  // A virtual cable counts as a loopback, while a list with just an ordinary microphone gives no
  // index at all.
  EXPECT_EQ(find_loopback_device(Platform::Linux, {input(0, "Virtual Cable"), input(1, "USB Mic")}), 0);
  EXPECT_EQ(find_loopback_device(Platform::Linux, {input(0, "USB Mic")}), std::nullopt);
}

// The source name is the second tab-separated column and must end in ".monitor". The same ending
// in another column, or in a line without tabs, does not count, and empty output gives no source.
TEST(PipeWireMonitor, monitor_source_from_pactl_output) {
  struct Case {
    std::string output;
    std::optional<std::string> source;
  };
  const Case cases[] = {
      {"0\talsa_input.usb\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tSUSPENDED\n"
       "1\tbf_null.monitor\tmodule-null-sink.c\ts16le 2ch 44100Hz\tIDLE\n",
       "bf_null.monitor"},
      {"0\talsa_input.usb\tsomething.monitor\tRUNNING\n", std::nullopt},  // only in the third column
      {"", std::nullopt},
      {"garbage without tabs .monitor\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_monitor_source(c.output), c.source) << c.output;

  auto runner = [](int status, std::string out, bool started = true) {
    // Captures by value, because the arguments of the outer lambda are gone by the time the
    // returned runner is called. The checks inside pin the exact command and its five second
    // limit.
    return [=](const std::vector<std::string>& argv, double timeout) {
      EXPECT_EQ(argv, (std::vector<std::string>{"pactl", "list", "short", "sources"}));
      EXPECT_EQ(timeout, 5.0);
      ProcessOutput r;
      r.started = started;
      r.exit_status = status;
      r.out = out;
      return r;
    };
  };
  EXPECT_EQ(find_monitor_source(runner(0, "1\tx.monitor\n")), "x.monitor");
  // The output holds a usable line, but a non-zero exit status makes it count for nothing. A
  // program that did not start gives no source either.
  EXPECT_EQ(find_monitor_source(runner(1, "1\tx.monitor\n")), std::nullopt);
  EXPECT_EQ(find_monitor_source(runner(-1, "", false)), std::nullopt);
}

// Each sample is two bytes, low byte first: ff 7f is 0x7fff or 32767, and 00 80 is 0x8000 or
// -32768. Dividing by 32768 makes the lowest sample exactly -1.0, while the highest stays just
// below 1.0.
TEST(PipeWireMonitor, s16le_samples_become_floats_over_32768) {
  // The casts are needed where char is signed: 0xff and 0x80 do not fit, and a narrowing constant
  // in braces does not compile.
  const char bytes[] = {0x00, 0x00, static_cast<char>(0xff), 0x7f, 0x00, static_cast<char>(0x80),
                        static_cast<char>(0xff), static_cast<char>(0xff)};
  float out[4];
  s16le_to_float(bytes, 4, out);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_FLOAT_EQ(out[1], 32767.0f / 32768.0f);
  EXPECT_EQ(out[2], -1.0f);
  EXPECT_FLOAT_EQ(out[3], -1.0f / 32768.0f);
}

TEST(PipeWireMonitor, capture_without_monitor_source_prints_and_fails) {
  std::vector<std::string> lines;
  // The injected runner reports success with empty output, so start fails for want of a source and
  // not because the command failed. The name stays "Unknown" afterwards.
  PipeWireCapture capture(
      44100, 1470, [](const float*, std::size_t, int, double) {}, [&](const std::string& l) { lines.push_back(l); },
      [](const std::vector<std::string>&, double) { return ProcessOutput{true, false, 0, "", ""}; });
  EXPECT_FALSE(capture.start());
  EXPECT_EQ(lines, (std::vector<std::string>{"  [PipeWire] No monitor source found"}));
  EXPECT_EQ(capture.source_name(), "Unknown");
}

// A library whose answers the test changes between calls. The two flags make one step each throw,
// and the opened_ fields record what the code asked for.
struct FakeWasapi : WasapiLibrary {
  LoopbackDeviceInfo device{"Speakers (Realtek(R) Audio) [Loopback]", 8, 44100.0};
  bool no_device = false;
  bool open_fails = false;
  int opened_channels = 0;
  int opened_rate = 0;
  std::size_t opened_frames = 0;
  LoopbackDeviceInfo default_loopback_device() override {
    if (no_device) throw std::runtime_error("no render device");
    return device;
  }
  std::unique_ptr<CaptureSession> open_stream(const LoopbackDeviceInfo&, int channels, int rate, std::size_t frames,
                                              LoopbackCallback) override {
    if (open_fails) throw std::runtime_error("format not supported");
    opened_channels = channels;
    opened_rate = rate;
    opened_frames = frames;
    return std::make_unique<test::FakeSession>(nullptr);
  }
};

TEST(WasapiLoopbackOpen, decision_table) {
  auto lib = std::make_shared<FakeWasapi>();
  // Hands out the same fake each time, so changes made through lib take effect at the next open.
  auto loader = [&](std::string&) -> std::shared_ptr<WasapiLibrary> { return lib; };
  auto r = open_default_loopback(Platform::Win32, loader, nullptr, 30, 48000);
  ASSERT_FALSE(r.error.has_value()) << *r.error;
  EXPECT_EQ(r.device_name, "Speakers (Realtek(R) Audio)");
  EXPECT_EQ(r.sample_rate, 44100);  // the device's own rate wins over the preferred one
  EXPECT_EQ(r.channels, 2);         // 8 capped at 2
  // The block is one frame at 30 per second at the rate in use: 44100 / 30 = 1470.
  EXPECT_EQ(lib->opened_frames, 1470U);
  EXPECT_TRUE(r.stream != nullptr);

  // A device that reports no rate falls back to the preferred one, and the block follows it: 48000
  // / 30 = 1600.
  lib->device.default_sample_rate = 0.0;
  EXPECT_EQ(open_default_loopback(Platform::Win32, loader, nullptr, 30, 48000).sample_rate, 48000);
  EXPECT_EQ(lib->opened_frames, 1600U);

  EXPECT_EQ(open_default_loopback(Platform::Linux, loader, nullptr, 30).error, "Not Windows");
  // A loader explains a failure through its string argument, and that text must come back
  // unchanged as the error.
  auto failing_loader = [](std::string& e) -> std::shared_ptr<WasapiLibrary> {
    e = "WASAPI loopback capture component could not be loaded: missing DLL";
    return nullptr;
  };
  EXPECT_EQ(open_default_loopback(Platform::Win32, failing_loader, nullptr, 30).error,
            "WASAPI loopback capture component could not be loaded: missing DLL");
  lib->device.max_input_channels = 0;
  EXPECT_EQ(open_default_loopback(Platform::Win32, loader, nullptr, 30).error,
            "Default WASAPI loopback device reports zero input channels.");
  // Restores a valid channel count, so that the next error can come just from the missing device.
  lib->device.max_input_channels = 2;
  lib->no_device = true;
  EXPECT_EQ(open_default_loopback(Platform::Win32, loader, nullptr, 30).error,
            "No default WASAPI loopback device available (runtime_error: no render device). Make sure a render "
            "device is set as the system default in Sound settings.");
  lib->no_device = false;
  lib->open_fails = true;
  lib->device.default_sample_rate = 48000.0;
  auto failed = open_default_loopback(Platform::Win32, loader, nullptr, 30);
  EXPECT_EQ(failed.error,
            "WASAPI loopback open failed for 'Speakers (Realtek(R) Audio)' @ 48000Hz/2ch: runtime_error: format not "
            "supported");
  // The device was already known, as its name in the error shows, yet a failed result leaves the
  // rate and name fields unset.
  EXPECT_EQ(failed.sample_rate, 0);
  EXPECT_EQ(failed.device_name, "");
}

// Six floats are passed on as 3 frames of 2 channels or 6 frames of 1, and a channel count of 0 is
// treated as 1. The pointer check shows that the data is handed on without a copy.
TEST(WasapiLoopbackOpen, adapter_views_bytes_as_frames_by_channels) {
  const float data[] = {1, 2, 3, 4, 5, 6};
  std::vector<std::pair<std::size_t, int>> calls;
  auto cb = [&](const float* p, std::size_t frames, int channels) {
    EXPECT_EQ(p, data);
    calls.emplace_back(frames, channels);
  };
  deliver_loopback_bytes(data, 3, 2, cb);
  deliver_loopback_bytes(data, 6, 0, cb);
  deliver_loopback_bytes(data, 6, 1, cb);
  // An exception from the callback must not leave the adapter, or this test would fail here. This
  // callback records nothing, hence three calls below and not four.
  deliver_loopback_bytes(data, 3, 2, [](const float*, std::size_t, int) { throw std::runtime_error("bad"); });
  EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, int>>{{3, 2}, {6, 1}, {6, 1}}));
}

TEST(ProcessRunner, exit_status_output_timeout_and_missing_program) {
  // The doubled backslashes leave \t and \n for the shell's printf to expand.
  auto ok = run_process({"sh", "-c", "printf 'a\\tb\\n'; exit 0"}, 10.0);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.out, "a\tb\n");
  auto failed = run_process({"sh", "-c", "exit 3"}, 10.0);
  EXPECT_EQ(failed.exit_status, 3);
  EXPECT_FALSE(failed.ok());
  // The limit is far below the 30 seconds the program would run, so returning at all soon depends
  // on the time-out.
  auto slow = run_process({"sleep", "30"}, 0.3);
  EXPECT_TRUE(slow.timed_out);
  auto missing = run_process({"beatforge-no-such-program"}, 1.0);
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.error.empty());
  EXPECT_TRUE(find_executable("sh"));
  EXPECT_FALSE(find_executable("beatforge-no-such-program"));
}

TEST(ProcessRunner, child_is_terminated_and_reaped) {
  std::string error;
  auto child = ChildProcess::spawn({"sleep", "30"}, error);
  ASSERT_TRUE(child) << error;
  EXPECT_TRUE(child->alive());
  // Read before terminate, since the check at the end needs the pid of a child that is gone by
  // then.
  const int pid = child->pid();
  child->terminate(2.0);
  EXPECT_FALSE(child->alive());
  // Signal 0 delivers nothing and just tests whether the pid exists. A child that has exited but
  // was not waited for still exists as a zombie and would give 0, so this demands the reaping as
  // well as the exit.
  EXPECT_NE(kill(pid, 0), 0);  // reaped: the pid no longer exists as our child
}

}  // namespace
}  // namespace beatforge
