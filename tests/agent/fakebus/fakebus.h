/*
 * A scriptable stand-in for the bus library, for the agent's unit tests.
 *
 * liborvipmb.so built from this folder exports the ten bus entry points with C linkage,
 * plus the fakebus_* control functions below. It lands in lib/fakebus/ of the build
 * (never beside the rack simulator in lib/); a variant with only nine entry points (no
 * extract_multi_strings) lands in lib/fakebus9/.
 *
 * Use: link the test with the CMake target `fakebus` and point RACKAGENT_LIBRARY_PATH at
 * FAKEBUS_DIR (a compile definition that the target passes on, also FAKEBUS9_DIR), so
 * that LoadLibraryA("orvipmb.dll") opens the very module the test linked and the control
 * functions script what the agent sees. Call fakebus_reset() at the start of each test.
 *
 * Defaults after a reset:
 *   whoami                 fills 0 / 0, returns 0
 *   is_server_enclosure    1 for every type code (nothing is a power enclosure)
 *   ipmb_get_data_ex       0, buffer untouched (unless data or a result is scripted)
 *   ipmb_set_data          0; the written bytes are kept (see fakebus_last_set_data)
 *   start_dispatch_client  0, keeps the stop callback
 *   stop_dispatch_client   0
 *   setup_alert_handler    handle 0x100 + n for the n-th call, keeps the callback
 *   remove_alert_handler   0; forgets the callback when the handle matches
 *   extract_strings        splits the text area into consecutive NUL-terminated strings
 *
 * Callbacks run on the fake's own delivery thread, one at a time, as a bus library's
 * dispatch thread would. remove_alert_handler returns only when no alert callback is
 * running (at once when it is called from that thread). Every function is thread-safe.
 */
#ifndef FAKEBUS_H
#define FAKEBUS_H

#include <stdint.h>

#include "orvipmb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the ten entry points ------------------------------------------------------------
 * Those of orvipmb.h; extract_multi_strings is absent from the nine-name variant and
 * returns -1 (the agent never calls it). */

/* ---- reset ----------------------------------------------------------------------------- */
/* Waits for the delivery thread to finish what is queued, then forgets everything: log,
 * counts, scripts, data, callbacks, whoami values. */
void fakebus_reset(void);

/* ---- request log ----------------------------------------------------------------------- */
#define FAKEBUS_OP_WHOAMI 1u
#define FAKEBUS_OP_IS_SERVER 2u /* address holds the type code asked */
#define FAKEBUS_OP_GET 3u
#define FAKEBUS_OP_SET 4u
#define FAKEBUS_OP_START 5u
#define FAKEBUS_OP_STOP 6u
#define FAKEBUS_OP_SETUP 7u
#define FAKEBUS_OP_REMOVE 8u  /* index holds the handle */
#define FAKEBUS_OP_EXTRACT 9u /* index holds the string count, address the output size */
#define FAKEBUS_OP_EXTRACT_MULTI 10u

typedef struct FakebusRequest {
  uint32_t op;      /* FAKEBUS_OP_* */
  uint32_t command; /* get and set: the arguments as given */
  uint32_t address;
  uint32_t index;
  uint32_t kind;
  uint32_t result; /* what the call returned */
  uint32_t thread; /* a small number per calling thread, 1 for the first seen */
} FakebusRequest;

/* Empties the request log and nothing else, for a long run (a fuzz target) that would
 * otherwise grow it by every call. */
void fakebus_clear_log(void);
/* Calls of that op (0: of every op) since the last reset or clear. */
uint32_t fakebus_request_count(uint32_t op);
/* Copies up to capacity entries, oldest first, starting at entry `first`; returns how
 * many entries the log holds in all. The log is unbounded. */
uint32_t fakebus_request_log(FakebusRequest* out, uint32_t first, uint32_t capacity);

/* ---- ipmb_get_data_ex and ipmb_set_data ------------------------------------------------ */
#define FAKEBUS_ANY 0xFFFFFFFFu

/* A result rule for gets: calls that match kind, index and address (FAKEBUS_ANY: any)
 * return `result` instead of the data, after `skip` matching calls went through, `times`
 * times (0: for ever). The rule added first wins when several match. */
void fakebus_add_get_result(uint32_t kind, uint32_t index, uint32_t address, uint32_t result,
                            uint32_t skip, uint32_t times);
/* The n-th get since the reset (1 for the first) returns `result`; this wins over rules. */
void fakebus_set_get_call_result(uint32_t callNumber, uint32_t result);
/* The result of every get that no rule or call script decides (default 0). */
void fakebus_set_default_get_result(uint32_t result);
/* Data that a successful get of kind/index/address copies into the caller's buffer:
 * `size` bytes, never more than the size of the kind (400, 96, 36, 20, 20, 0, 312, 312,
 * 316, 0, 112 for kinds 1 to 11; unknown kinds: 0). The exact key wins over a key with
 * FAKEBUS_ANY; the newest data for one key replaces the older. */
void fakebus_set_data(uint32_t kind, uint32_t index, uint32_t address, const void* data,
                      uint32_t size);
/* Result of the n-th ipmb_set_data (1 for the first) and of all others. */
void fakebus_set_set_result(uint32_t callNumber, uint32_t result);
void fakebus_set_default_set_result(uint32_t result);
/* Copies up to size bytes of what the last ipmb_set_data wrote (its kind's size, 112
 * for kind 11); returns how many bytes were kept. */
uint32_t fakebus_last_set_data(void* out, uint32_t size);

/* ---- whoami, is_server_enclosure ------------------------------------------------------- */
void fakebus_set_whoami(uint16_t enclosureAddress, uint8_t busAddress, uint32_t result);
/* The answer for one type code; FAKEBUS_ANY sets the answer for all others. */
void fakebus_set_server_enclosure(uint32_t typeCode, uint32_t answer);

/* ---- dispatch client and alert handler ------------------------------------------------- */
/* Result of the next `times` calls (0: all later calls) of start, stop, setup (0 means
 * failed; a non-zero value is returned as the handle) and remove. A call whose result is
 * scripted as failure keeps no callback (start: non-zero; setup: 0). */
void fakebus_set_start_result(uint32_t result, uint32_t times);
void fakebus_set_stop_result(uint32_t result, uint32_t times);
void fakebus_set_setup_result(uint32_t handle, uint32_t times);
void fakebus_set_remove_result(uint32_t result, uint32_t times);
/* 1 while a dispatch client was started and not stopped; 1 while an alert handler is
 * registered. */
uint32_t fakebus_dispatch_running(void);
uint32_t fakebus_handler_registered(void);

#define FAKEBUS_NO_CALLBACK 0xFFFFFFFEu

/* Calls the registered alert callback on the delivery thread with a private copy of the
 * `length` bytes (exactly that many, so an overread shows under ASan) and waits for it;
 * returns the callback's result, or FAKEBUS_NO_CALLBACK when no handler is registered.
 * A null `bytes` is passed on as null. */
uint32_t fakebus_inject_alert(const void* bytes, uint32_t length);
/* The same without waiting; returns 0, or FAKEBUS_NO_CALLBACK. */
uint32_t fakebus_inject_alert_async(const void* bytes, uint32_t length);
/* Calls the stop callback that start_dispatch_client was given on the delivery thread,
 * as the library does when its dispatch client ends (the client counts as stopped),
 * and waits; returns the callback's result, or FAKEBUS_NO_CALLBACK. */
uint32_t fakebus_fire_stop(void);
uint32_t fakebus_fire_stop_async(void);
/* During the next call of op (FAKEBUS_OP_START, _SETUP, _STOP or _REMOVE; 0: never), the
 * fake runs the stop callback on the delivery thread and waits for it to return before
 * that call returns: the library reporting its stop while the agent is inside a call.
 * (Only calls made on another thread than the delivery thread; start and setup only
 * when they succeed.) */
void fakebus_stop_during(uint32_t op);
/* While hold is non-zero, calls of op (FAKEBUS_OP_WHOAMI, _IS_SERVER, _GET, _SET, _START or
 * _SETUP; others are never held) wait inside the library until they are let go: the agent
 * caught in the middle of a poll or of opening the link. A hold of 0 lets every waiting call go;
 * fakebus_pass_waiting lets go the calls waiting now and holds the later ones;
 * fakebus_waiting says how many calls of op wait now. A reset lets every call go. */
void fakebus_hold(uint32_t op, uint32_t hold);
void fakebus_pass_waiting(uint32_t op);
uint32_t fakebus_waiting(uint32_t op);
/* Waits until the delivery thread has run everything queued. */
void fakebus_wait_idle(void);
/* Delivered alert and stop calls since the reset. */
uint32_t fakebus_alerts_delivered(void);
uint32_t fakebus_stops_fired(void);

/* ---- extract_strings -------------------------------------------------------------------- */
/* The result of every later extract_strings (negative: fails without writing); pass
 * FAKEBUS_EXTRACT_SPLIT to return to the default split. */
#define FAKEBUS_EXTRACT_SPLIT 0x7FFFFFFF
void fakebus_set_extract_result(int32_t result);

#ifdef __cplusplus
}
#endif

#endif /* FAKEBUS_H */
