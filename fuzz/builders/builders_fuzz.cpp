// libFuzzer target: arbitrary bus data through the poll image into the builders and the
// table writers. An input is one byte of script length n (taken modulo 64), n bytes of
// script for the bus library's extract_strings (hostile_bus.cpp: it fails, or points
// its strings anywhere), then a list of edits applied to the standard fixture rack (two
// power enclosures, every read usable): two bytes of offset into the poll image, one
// byte of length, then that many bytes. Every data kind, status word, name, count and
// descriptor is reachable. Every built record is checked field by field against the
// invariants of its layout; the writers publish into a temporary instance root.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/agent_context.h"
#include "fuzz_root.h"
#include "image_builder.h"
#include "model/builders.h"
#include "ovsrvutl.h"
#include "publish/data_area_keys.h"
#include "publish/status_values.h"
#include "publish/table_writers.h"
#include "record_checks.h"

extern "C" void hostile_set_script(const uint8_t* bytes, size_t size);

namespace {

AgentContext* g_context;
PollImage* g_base;
// A small SMBIOS table with the three structures the server builders read.
void WriteSmbios(const std::string& path) {
  const uint8_t table[] = {
      // type 1, length 27: serial number string 1, UUID 0x10..0x1F
      1, 27, 0, 0, 0, 0, 0, 1, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A,
      0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 6, 0, 0, 'S', 'N', '1', 0, 0,
      // type 11: two OEM strings
      11, 5, 1, 0, 2, 'a', 'b', 'c', 0, 'P', 'r', 'o', 'd', 'u', 'c', 't', ' ', 'I', 'D', ':', ' ',
      '1', '2', '3', 0, 0,
      // type 204: bays 8, units 0x02
      204, 10, 2, 0, 0, 0, 0, 0, 8, 0x02, 0, 0,
      // end of table
      127, 4, 3, 0, 0, 0};
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(table, 1, sizeof(table), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& root = fuzzsupport::UsePrivateRoot("builders-fuzz");
  setenv("RACKAGENT_LIBRARY_PATH", HOSTILE_BUS_DIR, 1);
  WriteSmbios(root + "/smbios.bin");
  setenv("RACKAGENT_SMBIOS", (root + "/smbios.bin").c_str(), 1);
  InitSMBIOS();
  if (CreateRackDataAreaKeys() != 0) std::abort();
  g_context = new AgentContext();
  g_base = new PollImage();
  modeltest::FillRack(g_base, 2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PollImage* image = &g_context->pollImage;
  std::memcpy(image, g_base, sizeof(*image));
  BYTE* raw = reinterpret_cast<BYTE*>(image);
  size_t at = 0;
  if (size > 0) {
    size_t script = std::min<size_t>(data[0] % 64, size - 1);
    hostile_set_script(data + 1, script);
    at = 1 + script;
  } else {
    hostile_set_script(nullptr, 0);
  }
  while (at + 3 <= size) {
    size_t offset = (size_t(data[at]) | size_t(data[at + 1]) << 8) % sizeof(*image);
    size_t length = size_t(data[at + 2]) + 1;
    at += 3;
    if (length > size - at) length = size - at;
    if (length > sizeof(*image) - offset) length = sizeof(*image) - offset;
    std::memcpy(raw + offset, data + at, length);
    at += length;
  }
  AgentContext* c = g_context;
  BuildRackTables(image, &c->enclosureCount, c->enclosures, &c->degradedSeen, &c->failedSeen);
  BuildAssetRecord(image, &c->asset, &c->assetPresent);
  // Whatever the bus said, reserved fields stay zero and no-value fields -1.
  std::string broken = modeltest::BrokenRecordField(c->enclosures, c->enclosureCount);
  if (broken.empty() && c->assetPresent != 0)
    broken = modeltest::BrokenField(kAssetRecordFields, c->asset, "asset");
  if (!broken.empty()) {
    std::fprintf(stderr, "built record field broken: %s\n", broken.c_str());
    std::abort();
  }
  PublishAllTables(c);
  UpdateOverallCondition(c, 0);
  return 0;
}
