/*
 * Announces the OS2L server over DNS-SD through the Avahi client library and keeps a status that
 * says how that stands. The constructor creates the client and starts Avahi's event thread; after
 * that the callbacks drive the work. A running client leads to publish, and a name clash to a new
 * name and another publish. The name and the status are also read by callers of status, so they
 * change under mutex_.
 */
#include "sync/dnssd.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <fmt/format.h>

namespace beatforge {
namespace {

constexpr const char* SERVICE_TYPE = "_os2l._tcp";

// Avahi takes plain functions, so these two pass the call on to the object given as self. The
// states travel as int because dnssd.h only forward-declares Avahi's structs and does not include
// its enums.
void client_callback(AvahiClient* client, AvahiClientState state, void* self) {
  static_cast<Os2lAnnouncer*>(self)->on_client(client, static_cast<int>(state));
}

void group_callback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
  static_cast<Os2lAnnouncer*>(self)->on_group(group, static_cast<int>(state));
}

}  // namespace

Os2lAnnouncer::Os2lAnnouncer(std::string name, int port) : name_(std::move(name)), port_(port) {
  poll_ = avahi_threaded_poll_new();
  if (poll_ == nullptr) {
    set("failed", "DNS-SD: could not start Avahi's event loop");
    return;
  }
  int error = 0;
  // NO_FAIL: without a daemon the client waits for one instead of failing.
  avahi_threaded_poll_lock(poll_);
  // The callback can run inside this call, before client_ is assigned, which is why on_client and
  // publish use the client they are passed.
  client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, client_callback, this, &error);
  avahi_threaded_poll_unlock(poll_);
  if (client_ == nullptr) {
    // No D-Bus system bus at all: nothing to wait on (a daemon started later needs a restart).
    if (error == AVAHI_ERR_NO_DAEMON) {
      set("no_daemon", fmt::format("No Avahi daemon (no D-Bus system bus): DJ software connects to this computer's "
                                   "address, port {}",
                                   port_));
    } else {
      set("failed", fmt::format("DNS-SD: {}", avahi_strerror(error)));
    }
    return;
  }
  if (avahi_threaded_poll_start(poll_) < 0) set("failed", "DNS-SD: could not start Avahi's event loop");
}

Os2lAnnouncer::~Os2lAnnouncer() {
  // The thread stops first, so no callback runs during the teardown; the poll is freed last
  // because the client is built on it. Either pointer is null if the constructor gave up early.
  if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
  // Freeing the client withdraws the service and frees its group.
  if (client_ != nullptr) avahi_client_free(client_);
  if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
}

// Takes mutex_ itself, so it must not be called with that lock held.
void Os2lAnnouncer::set(const char* state, std::string message) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
  message_ = std::move(message);
}

Json Os2lAnnouncer::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Json{{"state", state_}, {"message", message_}, {"name", name_}};
}

void Os2lAnnouncer::on_client(AvahiClient* client, int state) {
  switch (static_cast<AvahiClientState>(state)) {
    case AVAHI_CLIENT_S_RUNNING:
      publish(client);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The host name is being (re)claimed: announce again once it runs.
      if (group_ != nullptr) avahi_entry_group_reset(group_);
      set("registering", "DNS-SD: waiting for the Avahi daemon to settle the host name");
      break;
    case AVAHI_CLIENT_CONNECTING:
      set("no_daemon", fmt::format("No Avahi daemon: DJ software connects to this computer's address, port {}", port_));
      break;
    case AVAHI_CLIENT_FAILURE:
      set("failed", fmt::format("DNS-SD: {}", avahi_strerror(avahi_client_errno(client))));
      break;
  }
}

void Os2lAnnouncer::publish(AvahiClient* client) {
  if (group_ == nullptr) group_ = avahi_entry_group_new(client, group_callback, this);
  if (group_ == nullptr) {
    set("failed", fmt::format("DNS-SD: {}", avahi_strerror(avahi_client_errno(client))));
    return;
  }
  // A group that still holds the service needs nothing more. A reset empties it, and then the same
  // group is filled and committed again.
  if (!avahi_entry_group_is_empty(group_)) return;
  for (;;) {
    // Any interface and IP version, with the default domain and host; the last null ends an empty
    // list of TXT records. A collision here means the local daemon already has the name, so the
    // loop tries the next one at once; a clash with another host arrives later in on_group.
    const int result = avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                     static_cast<AvahiPublishFlags>(0), name_.c_str(), SERVICE_TYPE,
                                                     nullptr, nullptr, static_cast<std::uint16_t>(port_), nullptr);
    if (result != AVAHI_ERR_COLLISION) {
      if (result < 0 || avahi_entry_group_commit(group_) < 0) {
        set("failed", fmt::format("DNS-SD: {}", avahi_strerror(result < 0 ? result : avahi_client_errno(client))));
        return;
      }
      break;
    }
    take_next_name();
  }
  set("registering", fmt::format("DNS-SD: announcing '{}' ({})", name_, SERVICE_TYPE));
}

void Os2lAnnouncer::take_next_name() {
  // Avahi allocates the new name, so avahi_free releases it. The lock is for status, which may
  // read name_ from another thread.
  char* other = avahi_alternative_service_name(name_.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = other;
  avahi_free(other);
}

void Os2lAnnouncer::on_group(AvahiEntryGroup* group, int state) {
  switch (static_cast<AvahiEntryGroupState>(state)) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      set("registered", fmt::format("Announced as {} '{}' on port {}", SERVICE_TYPE, name_, port_));
      break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
      // Another host has the name: take the next one and announce again.
      take_next_name();
      // Without the reset, publish would find the service still in the group and return.
      avahi_entry_group_reset(group);
      publish(avahi_entry_group_get_client(group));
      break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
      set("failed", fmt::format("DNS-SD: {}", avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group)))));
      break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
      break;
  }
}

// Gives the same keys as Os2lAnnouncer::status, so a reader can treat both alike. A server that is
// off is reported first, whatever lan says.
Json dnssd_status_without_announcer(bool os2l_listening, bool lan, int port) {
  if (!os2l_listening) return Json{{"state", "off"}, {"message", "DNS-SD is off with the OS2L server"}, {"name", ""}};
  if (!lan) {
    return Json{{"state", "local_only"},
                {"message", fmt::format("Not announced: the OS2L server listens on this machine only "
                                        "(DJ software here connects to 127.0.0.1:{})",
                                        port)},
                {"name", ""}};
  }
  return Json{{"state", "off"}, {"message", "DNS-SD is off"}, {"name", ""}};
}

}  // namespace beatforge
