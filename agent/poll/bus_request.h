// The request core: the one path from the poll image to ipmb_get_data_ex. RequestRead
// decides whether a read is due, retries a failed request once after 500 ms, and
// records the outcome in the read's status word. The nine Read* operations fix the
// command and data kind of each request; their buffers are typed by the size of their
// data kind, because the library is given no size and fills the whole buffer.
//
// Called only on the worker thread (the poll and the alert decoding).
#ifndef RACK_BUS_REQUEST_H
#define RACK_BUS_REQUEST_H

#include "core/poll_image.h"
#include "rack_platform.h"

#define REQUEST_RETRY_SLEEP_MS 500u

// Bus commands per data kind.
#define BUS_CMD_LIST 0x44u
#define BUS_CMD_SUMMARY 0x44u
#define BUS_CMD_STATUS 0x48u
#define BUS_CMD_TEXT7 0x50u
#define BUS_CMD_TEXT5 0x43u
#define BUS_CMD_FRU 0x42u
#define BUS_CMD_ATTRIBUTE 0x53u

// Returns 0 when no request was due, when the read was held, or when a request
// succeeded; otherwise the non-zero result of the second try. data must have the size
// of dataKind.
DWORD RequestRead(DWORD command, DWORD busAddress, DWORD index, DWORD dataKind, void* data,
                  DWORD* read, DWORD full, DWORD passThrough);

DWORD ReadEnclosureList(EnclosureList* data, DWORD* read, DWORD full, DWORD passThrough);
DWORD ReadSummary(DWORD busAddress, BYTE (*data)[DK_SUMMARY_SIZE], DWORD* read, DWORD full,
                  DWORD passThrough);
DWORD ReadSupplyStatus(DWORD busAddress, DWORD index, BYTE (*data)[DK_SUPPLY_STATUS_SIZE],
                       DWORD* read, DWORD full, DWORD passThrough);
DWORD ReadPowerStatus(DWORD busAddress, BYTE (*data)[DK_POWER_STATUS_SIZE], DWORD* read, DWORD full,
                      DWORD passThrough);
DWORD ReadEnclosureStatus(DWORD busAddress, BYTE (*data)[DK_ENCLOSURE_STATUS_SIZE], DWORD* read,
                          DWORD full, DWORD passThrough);
DWORD ReadText7(DWORD busAddress, DWORD index, BYTE (*data)[DK_TEXT7_SIZE], DWORD* read, DWORD full,
                DWORD passThrough);
DWORD ReadText5(DWORD busAddress, DWORD index, BYTE (*data)[DK_TEXT5_SIZE], DWORD* read, DWORD full,
                DWORD passThrough);
// After the request, whether or not one was made, repairs the descriptor: when its word
// at byte 298 is 0, that word takes the word at 294 and the word at 294 that at 290.
DWORD ReadFru(DWORD busAddress, DWORD index, BYTE (*data)[DK_FRU_SIZE], DWORD* read, DWORD full,
              DWORD passThrough);
DWORD ReadAttribute(DWORD busAddress, DWORD index, BYTE (*data)[DK_ATTRIBUTE_SIZE], DWORD* read,
                    DWORD full, DWORD passThrough);

#endif
