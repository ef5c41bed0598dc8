#include "dmx/artnet_replies.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "dmx/artnet.h"
#include "platform/threads.h"

namespace beatforge {

std::optional<LocalRoute> lookup_route(Ipv4 to) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);  // else connecting to a broadcast fails
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(ARTNET_PORT);
  peer.sin_addr.s_addr = htonl(to);
  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  const bool routed = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 &&
                      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0;
  ::close(fd);
  if (!routed) return std::nullopt;
  LocalRoute route;
  route.local = ntohl(local.sin_addr.s_addr);
  route.this_machine = route.local == to || (to >> 24) == 127;
  ifaddrs* list = nullptr;
  if (route.this_machine || ::getifaddrs(&list) != 0) return route;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if (ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr) != route.local) continue;
    if ((i->ifa_flags & IFF_BROADCAST) != 0 && i->ifa_broadaddr != nullptr) {
      route.broadcast = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr);
    }
    break;
  }
  ::freeifaddrs(list);
  return route;
}

namespace {

using Key = std::uint64_t;  // a bind endpoint: address << 16 | port
Key key_of(const Endpoint& e) { return (static_cast<Key>(e.address) << 16) | e.port; }
Endpoint endpoint_of(Key k) { return Endpoint{static_cast<Ipv4>(k >> 16), static_cast<std::uint16_t>(k & 0xFFFF)}; }
const Key EPHEMERAL = key_of(Endpoint{IPV4_ANY, 0});

// An exchange holds at most this many unread datagrams; a flood drops the newest.
constexpr std::size_t INBOX_LIMIT = 4096;

struct Packet {
  std::vector<std::uint8_t> bytes;
  Endpoint from;
};

struct Inbox {
  std::vector<std::uint16_t> opcodes;
  std::deque<Packet> queue;
};

struct Binding {
  std::shared_ptr<UdpSocket> socket;
  int users = 0;
};

std::shared_ptr<UdpSocket> bind_socket(const Endpoint& at) {
  UdpOptions options;
  options.broadcast = true;
  options.reuse_address = true;  // beside other Art-Net programs on this machine
  options.bind = at;
  auto sock = UdpSocket::open(options);
  if (!sock) return nullptr;
  return std::make_shared<UdpSocket>(std::move(*sock));
}

}  // namespace

struct ArtNetReplyHub::Shared : std::enable_shared_from_this<ArtNetReplyHub::Shared> {
  explicit Shared(Options o) : options(std::move(o)), wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!options.route) options.route = lookup_route;
  }
  ~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  Options options;
  mutable std::mutex mutex;
  std::condition_variable changed;  // datagrams queued, socket set taken up, stop
  std::map<Key, Binding> bindings;
  std::vector<Inbox*> inboxes;
  std::uint64_t generation = 0;         // bumped at every change of the socket set
  std::uint64_t polled_generation = 0;  // the set the receive thread waits on
  bool thread_running = false;
  bool stopping = false;
  int wake_fd;

  void wake() const {
    const std::uint64_t one = 1;
    if (wake_fd >= 0) [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // Holds the socket bound at `at` for one more user; opens it when nobody does yet.
  std::shared_ptr<UdpSocket> acquire_locked(Key key, std::set<Key>& held) {
    auto it = bindings.find(key);
    if (it == bindings.end()) {
      auto sock = bind_socket(endpoint_of(key));
      if (!sock) return nullptr;
      it = bindings.emplace(key, Binding{std::move(sock), 0}).first;
      ++generation;
    }
    if (held.insert(key).second) ++it->second.users;
    return it->second.socket;
  }

  // The socket a datagram to `to` leaves from, with the replies' sockets bound first.
  std::shared_ptr<UdpSocket> attach(Ipv4 to, std::set<Key>& held) {
    const std::optional<LocalRoute> route = options.route(to);
    std::lock_guard<std::mutex> lock(mutex);
    const std::uint64_t before = generation;
    std::shared_ptr<UdpSocket> via;
    if (route && !route->this_machine && route->local != IPV4_ANY) {
      via = acquire_locked(key_of({route->local, options.port}), held);
      if (via) {
        // Nodes often answer by broadcast, which the interface-bound socket does not hear.
        if (route->broadcast != IPV4_ANY) acquire_locked(key_of({route->broadcast, options.port}), held);
        acquire_locked(key_of({IPV4_BROADCAST, options.port}), held);
      }
    }
    // A node on this machine answers to our source port; taking its own port 6454 would take its traffic.
    if (!via) via = acquire_locked(EPHEMERAL, held);
    if (generation != before) start_or_wake_locked();
    return via;
  }

  void detach(Inbox* inbox, const std::set<Key>& held) {
    std::unique_lock<std::mutex> lock(mutex);
    inboxes.erase(std::remove(inboxes.begin(), inboxes.end(), inbox), inboxes.end());
    bool released = false;
    for (Key key : held) {
      auto it = bindings.find(key);
      if (it != bindings.end() && --it->second.users == 0) {
        bindings.erase(it);
        released = true;
      }
    }
    if (!released) return;
    // Wait until the receive thread lets go of the sockets, so they are closed on return
    // and the next exchange binding the same address is the only one there.
    const std::uint64_t target = ++generation;
    wake();
    changed.wait(lock, [&] { return polled_generation >= target || !thread_running; });
  }

  void start_or_wake_locked();
  void receive_loop();
  void dispatch(std::span<const std::uint8_t> data, const Endpoint& from);
};

void ArtNetReplyHub::Shared::start_or_wake_locked() {
  if (thread_running) {
    wake();
    return;
  }
  thread_running = true;
  // A daemon: the thread keeps the shared state alive and ends when nothing is bound.
  start_daemon_thread("artnet-replies", [self = shared_from_this()] { self->receive_loop(); });
}

void ArtNetReplyHub::Shared::dispatch(std::span<const std::uint8_t> data, const Endpoint& from) {
  const std::optional<std::uint16_t> opcode = artnet_opcode(data);
  if (!opcode) return;
  std::lock_guard<std::mutex> lock(mutex);
  bool queued = false;
  for (Inbox* inbox : inboxes) {
    if (std::find(inbox->opcodes.begin(), inbox->opcodes.end(), *opcode) == inbox->opcodes.end()) continue;
    if (inbox->queue.size() >= INBOX_LIMIT) continue;
    inbox->queue.push_back(Packet{{data.begin(), data.end()}, from});
    queued = true;
  }
  if (queued) changed.notify_all();
}

void ArtNetReplyHub::Shared::receive_loop() {
  std::array<std::uint8_t, 2048> buffer{};
  for (;;) {
    std::vector<std::shared_ptr<UdpSocket>> sockets;
    {
      std::lock_guard<std::mutex> lock(mutex);
      polled_generation = generation;
      if (stopping || bindings.empty()) {
        thread_running = false;
        changed.notify_all();
        return;
      }
      for (const auto& [key, binding] : bindings) sockets.push_back(binding.socket);
      changed.notify_all();
    }
    std::vector<pollfd> fds;
    fds.push_back({wake_fd, POLLIN, 0});
    for (const auto& s : sockets) fds.push_back({s->fd(), POLLIN, 0});
    // The time-out is only a safety net: every change of the set writes the wake-up.
    if (::poll(fds.data(), fds.size(), 500) <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      // Drain what is there now, a bounded batch so one busy socket cannot starve the rest.
      for (int batch = 0; batch < 64; ++batch) {
        Datagram dg;
        if (sockets[i - 1]->receive(buffer, 0.0, dg) != ReceiveStatus::ok) break;
        dispatch(std::span<const std::uint8_t>(buffer.data(), std::min(dg.size, buffer.size())), dg.from);
      }
    }
  }
}

namespace {

// One exchange's view of the hub.
class HubSocket final : public DatagramSocket {
 public:
  HubSocket(std::shared_ptr<ArtNetReplyHub::Shared> shared, std::vector<std::uint16_t> opcodes)
      : shared_(std::move(shared)) {
    inbox_.opcodes = std::move(opcodes);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->inboxes.push_back(&inbox_);
  }
  ~HubSocket() override { shared_->detach(&inbox_, held_); }

  bool send_to(std::span<const std::uint8_t> data, const Endpoint& to) override {
    auto it = via_.find(to.address);
    if (it == via_.end()) it = via_.emplace(to.address, shared_->attach(to.address, held_)).first;
    return it->second && it->second->send_to(data, to);
  }

  ReceiveStatus receive(std::span<std::uint8_t> buffer, double timeout_seconds, Datagram& out) override {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(std::clamp(timeout_seconds, 0.0, 3600.0));
    std::unique_lock<std::mutex> lock(shared_->mutex);
    const bool ready = shared_->changed.wait_until(lock, deadline, [&] {
      return !inbox_.queue.empty() || shared_->stopping;
    });
    if (!inbox_.queue.empty()) {
      const Packet& p = inbox_.queue.front();
      out.size = std::min(p.bytes.size(), buffer.size());
      std::copy_n(p.bytes.begin(), out.size, buffer.begin());
      out.from = p.from;
      inbox_.queue.pop_front();
      return ReceiveStatus::ok;
    }
    return ready ? ReceiveStatus::error : ReceiveStatus::timeout;
  }

 private:
  std::shared_ptr<ArtNetReplyHub::Shared> shared_;
  Inbox inbox_;
  std::set<Key> held_;                                  // guarded by the hub's mutex
  std::map<Ipv4, std::shared_ptr<UdpSocket>> via_;      // destination -> the socket it is sent from
};

}  // namespace

ArtNetReplyHub::ArtNetReplyHub(Options options) : shared_(std::make_shared<Shared>(std::move(options))) {}

ArtNetReplyHub::~ArtNetReplyHub() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->stopping = true;
  shared_->wake();
  shared_->changed.notify_all();
}

std::unique_ptr<DatagramSocket> ArtNetReplyHub::open(std::vector<std::uint16_t> opcodes) {
  return std::make_unique<HubSocket>(shared_, std::move(opcodes));
}

std::vector<Endpoint> ArtNetReplyHub::bound_endpoints() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  std::vector<Endpoint> out;
  for (const auto& [key, binding] : shared_->bindings) {
    out.push_back(key == EPHEMERAL ? binding.socket->local_endpoint().value_or(Endpoint{}) : endpoint_of(key));
  }
  return out;
}

ArtNetReplyHub& artnet_reply_hub() {
  static auto* hub = new ArtNetReplyHub();  // never destroyed: daemon threads may poll at exit
  return *hub;
}

}  // namespace beatforge
