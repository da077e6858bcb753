// Writes the SMBIOS fixture of the suite tests, in the form `dmidecode --dump-bin` writes:
// an SMBIOS 3.2 entry point at offset 0 whose table address is the file offset 32, then
// the structure table. It holds a system structure (type 1), OEM strings (type 11) and a
// blade-bay structure of the enclosure vendor (type 204), then the end of the table.
//
//   make_smbios_fixture OUTPUT      (tests/suite/fixtures/smbios_blade.bin is its output)
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void Structure(Bytes* table, uint8_t type, uint16_t handle, const Bytes& formatted,
               const std::vector<std::string>& strings) {
  table->push_back(type);
  table->push_back(static_cast<uint8_t>(4 + formatted.size()));
  table->push_back(static_cast<uint8_t>(handle));
  table->push_back(static_cast<uint8_t>(handle >> 8));
  table->insert(table->end(), formatted.begin(), formatted.end());
  for (const auto& s : strings) {
    table->insert(table->end(), s.begin(), s.end());
    table->push_back(0);
  }
  if (strings.empty()) table->push_back(0);
  table->push_back(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_smbios_fixture OUTPUT\n");
    return 2;
  }
  Bytes table;
  // Type 1, System Information (SMBIOS 2.4 layout, 27 bytes): manufacturer, product,
  // version and serial number strings, the UUID, wake-up type, SKU and family strings.
  Structure(&table, 1, 0x0100, {1,    2,    3,    4,    0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77,
                                0x66,  // time_low, _mid, _hi little-endian
                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x06, 5,    6},
            {"Rackagent Test Works", "Blade BX-7", "1.0", "RKA8675309", "SKU-0042", "Blade"});
  // Type 11, OEM Strings: the product identifier sits in the second string.
  Structure(&table, 11, 0x0B00, {3}, {"ABC", "Product ID: 0123456789", "Rack slot 3"});
  // Type 204, blade bays: byte 8 the bay count (10), byte 9 the bay-unit field (0x02).
  Structure(&table, 204, 0xCC00, {1, 0x00, 0x00, 0x00, 10, 0x02}, {"Enclosure A"});
  // Type 127, End of Table.
  Structure(&table, 127, 0xFEFF, {}, {});

  Bytes file(32, 0);
  const char anchor[] = "_SM3_";
  for (int i = 0; i < 5; ++i) file[i] = static_cast<uint8_t>(anchor[i]);
  file[6] = 0x18;  // entry point length
  file[7] = 3;     // SMBIOS 3.2.0
  file[8] = 2;
  file[9] = 0;
  file[10] = 1;  // entry point revision
  const uint32_t size = static_cast<uint32_t>(table.size());
  for (int i = 0; i < 4; ++i) file[0x0C + i] = static_cast<uint8_t>(size >> (8 * i));
  file[0x10] = 32;  // table address: the file offset of the table
  uint8_t sum = 0;
  for (int i = 0; i < 0x18; ++i) sum = static_cast<uint8_t>(sum + file[i]);
  file[5] = static_cast<uint8_t>(0x100 - sum);
  file.insert(file.end(), table.begin(), table.end());

  FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr || std::fwrite(file.data(), 1, file.size(), f) != file.size() ||
      std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
