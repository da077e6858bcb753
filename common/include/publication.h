// The values that the agent published below HKEY_LOCAL_MACHINE\SYSTEM\OrvaneServer\Rack,
// as the store holds them: the rack key's own values and every data area's, read within
// one unit of work of the store, so that a publication in progress is seen whole or not
// at all. The inventory (rackctl show, rack-exporter) and rack-snmp's snapshot decode
// these; which values are records is decided here once for all of them.
#ifndef RACK_INVENTORY_PUBLICATION_H
#define RACK_INVENTORY_PUBLICATION_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "rack_platform.h"

namespace rackinv {

struct StoredValue {
  std::string name;
  DWORD type = 0;
  std::vector<uint8_t> data;
};

struct StoredArea {
  const char* word = "";  // the area's key name and value-name word
  size_t recordSize = 0;  // the size of each of its records
  bool opened = false;    // whether its key opened
  // Of opening the area's key (ERROR_FILE_NOT_FOUND: there is none), or once opened, of
  // reading its values; the values read before a failure are kept.
  LSTATUS status = ERROR_SUCCESS;
  std::vector<StoredValue> values;  // in enumeration order
};

struct Publication {
  // The rack key's own values that the agent writes ("MibStats", "SoftwareRevisions"),
  // those that are there, each read by its name.
  std::vector<StoredValue> rackValues;
  std::vector<StoredArea> areas;  // all eleven, in the order of the record layouts
  int64_t lastWrite = -1;         // newest write to the rack key or an area, s since 1970
};

// Reads the rack key and every data area. Returns ERROR_SUCCESS, or the status of opening
// the rack key (ERROR_FILE_NOT_FOUND: nothing was published), of reading one of its own
// values (other than its absence) or of ending the unit of work, with *error saying what
// failed.
LSTATUS ReadPublication(Publication* publication, std::string* error);

// A status of a read in the words of the readers' messages ("not found", "status 1016").
std::string StatusText(LSTATUS status);

// The value named `name` (case-insensitive, as the store compares names), or null.
const StoredValue* FindValue(const std::vector<StoredValue>& values, const char* name);

// The records of an area by index, as positions in area.values: values named as the agent
// names them (the area's word and three upper-case hex digits, the word in any case)
// holding REG_BINARY of the record's size. Every other value is given to `rejected` with
// the reason.
std::map<int, size_t> AreaRecords(
    const StoredArea& area,
    const std::function<void(const StoredValue& value, const std::string& why)>& rejected);

}  // namespace rackinv

#endif
