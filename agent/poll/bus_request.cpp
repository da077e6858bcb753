// The request core and the per-kind reads. A request that fails is retried once after
// 500 ms; a failed request changes only the status word, never the buffer beyond what
// the library itself wrote.
#include "poll/bus_request.h"

#include "buslink/bus_library.h"
#include "core/worker_thread.h"
#include "poll/poll_record.h"

// Bits that one call replaces as a group. READ_REFRESH and READ_HOLD are among them, so either
// flag lasts for one recorded outcome; status bits outside the mask survive.
#define READ_OUTCOME_BITS \
  (READ_FAILED | READ_VALID | READ_REFRESH | READ_HOLD | READ_FAIL_MARK_MASK)

// A refresh flag makes a read due whatever its earlier outcome. Without it only a failed read is
// due, and only once its fail mark reads 0. RequestRead sets READ_FAIL_MARK_ONE on failure.
static bool IsDue(DWORD status) {
  if (status & READ_REFRESH) return true;
  return (status & READ_FAILED) && ReadFailMark(status) == 0;
}

DWORD RequestRead(DWORD command, DWORD busAddress, DWORD index, DWORD dataKind, void* data,
                  DWORD* read, DWORD full, DWORD passThrough) {
  ASSERT_WORKER_THREAD(TheAgentContext());
  DWORD status = *read;
  // A read that is not due leaves its status word and buffer as they were. The 0 returned here
  // therefore does not mean fresh data; the status word tells whether the buffer is usable.
  if (!full && !IsDue(status)) return 0;

  DWORD result = 0;
  // A held read sends nothing and keeps result at 0, so it is recorded below as READ_VALID with
  // the data already in the buffer.
  if (!(status & READ_HOLD)) {
    result = IpmbGetDataEx(command, busAddress, index, dataKind, data, passThrough);
    // Each try is counted by itself: a retry that succeeds adds two requests and one failure to
    // the poll record, a retry that fails adds two of both.
    NotePollRequest(result != 0);
    if (result != 0) {
      Sleep(REQUEST_RETRY_SLEEP_MS);
      result = IpmbGetDataEx(command, busAddress, index, dataKind, data, passThrough);
      NotePollRequest(result != 0);
    }
  }

  status &= ~READ_OUTCOME_BITS;
  if (result == 0) {
    status |= READ_VALID;
  } else {
    status |= READ_FAILED | READ_FAIL_MARK_ONE;
  }
  *read = status;
  return result;
}

DWORD ReadEnclosureList(EnclosureList* data, DWORD* read, DWORD full, DWORD passThrough) {
  // The list is passed as a structure, not as a byte array typed by its size, so its size is
  // checked here against what the library fills.
  static_assert(sizeof(*data) == DK_ENCLOSURE_LIST_SIZE);
  return RequestRead(BUS_CMD_LIST, 0, 0, DK_ENCLOSURE_LIST, data, read, full, passThrough);
}

DWORD ReadSummary(DWORD busAddress, BYTE (*data)[DK_SUMMARY_SIZE], DWORD* read, DWORD full,
                  DWORD passThrough) {
  // The command is the same 0x44 as for the enclosure list; the data kind tells the two requests
  // apart.
  return RequestRead(BUS_CMD_SUMMARY, busAddress, 0, DK_SUMMARY, *data, read, full, passThrough);
}

DWORD ReadSupplyStatus(DWORD busAddress, DWORD index, BYTE (*data)[DK_SUPPLY_STATUS_SIZE],
                       DWORD* read, DWORD full, DWORD passThrough) {
  return RequestRead(BUS_CMD_STATUS, busAddress, index, DK_SUPPLY_STATUS, *data, read, full,
                     passThrough);
}

DWORD ReadPowerStatus(DWORD busAddress, BYTE (*data)[DK_POWER_STATUS_SIZE], DWORD* read, DWORD full,
                      DWORD passThrough) {
  return RequestRead(BUS_CMD_STATUS, busAddress, 0, DK_POWER_STATUS, *data, read, full,
                     passThrough);
}

DWORD ReadEnclosureStatus(DWORD busAddress, BYTE (*data)[DK_ENCLOSURE_STATUS_SIZE], DWORD* read,
                          DWORD full, DWORD passThrough) {
  return RequestRead(BUS_CMD_STATUS, busAddress, 0, DK_ENCLOSURE_STATUS, *data, read, full,
                     passThrough);
}

DWORD ReadText7(DWORD busAddress, DWORD index, BYTE (*data)[DK_TEXT7_SIZE], DWORD* read, DWORD full,
                DWORD passThrough) {
  return RequestRead(BUS_CMD_TEXT7, busAddress, index, DK_TEXT7, *data, read, full, passThrough);
}

DWORD ReadText5(DWORD busAddress, DWORD index, BYTE (*data)[DK_TEXT5_SIZE], DWORD* read, DWORD full,
                DWORD passThrough) {
  return RequestRead(BUS_CMD_TEXT5, busAddress, index, DK_TEXT5, *data, read, full, passThrough);
}

DWORD ReadFru(DWORD busAddress, DWORD index, BYTE (*data)[DK_FRU_SIZE], DWORD* read, DWORD full,
              DWORD passThrough) {
  DWORD result =
      RequestRead(BUS_CMD_FRU, busAddress, index, DK_FRU, *data, read, full, passThrough);
  // A descriptor whose word 6 is 0 has its words 4 to 6 shifted up into the form that
  // extract_strings reads. This runs on held and unrequested data as well, so a record
  // with words 5 and 6 both 0 fills over two calls.
  BYTE* bytes = *data;
  // With words 4, 5, 6 as A, B, 0 the result is A, A, B, and a further call changes nothing. A, 0,
  // 0 becomes A, A, 0 and then A, A, A. Word 6 must be written first, since the second step
  // overwrites word 5.
  if (BusDword32(bytes + FRU_DESCRIPTOR_WORD6_OFFSET) == 0) {
    BusPutDword32(bytes + FRU_DESCRIPTOR_WORD6_OFFSET,
                  BusDword32(bytes + FRU_DESCRIPTOR_WORD5_OFFSET));
    BusPutDword32(bytes + FRU_DESCRIPTOR_WORD5_OFFSET,
                  BusDword32(bytes + FRU_DESCRIPTOR_WORD4_OFFSET));
  }
  return result;
}

DWORD ReadAttribute(DWORD busAddress, DWORD index, BYTE (*data)[DK_ATTRIBUTE_SIZE], DWORD* read,
                    DWORD full, DWORD passThrough) {
  return RequestRead(BUS_CMD_ATTRIBUTE, busAddress, index, DK_ATTRIBUTE, *data, read, full,
                     passThrough);
}
