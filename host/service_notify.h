// Readiness and state changes for the service manager, in the notification protocol of
// systemd: one datagram of "NAME=value" lines to the unix socket named by NOTIFY_SOCKET
// (a path, or "@name" in the abstract namespace). Written here rather than taken from
// libsystemd, which would be the host's only use of that library; without NOTIFY_SOCKET
// nothing is sent.
#ifndef RACK_HOST_SERVICE_NOTIFY_H
#define RACK_HOST_SERVICE_NOTIFY_H

#include <string>

namespace rackhost {

// Sends `state` ("READY=1", "RELOADING=1", "STOPPING=1", "STATUS=...", lines joined by
// '\n'). True when a service manager was told, false when none listens or the send
// failed; the host carries on either way.
bool ServiceNotify(const std::string& state);

}  // namespace rackhost

#endif
