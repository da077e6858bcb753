// The control socket of rack-host, shared with `rackctl poll|pause|resume|status`.
//
// A Unix stream socket <instance root>/run/rack-host.sock (0660). A client sends one
// line, a verb of rack-host's table (HostLoop::kVerbs: "status", "poll", "pause",
// "resume", "reload", "stop"), within 2 s, and reads one line of JSON back:
//   {"ok": true, "verb": ..., "status": N, "state": "running"|"paused"|"stopping",
//    "agentState": N, "agentStateName": "...", "pid": N,
//    "busy": null|"poll"|"pause"|"resume"|"start"|"run"|"stop", "pending": N,
//    "poll": {...}|null, "link": "open"|"closed"|null, "nextPoll": "..."|null,
//    "nextPollMs": N, "intervalMs": N, "timeScale": X}
// "status" is the result of the control code the verb issued (0 for "status"); "busy"
// the control call in progress and "pending" how many wait for their turn; "poll" the
// agent's poll record (docs/rackctl-show.md has its keys), null when the agent does not
// keep one. Or {"ok": false, "error": "..."} for a line that is not a verb, a request
// that came too slowly, or one read while the host stops.
//
// The members of the root's group may connect; they may ask for RACK_HOST_READ_VERB
// only. Every other verb is refused unless the peer (SO_PEERCRED) is the host's own user
// or root.
#ifndef RACK_HOST_CONTROL_PROTOCOL_H
#define RACK_HOST_CONTROL_PROTOCOL_H

#define RACK_HOST_SOCKET_NAME "rack-host.sock"
#define RACK_HOST_SOCKET_MODE 0660
#define RACK_HOST_READ_VERB "status"
// <instance root>/run/rack-host.lock, held (flock, exclusive) by the one rack-host of the
// root until its process ends: free once the host has exited.
#define RACK_HOST_LOCK_NAME "rack-host.lock"
// The longest request line a server reads.
#define RACK_HOST_MAX_REQUEST 64

#endif
