// ArtDmx and E1.31 output cost: building and sending one universe, and a whole tick of
// 64 universes, through a discarding sink and through a real UDP socket on loopback.

#include <benchmark/benchmark.h>

#include "dmx/artnet.h"
#include "dmx/sacn.h"

namespace beatforge {
namespace {

class DiscardSink final : public PacketSink {
 public:
  bool send_to(std::span<const std::uint8_t> data, const Endpoint&) override {
    benchmark::DoNotOptimize(data.data());
    return true;
  }
};

PacketSinkFactory discard() {
  return [](std::string*) -> std::unique_ptr<PacketSink> { return std::make_unique<DiscardSink>(); };
}

// Universes 0..n-1 with data, routed to 127.0.0.1 so nothing the bench sends leaves the machine.
std::shared_ptr<UniverseManager> rig(int n) {
  auto u = std::make_shared<UniverseManager>();
  for (int i = 0; i < n; ++i) {
    u->add_universe(i, "127.0.0.1");
    for (int slot = 1; slot <= 512; slot += 7) u->set_channel(i, slot, 1, slot);
  }
  return u;
}

// `make` builds a sender on the manager; a null factory means the default UDP socket.
template <class Make>
void run_ticks(benchmark::State& state, Make make, PacketSinkFactory sink) {
  const int universes = static_cast<int>(state.range(0));
  auto manager = rig(universes);
  auto sender = make(manager, std::move(sink));
  if (!sender->start()) {
    state.SkipWithError("socket");
    return;
  }
  for (auto _ : state) sender->send_all();
  state.SetItemsProcessed(state.iterations() * universes);
  sender->stop();
}

auto make_artnet = [](std::shared_ptr<UniverseManager> m, PacketSinkFactory sink) {
  ArtNetSenderOptions o;
  o.open_sink = std::move(sink);
  return std::make_unique<ArtNetSender>(std::move(m), o);
};
auto make_sacn = [](std::shared_ptr<UniverseManager> m, PacketSinkFactory sink) {
  SACNSenderOptions o;
  o.open_sink = std::move(sink);
  auto sender = std::make_unique<SACNSender>(m, "Beatforge", o);
  // Unicast to loopback: multicast from the bench would leave the machine.
  for (int u : m->active_universes()) sender->set_unicast(u, "127.0.0.1");
  return sender;
};

void BM_ArtNet_Sink(benchmark::State& s) { run_ticks(s, make_artnet, discard()); }
void BM_ArtNet_Loopback(benchmark::State& s) { run_ticks(s, make_artnet, nullptr); }
void BM_Sacn_Sink(benchmark::State& s) { run_ticks(s, make_sacn, discard()); }
void BM_Sacn_Loopback(benchmark::State& s) { run_ticks(s, make_sacn, nullptr); }

BENCHMARK(BM_ArtNet_Sink)->Arg(1)->Arg(64);
BENCHMARK(BM_ArtNet_Loopback)->Arg(1)->Arg(64);
BENCHMARK(BM_Sacn_Sink)->Arg(1)->Arg(64);
BENCHMARK(BM_Sacn_Loopback)->Arg(1)->Arg(64);

}  // namespace
}  // namespace beatforge
