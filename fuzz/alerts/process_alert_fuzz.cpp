// libFuzzer target: ProcessAlert over arbitrary alerts against the standard fixture rack
// (own enclosure, two power enclosures) with its model built. An input is one byte that
// bends the counts the decoders trust (the model's enclosureCount, the poll image's
// powerEnclosureCount and a slot's bayCount, beyond their containers too), four bytes of
// pause base, and the alert record's bytes (its length is what is left). Every run
// starts from the same model and image; afterwards every byte of the context outside
// "MibStats", the model and the poll image must be as it was, and the pause base at
// least 2000.
// Sleeps run at a tiny time scale; publications go to a temporary instance root.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "alerts/alert_decoding.h"
#include "core/agent_context.h"
#include "fakebus.h"
#include "fuzz_root.h"
#include "image_builder.h"
#include "model/builders.h"
#include "ovsrvutl.h"
#include "publish/data_area_keys.h"
#include "rack_platform_test.h"

namespace {

AgentContext* g_context;
AgentContext* g_base;
using fuzzsupport::Check;

// The bytes of the context that alert decoding may change: "MibStats" (the overall
// condition), the model and the poll image.
constexpr size_t kStatsBegin = offsetof(AgentContext, mibStats);
constexpr size_t kStatsEnd = kStatsBegin + MIB_STATS_SIZE;
constexpr size_t kModelBegin = offsetof(AgentContext, assetPresent);
constexpr size_t kModelEnd = offsetof(AgentContext, pollImage) + sizeof(PollImage);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& root = fuzzsupport::UsePrivateRoot("alerts-fuzz");
  setenv("RACKAGENT_LIBRARY_PATH", FAKEBUS_DIR, 1);
  setenv("RACKAGENT_SMBIOS", (root + "/no-smbios").c_str(), 1);
  InitSMBIOS();
  Check(CreateRackDataAreaKeys() == 0);
  // Power event 5 sleeps up to 30 x 2 s, events 9 and 10 up to 14.9 s.
  rackplat::ClockSetScale(0.000001);
  g_base = new AgentContext();
  // Head fields that must stay as they are; the command event is no handle, so the
  // decoders' delays take the path of a failed wait.
  std::memset(g_base, 0x5C, kModelBegin);
  modeltest::FillRack(&g_base->pollImage, 2);
  DWORD degraded = 0, failed = 0;
  BuildRackTables(&g_base->pollImage, &g_base->enclosureCount, g_base->enclosures, &degraded,
                  &failed);
  BuildAssetRecord(&g_base->pollImage, &g_base->asset, &g_base->assetPresent);
  g_context = new AgentContext();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fakebus_clear_log();
  std::memcpy(g_context, g_base, sizeof(AgentContext));
  size_t at = 0;
  if (size > at) {
    uint8_t bend = data[at++];
    g_context->enclosureCount = (bend & 3) == 3 ? 0xFFFFFFFFu : bend & 3;
    g_context->pollImage.powerEnclosureCount = (bend >> 2) & 3;
    g_context->pollImage.powerEnclosures[bend >> 7].bayCount = (bend >> 4) & 7;
  }
  DWORD pauseBase = 0;
  for (int i = 0; i < 4 && at < size; ++i) pauseBase |= DWORD(data[at++]) << (8 * i);
  AlertRecord record;
  std::memset(&record, 0, sizeof(record));
  record.length = DWORD(size - at);
  std::memcpy(record.data, data + at,
              size - at < sizeof(record.data) ? size - at : sizeof(record.data));

  ProcessAlert(&record, g_context, &pauseBase);

  Check(pauseBase >= ALERT_PAUSE_FLOOR_MS);
  const BYTE* now = reinterpret_cast<const BYTE*>(g_context);
  const BYTE* was = reinterpret_cast<const BYTE*>(g_base);
  Check(std::memcmp(now, was, kStatsBegin) == 0);
  Check(std::memcmp(now + kStatsEnd, was + kStatsEnd, kModelBegin - kStatsEnd) == 0);
  Check(std::memcmp(now + kModelEnd, was + kModelEnd, sizeof(AgentContext) - kModelEnd) == 0);
  return 0;
}
