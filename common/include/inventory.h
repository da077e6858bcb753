// The inventory that the agent published in the store of the instance root, decoded from
// the data areas below HKEY_LOCAL_MACHINE\SYSTEM\OrvaneServer\Rack and "MibStats". The
// published bytes are the only source, so it reads a store written by any build of the
// agent. Readers: `rackctl show` (its JSON keys are docs/rackctl-show.md) and
// rack-exporter.
#ifndef RACK_INVENTORY_H
#define RACK_INVENTORY_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rack_platform.h"

namespace rackinv {

using Json = nlohmann::ordered_json;

struct Inventory {
  Json mibStats;  // {"marker", "overallCondition", "timeoutSeconds"}, null when not published
  Json tables = Json::object();        // one list of decoded records per data area, all eleven
  Json problems = Json::array();       // {"key", "value", "message"} for what was not decoded
  int64_t lastWrite = -1;              // newest write to the rack key or an area, s since 1970
  LSTATUS areaStatus = ERROR_SUCCESS;  // the first failure to open or read a data area
};

// Reads the rack key and every data area within one unit of work of the store, so that
// a publication in progress is seen whole or not at all. Returns ERROR_SUCCESS, or the
// status of opening or reading the rack key with *error saying what failed; problems
// with single areas and values are listed in the inventory instead.
LSTATUS ReadInventory(Inventory* inventory, std::string* error);

// The `rackctl show --json` object: overallCondition, mibStats, tables (each coded field
// followed, at the end of its record, by its name: "conditionName": "ok", null for a code
// without one), units (per table, the fields that have one), problems; the inventory's
// parts move into it.
Json InventoryDocument(Inventory&& inventory);

// An empty object with room for `members`. The members of an object are a vector of
// (const key, value) pairs, which cannot move: each time the vector grows, it copies every
// value it holds, whole. An object that is to hold large values is made with room first.
Json ObjectWithRoom(size_t members);

// A decoded record's integer field, -1 (no value) when it has none; its text field, empty
// when it has none.
int64_t IntField(const Json& record, const char* field);
std::string TextField(const Json& record, const char* field);

// A field's value in words, by its meaning in the table's record layout: a code's name
// with its number ("ok (2)"), a number with its unit ("8 bays", "1 row"), else the number as it is;
// "-" for no value, a text as it is. A field the layout does not hold is "?".
std::string FieldWords(const char* table, const Json& record, const char* field);

// The name of a field's code by its meaning in the table's record layout, or null when the
// field has no codes or this value none.
const char* FieldCodeWord(const char* table, const char* field, int64_t value);

// The records of one table of a `tables` object; an empty list when it has none.
const Json& TableRecords(const Json& tables, const char* table);

// A record met elsewhere than in its area (the raw data of a trap record): the record of
// data area `area` in data, which must be exactly the record's published size. *table
// gets the area's word and *fields one member per field, named as `rackctl show` names
// them. False, and nothing written, for an area without a record or data of another size.
bool DecodeAreaRecord(DWORD area, const std::vector<uint8_t>& data, std::string* table,
                      Json* fields);

}  // namespace rackinv

#endif
