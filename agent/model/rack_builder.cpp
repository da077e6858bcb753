// The rack: the enclosure records in their fixed order and numbering (the own enclosure
// is enclosure 1 in entry 0, the power enclosure of slot k enclosure k + 2 in entry
// k + 1), the two condition flags, and the rack's Asset record.
#include <cassert>
#include <cstring>

#include "core/worker_thread.h"
#include "model/builder_support.h"
#include "model/builders.h"

#define RACK_INDEX 1u
#define OWN_ENCLOSURE_INDEX 1u
#define ASSET_COPY_LENGTH 32

DWORD BuildRackTables(PollImage* image, DWORD* enclosureCount, EnclosureRecord* enclosures,
                      DWORD* degradedSeen, DWORD* failedSeen) {
  ASSERT_WORKER_THREAD(TheAgentContext());
  *degradedSeen = 0;
  *failedSeen = 0;
  DWORD status = BuildServerEnclosureTables(image, RACK_INDEX, OWN_ENCLOSURE_INDEX, &enclosures[0],
                                            degradedSeen, failedSeen);
  DWORD count = 1;
  // The count is read again before every pass; the model has room for two power
  // enclosures whatever the poll image says.
  for (DWORD k = 0; k < image->powerEnclosureCount && k < MAX_ENCLOSURES - 1; ++k) {
    DWORD result = BuildPowerEnclosureTables(image, RACK_INDEX, k + 2, k, &enclosures[k + 1],
                                             degradedSeen, failedSeen);
    ++count;
    if (status == 0) status = result;
  }
  *enclosureCount = count;
  // The counts that the writers and the fold walk never exceed the containers.
  for (DWORD e = 0; e < count; ++e) {
    assert(enclosures[e].tempCount <= MAX_TEMP_RECORDS);
    assert(enclosures[e].fanCount <= MAX_FAN_RECORDS);
    assert(enclosures[e].fuseCount <= MAX_FUSE_RECORDS);
    assert(enclosures[e].fruCount <= MAX_FRU_RECORDS);
    assert(enclosures[e].netConnectorCount <= MAX_NET_CONNECTOR_RECORDS);
    assert(enclosures[e].powerSupplyCount <= MAX_POWER_SUPPLY_RECORDS);
  }
  return status;
}

DWORD BuildAssetRecord(const PollImage* image, AssetRecord* asset, DWORD* assetPresent) {
  ASSERT_WORKER_THREAD(TheAgentContext());
  const EnclosureArea* area = &image->enclosure;
  *assetPresent = 0;
  std::memset(asset, 0, sizeof(*asset));
  asset->rackIndex = RACK_INDEX;
  asset->lastAlertNumber = FIELD_NO_VALUE;
  asset->noValue8 = FIELD_NO_VALUE;
  asset->noValue12 = FIELD_NO_VALUE;
  asset->noValue16 = FIELD_NO_VALUE;
  if (IsReadUsable(area->attribute2.status)) {
    *assetPresent = 1;
    CopyAttributeText(asset->rackAttribute2, ASSET_COPY_LENGTH, &area->attribute2, false);
  }
  if (IsReadUsable(area->attribute5.status)) {
    *assetPresent = 1;
    CopyAttributeText(asset->rackAttribute5, ASSET_COPY_LENGTH, &area->attribute5, false);
  }
  return 0;
}
