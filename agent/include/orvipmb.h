/*
 * The bus library's interface: the ten entry points of "orvipmb.dll" (liborvipmb.so),
 * their signatures, and the data kinds that ipmb_get_data_ex answers with. The agent
 * binds the names at run time (agent/buslink); the rack simulator, the test bus and the
 * fuzz targets' hostile bus define them. Each of those includes this header, so a
 * changed signature fails to compile everywhere at once.
 *
 * Values are 32-bit as the bus has them; pointers are native. C, so that any library
 * can implement it.
 */
#ifndef ORVIPMB_H
#define ORVIPMB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef _WIN32
#define ORVIPMB_API
#else
#define ORVIPMB_API __attribute__((visibility("default")))
#endif

/* ---- data kinds and their sizes --------------------------------------------------------
 * The library is given no buffer size: each answer has exactly the size of its kind. */
#define DK_ENCLOSURE_LIST 1u
#define DK_SUMMARY 2u
#define DK_SUPPLY_STATUS 3u
#define DK_POWER_STATUS 4u
#define DK_ENCLOSURE_STATUS 5u
#define DK_TEXT7 7u
#define DK_TEXT5 8u
#define DK_FRU 9u
#define DK_ATTRIBUTE 0x0Bu

#define DK_ENCLOSURE_LIST_SIZE 400
#define DK_SUMMARY_SIZE 96
#define DK_SUPPLY_STATUS_SIZE 36
#define DK_POWER_STATUS_SIZE 20
#define DK_ENCLOSURE_STATUS_SIZE 20
#define DK_TEXT7_SIZE 312
#define DK_TEXT5_SIZE 312
#define DK_FRU_SIZE 316
#define DK_ATTRIBUTE_SIZE 112

/* The size of a kind's data, 0 for a kind that does not exist (6 and 10 among them). */
static inline uint32_t BusKindSize(uint32_t kind) {
  switch (kind) {
    case DK_ENCLOSURE_LIST:
      return DK_ENCLOSURE_LIST_SIZE;
    case DK_SUMMARY:
      return DK_SUMMARY_SIZE;
    case DK_SUPPLY_STATUS:
      return DK_SUPPLY_STATUS_SIZE;
    case DK_POWER_STATUS:
      return DK_POWER_STATUS_SIZE;
    case DK_ENCLOSURE_STATUS:
      return DK_ENCLOSURE_STATUS_SIZE;
    case DK_TEXT7:
      return DK_TEXT7_SIZE;
    case DK_TEXT5:
      return DK_TEXT5_SIZE;
    case DK_FRU:
      return DK_FRU_SIZE;
    case DK_ATTRIBUTE:
      return DK_ATTRIBUTE_SIZE;
    default:
      return 0;
  }
}

/* ---- the two callbacks, which the library calls on its own thread --------------------- */
/* The dispatch client has ended (the library's way of closing the link). */
typedef uint32_t (*BusStopCallback)(void);
/* One alert; the bytes are valid only during the call. */
typedef uint32_t (*BusAlertCallback)(uint32_t length, const uint8_t* bytes);

/* ---- the entry points ------------------------------------------------------------------ */
/* The bus address of the enclosure that holds the agent's server, and the agent's own
 * 8-bit bus address. */
ORVIPMB_API uint32_t whoami(uint16_t* enclosureAddress, uint8_t* busAddress);
/* Non-zero when the type code is that of a server enclosure. */
ORVIPMB_API uint32_t is_server_enclosure(uint32_t typeCode);
/* Fills the buffer (exactly the size of the kind) on 0. */
ORVIPMB_API uint32_t ipmb_get_data_ex(uint32_t command, uint32_t address, uint32_t index,
                                      uint32_t kind, void* buffer, uint32_t passThrough);
/* Writes data of a kind; 0 when the enclosure accepted it. */
ORVIPMB_API uint32_t ipmb_set_data(uint32_t command, uint32_t address, uint32_t index,
                                   uint32_t kind, const void* data);
/* Starts the dispatch client, which delivers alerts and may call stopCallback. */
ORVIPMB_API uint32_t start_dispatch_client(BusStopCallback stopCallback);
ORVIPMB_API uint32_t stop_dispatch_client(void);
/* A non-zero handle, or 0 when the handler could not be registered. */
ORVIPMB_API uint32_t setup_alert_handler(BusAlertCallback callback);
ORVIPMB_API uint32_t remove_alert_handler(uint32_t handle);
/* Splits a 256-byte text area into count strings described by the descriptor, copies
 * them into out (outSize bytes) and points strings[0..count-1] at them. Returns count,
 * or a negative value on failure. */
ORVIPMB_API int32_t extract_strings(uint32_t count, const void* descriptor, const void* textArea,
                                    uint32_t outSize, char* out, char** strings);
/* The same for recordCount records at once; the agent binds it and never calls it. */
ORVIPMB_API int32_t extract_multi_strings(uint32_t recordCount, uint32_t count,
                                          const void* const* descriptors,
                                          const void* const* textAreas, uint32_t outSize, char* out,
                                          char** strings);

/* The ten names in the order in which a binding resolves them. X(name). */
#define ORVIPMB_ENTRY_POINTS(X) \
  X(whoami)                     \
  X(is_server_enclosure)        \
  X(ipmb_get_data_ex)           \
  X(ipmb_set_data)              \
  X(start_dispatch_client)      \
  X(stop_dispatch_client)       \
  X(setup_alert_handler)        \
  X(remove_alert_handler)       \
  X(extract_strings)            \
  X(extract_multi_strings)

#ifdef __cplusplus
}
#endif

#endif /* ORVIPMB_H */
