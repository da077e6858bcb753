// libFuzzer target: arbitrary bytes as the SMBIOS file, read by InitSMBIOS and walked
// the way the builders read it: every structure of every type, every string number.
// Every pointer handed out must leave at least 256 readable bytes and every string must
// end inside the table; the sanitizers catch a read past either.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ovsrvutl.h"

namespace {

std::string g_path;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/smbios-fuzz-XXXXXX";
  int fd = mkstemp(pattern);
  Check(fd >= 0);
  close(fd);
  g_path = pattern;
  ::setenv("RACKAGENT_SMBIOS", g_path.c_str(), 1);
  std::atexit([] { std::remove(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(g_path.c_str(), "wb");
  Check(f != nullptr);
  Check(std::fwrite(data, 1, size, f) == size);
  std::fclose(f);

  DWORD status = InitSMBIOS();
  Check((status == 0) == (IsSMBIOSAvailable() != 0));
  unsigned sink = 0;
  for (DWORD type = 0; type < 256; ++type) {
    for (DWORD instance = 0; instance < 4; ++instance) {
      BYTE* s = nullptr;
      if (SmbGetRecordByType(type, instance, &s) == 0) {
        Check(s == nullptr);
        break;
      }
      Check(s != nullptr && s[0] == type && s[1] >= 4);
      for (int i = 0; i < 256; ++i) sink += s[i];
      for (DWORD n = 0; n < 12; ++n) {
        const char* text = SmbGetStringByNumber(s, n);
        if (text != nullptr) sink += static_cast<unsigned>(std::strlen(text));
      }
    }
  }
  // Keeps the reads from being optimised away.
  Check(sink != 0xFFFFFFFFu || size > 0);
  return 0;
}
