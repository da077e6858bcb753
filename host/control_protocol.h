// The control socket of rack-host, shared with `rackctl poll|pause|resume|status`.
//
// A Unix stream socket <instance root>/run/rack-host.sock (0600). A client sends one
// line, "poll", "pause", "resume" or "status", and reads one line of JSON back:
//   {"ok": true, "verb": ..., "status": N, "state": "running"|"paused", "agentState": N,
//    "pid": N}
// "status" is the result of the control code the verb issued (0 for "status"), or
//   {"ok": false, "error": "..."} for a line that is not a verb.
#ifndef RACK_HOST_CONTROL_PROTOCOL_H
#define RACK_HOST_CONTROL_PROTOCOL_H

#define RACK_HOST_SOCKET_NAME "rack-host.sock"
// The longest request line a server reads.
#define RACK_HOST_MAX_REQUEST 64

#endif
