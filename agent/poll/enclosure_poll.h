// One poll of the enclosures: whoami and the enclosure list, the agent's own enclosure,
// then up to two power enclosures of the own group with their power-supply bays. A full
// poll requests every read; any other only the reads that are due (bus_request.h).
// Runs only on the worker thread; one request at a time.
#ifndef RACK_ENCLOSURE_POLL_H
#define RACK_ENCLOSURE_POLL_H

#include "core/poll_image.h"
#include "rack_platform.h"

#define POLL_BAD_BAY 0xFFFFFFFFu  // PollPowerSupply for a bay outside 1 to 6

// The failing status of the list read or of the own summary read, 1 when the own
// enclosure is not in the list, the first failing status among the power enclosures,
// or 0.
DWORD PollEnclosures(PollImage* image, DWORD full, DWORD passThrough);
// 0, or the result of the first read that failed, in request order.
DWORD PollEnclosureArea(WORD address, EnclosureArea* area, const EnclosureList* list, DWORD full,
                        DWORD passThrough);
// 0, or the result of the first read that failed, the power-supply bays included.
DWORD PollPowerEnclosure(WORD address, PowerEnclosureSlot* slot, const EnclosureList* list,
                         DWORD full, DWORD passThrough);
// POLL_BAD_BAY for bay 0 or above 6 (nothing read); else the text read's result if it
// failed, otherwise the status read's.
DWORD PollPowerSupply(WORD address, BYTE bay, PowerSupplySlot* slot, DWORD full, DWORD passThrough);

#endif
