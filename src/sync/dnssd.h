#pragma once

#include <mutex>
#include <string>

#include "core/json.h"

struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiThreadedPoll;

namespace beatforge {

// The OS2L server announced as `_os2l._tcp` through the Avahi daemon, so DJ software on the
// network finds it by name. Waits for the daemon when it is not there yet (no D-Bus, not
// started) and announces once it appears; renames itself on a name clash.
class Os2lAnnouncer {
 public:
  Os2lAnnouncer(std::string name, int port);
  ~Os2lAnnouncer();
  Os2lAnnouncer(const Os2lAnnouncer&) = delete;
  Os2lAnnouncer& operator=(const Os2lAnnouncer&) = delete;

  // {"state": "registering"|"registered"|"no_daemon"|"failed", "message", "name"}
  Json status() const;

  // Avahi's callbacks (on its poll thread).
  void on_client(AvahiClient* client, int state);
  void on_group(AvahiEntryGroup* group, int state);

 private:
  void publish(AvahiClient* client);  // on Avahi's thread, with its lock held
  void set(const char* state, std::string message);
  void take_next_name();  // "Beatforge" -> "Beatforge #2" ...

  std::string name_;
  const int port_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  mutable std::mutex mutex_;  // the status
  std::string state_ = "registering";
  std::string message_;
};

// What the status says when the announcer does not run: DNS-SD off with the OS2L server, or
// nothing to announce on the network while the server listens on this machine only.
Json dnssd_status_without_announcer(bool os2l_listening, bool lan, int port);

}  // namespace beatforge
