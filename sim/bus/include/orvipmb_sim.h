/*
 * The rack simulator's interface: liborvipmb.so exports the ten bus entry points of
 * orvipmb.h and the simulator's own control functions (prefix sim_) below, for tests
 * and tools that link or dlopen the library. The agent itself never includes this
 * header; it binds the ten names at run time.
 *
 * The rack is read on first use from the JSON description named by RACKAGENT_RACK, or
 * the built-in default rack when that variable is unset or empty (docs/rack-description.md).
 * An invalid description is reported on stderr and kept for sim_error(); the library then
 * serves nothing: every entry point fails until a valid description is loaded (only
 * stop_dispatch_client and remove_alert_handler still end a client or handler that exists).
 *
 * Every function is thread-safe. Values are 32-bit as the bus interface has them;
 * pointers are native.
 */
#ifndef ORVIPMB_SIM_H
#define ORVIPMB_SIM_H

#include <stdint.h>

#include "orvipmb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- statuses ------------------------------------------------------------------------
 * Windows error codes, since the agent hands bus results back unchanged. */
#define SIM_STATUS_OK 0u
#define SIM_STATUS_INVALID_HANDLE 6u     /* remove_alert_handler of an unknown handle */
#define SIM_STATUS_INVALID_DATA 13u      /* a write whose header bytes are not the read's */
#define SIM_STATUS_NOT_READY 21u         /* no valid rack description: nothing is served */
#define SIM_STATUS_NOT_SUPPORTED 50u     /* a write to anything but attribute 6 */
#define SIM_STATUS_NO_DEVICE 55u         /* no enclosure (present) at that bus address */
#define SIM_STATUS_INVALID_PARAMETER 87u /* unknown kind, wrong command, null buffer, ... */
#define SIM_STATUS_ALREADY_RUNNING 183u  /* start_dispatch_client while a client runs */
#define SIM_STATUS_NOT_FOUND 1168u       /* the enclosure has no such unit, record or bay */
#define SIM_STATUS_TIMEOUT 1460u         /* default status of an injected failure */
#define SIM_STATUS_NOT_RUNNING 1062u     /* a control needs a running dispatch client */
#define SIM_STATUS_NO_RESOURCES 1450u    /* the dispatch client's thread could not start */

/* ---- the bus interface ---------------------------------------------------------------
 * The ten entry points of orvipmb.h, as the simulator answers them:
 *   whoami                 the bus address of the enclosure that holds the agent's
 *                          server and the agent's own 8-bit address; 0
 *   is_server_enclosure    1 for a server enclosure's type code, 0 when not; 0xFFFFFFFF
 *                          when the simulator serves nothing (never "not a server")
 *   ipmb_get_data_ex       the data of one kind (sizes: docs/rack-description.md); else a
 *                          SIM_STATUS_* or an injected status, and the buffer is not
 *                          written
 *   ipmb_set_data          attribute 6 only (command 0x53, index 6, kind 0x0B): byte 12
 *                          non-zero switches the enclosure on; the 112 bytes must be an
 *                          attribute-6 read of that enclosure with byte 12 changed
 *   start_dispatch_client  the simulator's thread, which delivers alerts, serves the
 *                          control socket <root>/run/orvipmb.sock and may call the stop
 *                          callback
 *   stop_dispatch_client   stops it and closes the control socket; returns when the
 *                          thread has left its loop (at once when called on that
 *                          thread); 0 also when none runs
 *   setup_alert_handler    a non-zero handle, 0 on failure; alerts are delivered on the
 *                          simulator's thread while a dispatch client runs
 *   remove_alert_handler   when it returns, no call of that callback is running or will
 *                          come (unless it is called from within the callback)
 *   extract_strings        count (5 or 7) strings from the 256-byte text area, described
 *                          by the 40 descriptor bytes after it; count, or -1 when an
 *                          argument or the descriptor is not valid or the strings do not
 *                          fit; it never reads or writes outside the 40 descriptor bytes,
 *                          the 256 text bytes and outSize
 *   extract_multi_strings  the same for several records of one kind: descriptors[r] and
 *                          textAreas[r] for r < recordCount, strings[r * count + i]; the
 *                          number of strings, or -1 */

/* ---- the rack ------------------------------------------------------------------------ */
/* Loads a description file, replacing the rack (and the faults and latency it sets).
 * NULL: RACKAGENT_RACK again, or the built-in default. 0 on success; otherwise
 * SIM_STATUS_NOT_READY, the message (naming the field) is on stderr and in sim_error(),
 * and nothing is served. A running dispatch client and the handlers stay. */
uint32_t sim_load(const char* path);
/* The same from JSON text. */
uint32_t sim_load_text(const char* json);
/* Copies the last load error (empty when the rack is valid) into buf, NUL-terminated
 * within size; returns its full length. */
uint32_t sim_error(char* buf, uint32_t size);
/* The built-in default description (static text). */
const char* sim_default_description(void);

/* ---- request log ------------------------------------------------------------------- */
#define SIM_OP_WHOAMI 1u
#define SIM_OP_IS_SERVER 2u /* address holds the type code asked */
#define SIM_OP_GET 3u
#define SIM_OP_SET 4u
#define SIM_OP_START 5u
#define SIM_OP_STOP 6u
#define SIM_OP_SETUP 7u
#define SIM_OP_REMOVE 8u /* index holds the handle */

typedef struct SimRequest {
  uint32_t op;      /* SIM_OP_* */
  uint32_t command; /* get and set: the arguments as given */
  uint32_t address;
  uint32_t index;
  uint32_t kind;
  uint32_t status; /* the result returned */
} SimRequest;

/* Number of calls of that op (0: of every op) since the last clear. */
uint32_t sim_request_count(uint32_t op);
/* Copies the oldest retained entries, up to capacity, into out; returns how many are
 * retained (the log keeps the newest SIM_LOG_CAPACITY calls). */
#define SIM_LOG_CAPACITY 8192u
uint32_t sim_request_log(SimRequest* out, uint32_t capacity);
void sim_clear_requests(void);

/* ---- faults and latency ------------------------------------------------------------ */
/* Every get and set first sleeps this long through the platform clock (scaled by
 * RACKAGENT_TIME_SCALE, recorded). Default 0: no sleep. */
void sim_set_latency(uint32_t milliseconds);
/* Each get fails with `status` with this probability (0 to 1), drawn from a generator
 * seeded with `seed`, so a run is reproducible. Rate 0 turns it off. */
uint32_t sim_set_failure_rate(double rate, uint64_t seed, uint32_t status);

#define SIM_ANY 0xFFFFFFFFu
#define SIM_FAULT_READ 0u
#define SIM_FAULT_WRITE 1u
typedef struct SimFault {
  uint32_t op;      /* SIM_FAULT_READ (gets) or SIM_FAULT_WRITE (sets) */
  uint32_t kind;    /* SIM_ANY for any */
  uint32_t index;   /* SIM_ANY for any */
  uint32_t address; /* SIM_ANY for any */
  uint32_t status;  /* non-zero status returned instead of the data */
  uint32_t skip;    /* matching calls let through first */
  uint32_t times;   /* how often it fires; 0: always */
} SimFault;
/* Adds a rule; the first rule that matches a call decides. 0, or INVALID_PARAMETER. */
uint32_t sim_add_fault(const SimFault* fault);
/* The next `times` (0: every) start_dispatch_client calls fail with status. */
void sim_fail_start(uint32_t status, uint32_t times);
/* Removes every rule, the failure rate, the start failure and the latency. */
void sim_clear_faults(void);

/* ---- control commands, alerts, dispatch --------------------------------------------- */
/* Runs one control command, as the control socket does ("list" names them all), e.g.
 * "supply-pulled 0x30 2" or "raw 22 0B 01". The reply ("ok..." or "error: ...", possibly
 * several lines) is copied into reply (NUL-terminated within size). Returns 0 when the
 * command succeeded. */
uint32_t sim_command(const char* line, char* reply, uint32_t size);
/* Queues raw alert bytes for every registered handler. 0, or NOT_RUNNING when no
 * dispatch client runs (the alert is then dropped), INVALID_PARAMETER for a bad length. */
uint32_t sim_inject_alert(const uint8_t* bytes, uint32_t length);
/* Waits (real time) until every queued alert has been delivered; 0, or TIMEOUT. */
uint32_t sim_wait_alerts_delivered(uint32_t timeoutMs);
/* The dispatch client stops and calls the stop callback on the simulator's thread. */
uint32_t sim_stop_dispatch(void);
/* 1 while a dispatch client runs. */
uint32_t sim_dispatch_running(void);
/* Linux thread id (gettid) of the running dispatch client's thread, 0 when none. */
uint32_t sim_dispatch_thread_id(void);
/* Path of the control socket while it is open (else empty); returns its length. */
uint32_t sim_socket_path(char* buf, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif /* ORVIPMB_SIM_H */
