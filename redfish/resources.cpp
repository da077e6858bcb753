// The documents of resources.h, built whole for each request from one reading.
#include "resources.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <set>

#include "data_areas.h"
#include "table_records.h"

namespace rackredfish {
namespace {

using rackinv::IntField;
using rackinv::TextField;

const char* const kRoot = "/redfish/v1/";
const char* const kChassis = "/redfish/v1/Chassis";

// Every schema served: its namespace and version ("" for a collection, which has none).
// The @odata.type of each document and the references of $metadata come from this list.
struct Schema {
  const char* name;
  const char* version;
};
constexpr Schema kSchemas[] = {
    {"ServiceRoot", "v1_5_0"},    {"ChassisCollection", ""},     {"Chassis", "v1_15_0"},
    {"PowerSubsystem", "v1_0_0"}, {"PowerSupplyCollection", ""}, {"PowerSupply", "v1_0_0"},
    {"Power", "v1_5_0"},
};

std::string TypeOf(const char* name) {
  for (const Schema& s : kSchemas) {
    if (std::string(s.name) != name) continue;
    if (*s.version == 0) return std::string("#") + name + "." + name;
    return std::string("#") + name + "." + s.version + "." + name;
  }
  return "";
}

Json Reference(const std::string& path) {
  return Json{{"@odata.id", path}};
}

Json Document(const std::string& path, const char* type) {
  Json d = Json::object();
  d["@odata.id"] = path;
  d["@odata.type"] = TypeOf(type);
  return d;
}

const Json& Records(const rackinv::Inventory& inventory, DataAreaPosition area) {
  return rackinv::TableRecords(inventory.tables, kDataAreas[area].word);
}

// What is known of the data, for every Status.
struct Knowledge {
  bool vouched = false;  // a host published since it started: the records mean something
  bool current = false;  // and does so still
  std::string state;     // "current", "stale", "unknown"
};

Json HealthOf(int64_t condition) {
  switch (condition) {
    case CONDITION_OK:
      return "OK";
    case CONDITION_DEGRADED:
      return "Warning";
    case CONDITION_FAILED:
      return "Critical";
    default:
      return nullptr;  // "other" or no value: the condition is not known
  }
}

// A Status from a presence (PRESENCE_PRESENT for records that exist whenever their part
// does) and a condition.
Json StatusOf(const Knowledge& k, int64_t presence, int64_t condition) {
  Json state = nullptr;
  if (k.vouched) {
    if (presence == PRESENCE_PRESENT) state = "Enabled";
    if (presence == PRESENCE_ABSENT) state = "Absent";
  }
  Json health = nullptr;
  if (k.current && state == "Enabled") health = HealthOf(condition);
  Json status = {{"State", state}, {"Health", health}};
  if (!k.current) status["Oem"] = {{"Rackagent", {{"DataState", k.state}}}};
  return status;
}

void SetText(Json* d, const char* member, const std::string& text) {
  if (!text.empty()) (*d)[member] = text;
}

std::string ChassisPath(const std::string& id) {
  return std::string(kChassis) + "/" + id;
}

std::string Iso8601(int64_t ms) {
  std::time_t seconds = std::time_t(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The records of one area whose index field is a number, each index once (a damaged
// store's repeated index keeps its first record).
std::vector<const Json*> Indexed(const rackinv::Inventory& inventory, DataAreaPosition area,
                                 const char* field) {
  std::vector<const Json*> out;
  std::set<std::pair<int64_t, int64_t>> seen;
  for (const Json& r : Records(inventory, area)) {
    int64_t index = IntField(r, field);
    if (index < 0) continue;
    if (!seen.insert({IntField(r, "enclosureIndex"), index}).second) continue;
    out.push_back(&r);
  }
  return out;
}

Json SupplyOem(const Json& r) {
  Json oem = Json::object();
  for (const char* field :
       {"bayNumber", "readingA", "readingB", "levelA", "levelB", "supplyStatus", "supplyState"}) {
    int64_t value = IntField(r, field);
    if (value >= 0) oem[field] = value;
  }
  return {{"Rackagent", oem}};
}

}  // namespace

std::string EntityTag(const std::string& text) {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  char tag[32];
  std::snprintf(tag, sizeof tag, "W/\"%016llx\"", static_cast<unsigned long long>(hash));
  return tag;
}

std::map<std::string, Json> BuildResources(const rackexp::Scrape& scrape) {
  const rackinv::Inventory& inv = scrape.inventory;
  Knowledge k;
  k.vouched = scrape.up && scrape.freshness.lastPublicationMs >= 0;
  k.current = k.vouched && scrape.freshness.state == rackinv::DataState::kCurrent;
  k.state = scrape.up ? rackinv::DataStateName(scrape.freshness.state) : "unknown";
  std::map<std::string, Json> docs;

  Json root = Document(kRoot, "ServiceRoot");
  root["Id"] = "RootService";
  root["Name"] = "Rack Redfish Service";
  root["RedfishVersion"] = "1.6.0";
  root["Product"] = "rack-redfish";
  root["Chassis"] = Reference(kChassis);
  root["Links"] = Json::object();
  Json rootOem = {{"DataState", k.state}};
  rootOem["StoreReadable"] = scrape.up;
  if (!scrape.up)
    rootOem["Reason"] = scrape.why;
  else if (!scrape.freshness.reason.empty())
    rootOem["Reason"] = scrape.freshness.reason;
  rootOem["LastPublication"] = scrape.freshness.lastPublicationMs >= 0
                                   ? Json(Iso8601(scrape.freshness.lastPublicationMs))
                                   : Json(nullptr);
  root["Oem"] = {{"Rackagent", rootOem}};

  Json members = Json::array();
  // Power enclosures by list name, for the links of the enclosures they feed.
  std::map<int64_t, const Json*> powerEnclosures;
  for (const Json* r : Indexed(inv, DATA_AREA_POSITION_POWER_ENCLOSURE, "enclosureIndex"))
    powerEnclosures.emplace(IntField(*r, "enclosureIndex"), r);
  std::set<int64_t> serverEnclosures;
  for (const Json* r : Indexed(inv, DATA_AREA_POSITION_SERVER_ENCLOSURE, "enclosureIndex"))
    serverEnclosures.insert(IntField(*r, "enclosureIndex"));
  std::map<std::string, int64_t> indexByListName;
  std::vector<const Json*> enclosures =
      Indexed(inv, DATA_AREA_POSITION_COMMON_ENCLOSURE, "enclosureIndex");
  for (const Json* r : enclosures) {
    std::string name = TextField(*r, "listName");
    if (!name.empty()) indexByListName.emplace(name, IntField(*r, "enclosureIndex"));
  }

  // The supplies of each enclosure.
  std::map<int64_t, std::vector<const Json*>> supplies;
  for (const Json* r : Indexed(inv, DATA_AREA_POSITION_POWER_SUPPLY, "bayNumber"))
    supplies[IntField(*r, "enclosureIndex")].push_back(r);

  std::map<int64_t, std::string> bladeIds;  // enclosure -> blade chassis id
  for (const Json* r : Indexed(inv, DATA_AREA_POSITION_SERVER_BLADE, "bayNumber")) {
    int64_t enclosure = IntField(*r, "enclosureIndex");
    if (bladeIds.count(enclosure)) continue;
    bladeIds[enclosure] = "Blade" + std::to_string(IntField(*r, "bayNumber"));
  }

  for (const Json* rp : enclosures) {
    const Json& r = *rp;
    int64_t index = IntField(r, "enclosureIndex");
    std::string id = "Enclosure" + std::to_string(index);
    std::string path = ChassisPath(id);
    members.push_back(Reference(path));
    Json c = Document(path, "Chassis");
    c["Id"] = id;
    std::string name = TextField(r, "enclosureAttribute3");
    c["Name"] =
        name.empty() ? (TextField(r, "listName").empty() ? id : TextField(r, "listName")) : name;
    c["ChassisType"] = "Enclosure";
    SetText(&c, "Model", TextField(r, "productName"));
    SetText(&c, "PartNumber", TextField(r, "partNumber"));
    SetText(&c, "SKU", TextField(r, "productPartNumber"));
    SetText(&c, "AssetTag", TextField(r, "listName"));
    c["Status"] = StatusOf(k, PRESENCE_PRESENT, IntField(r, "condition"));
    Json links = Json::object();
    if (bladeIds.count(index))
      links["Contains"] = Json::array({Reference(ChassisPath(bladeIds[index]))});
    Json poweredBy = Json::array();
    for (const char* field : {"link1ListName", "link2ListName"}) {
      auto it = indexByListName.find(TextField(r, field));
      if (it != indexByListName.end() && it->second != index && powerEnclosures.count(it->second))
        poweredBy.push_back(Reference(ChassisPath("Enclosure" + std::to_string(it->second))));
    }
    if (!poweredBy.empty()) links["PoweredBy"] = poweredBy;
    c["Links"] = links;
    Json oem = {{"ListName", TextField(r, "listName")},
                {"EnclosureIndex", index},
                {"Revision", TextField(r, "revision")}};
    oem["Kind"] = powerEnclosures.count(index)    ? "power enclosure"
                  : serverEnclosures.count(index) ? "server enclosure"
                                                  : "enclosure";
    if (k.vouched) {
      int64_t switchState = IntField(r, "switchState");
      const char* word =
          switchState >= 0 ? FieldCodeName(kFieldMeaningSwitchState, DWORD(switchState)) : nullptr;
      oem["SwitchState"] = word != nullptr ? Json(word) : Json(nullptr);
    }
    auto pe = powerEnclosures.find(index);
    if (pe != powerEnclosures.end()) {
      int64_t rating = IntField(*pe->second, "supplyRating");
      if (rating >= 0) oem["SupplyRating"] = rating;
      SetText(&oem, "BoardRevision", TextField(*pe->second, "boardString4"));
      if (TextField(r, "partNumber").empty())
        SetText(&c, "PartNumber", TextField(*pe->second, "partNumber"));
    }
    c["Oem"] = {{"Rackagent", oem}};

    auto sp = supplies.find(index);
    if (sp != supplies.end()) {
      std::string subsystem = path + "/PowerSubsystem";
      std::string collection = subsystem + "/PowerSupplies";
      c["PowerSubsystem"] = Reference(subsystem);
      c["Power"] = Reference(path + "/Power");
      Json s = Document(subsystem, "PowerSubsystem");
      s["Id"] = "PowerSubsystem";
      s["Name"] = "Power Subsystem";
      s["Status"] = StatusOf(k, PRESENCE_PRESENT, IntField(r, "condition"));
      s["PowerSupplies"] = Reference(collection);
      docs[subsystem] = s;

      Json list = Document(collection, "PowerSupplyCollection");
      list["Name"] = "Power Supplies";
      Json listed = Json::array();
      Json power = Document(path + "/Power", "Power");
      power["Id"] = "Power";
      power["Name"] = "Power";
      Json legacy = Json::array();
      for (const Json* q : sp->second) {
        std::string bay = std::to_string(IntField(*q, "bayNumber"));
        std::string supplyPath = collection + "/" + bay;
        listed.push_back(Reference(supplyPath));
        Json p = Document(supplyPath, "PowerSupply");
        p["Id"] = bay;
        p["Name"] = "Power Supply " + bay;
        p["Status"] = StatusOf(k, IntField(*q, "present"), IntField(*q, "condition"));
        SetText(&p, "SerialNumber", TextField(*q, "serialNumber"));
        SetText(&p, "PartNumber", TextField(*q, "productPartNumber"));
        SetText(&p, "Version", TextField(*q, "revision"));
        p["Location"] = {{"PartLocation",
                          {{"ServiceLabel", "Bay " + bay},
                           {"LocationType", "Bay"},
                           {"LocationOrdinalValue", IntField(*q, "bayNumber")}}}};
        if (k.vouched) p["Oem"] = SupplyOem(*q);
        docs[supplyPath] = p;

        Json e = Json::object();
        e["@odata.id"] = path + "/Power#/PowerSupplies/" + std::to_string(legacy.size());
        e["MemberId"] = bay;
        e["Name"] = p["Name"];
        e["Status"] = p["Status"];
        SetText(&e, "SerialNumber", TextField(*q, "serialNumber"));
        SetText(&e, "PartNumber", TextField(*q, "productPartNumber"));
        SetText(&e, "FirmwareVersion", TextField(*q, "revision"));
        if (k.vouched) e["Oem"] = SupplyOem(*q);
        legacy.push_back(e);
      }
      list["Members@odata.count"] = listed.size();
      list["Members"] = listed;
      docs[collection] = list;
      power["PowerSupplies"] = legacy;
      docs[path + "/Power"] = power;
    }
    docs[path] = c;
  }

  for (const Json* rp : Indexed(inv, DATA_AREA_POSITION_SERVER_BLADE, "bayNumber")) {
    const Json& r = *rp;
    int64_t enclosure = IntField(r, "enclosureIndex");
    std::string id = "Blade" + std::to_string(IntField(r, "bayNumber"));
    if (bladeIds[enclosure] != id) continue;
    std::string path = ChassisPath(id);
    members.push_back(Reference(path));
    Json c = Document(path, "Chassis");
    c["Id"] = id;
    std::string host = TextField(r, "enclosureAttribute4");
    c["Name"] = host.empty() ? id : host;
    c["ChassisType"] = "Blade";
    SetText(&c, "SerialNumber", TextField(r, "systemSerialNumber"));
    SetText(&c, "PartNumber", TextField(r, "partNumber"));
    SetText(&c, "SKU", TextField(r, "productPartNumber"));
    std::string uuid = TextField(r, "systemUuid");
    c["Status"] = StatusOf(k, IntField(r, "present"), IntField(r, "condition"));
    Json links = Json::object();
    std::string container = "Enclosure" + std::to_string(enclosure);
    if (docs.count(ChassisPath(container)))
      links["ContainedBy"] = Reference(ChassisPath(container));
    c["Links"] = links;
    Json oem = {{"BayNumber", IntField(r, "bayNumber")}, {"ListName", TextField(r, "listName")}};
    SetText(&oem, "ProductId", TextField(r, "productId"));
    SetText(&oem, "SystemUuid", uuid);
    c["Oem"] = {{"Rackagent", oem}};
    docs[path] = c;
  }

  Json collection = Document(kChassis, "ChassisCollection");
  collection["Name"] = "Chassis Collection";
  collection["Members@odata.count"] = members.size();
  collection["Members"] = members;
  docs[kChassis] = collection;
  docs[kRoot] = root;

  Json service = Json::object();
  service["@odata.context"] = "/redfish/v1/$metadata";
  service["value"] = Json::array({
      {{"name", "Service"}, {"kind", "Singleton"}, {"url", kRoot}},
      {{"name", "Chassis"}, {"kind", "Singleton"}, {"url", kChassis}},
  });
  docs["/redfish/v1/odata"] = service;
  docs["/redfish"] = Json{{"v1", kRoot}};

  for (auto& [path, d] : docs) {
    if (!d.contains("@odata.id")) continue;
    d["@odata.etag"] = EntityTag(d.dump());
  }
  return docs;
}

std::string MetadataDocument() {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<edmx:Edmx xmlns:edmx=\"http://docs.oasis-open.org/odata/ns/edmx\" Version=\"4.0\">\n";
  for (const Schema& s : kSchemas) {
    xml += std::string("  <edmx:Reference Uri=\"http://redfish.dmtf.org/schemas/v1/") + s.name +
           (*s.version ? "_v1" : "") + ".xml\">\n    <edmx:Include Namespace=\"" + s.name +
           "\"/>\n";
    if (*s.version)
      xml += std::string("    <edmx:Include Namespace=\"") + s.name + "." + s.version + "\"/>\n";
    xml += "  </edmx:Reference>\n";
  }
  xml +=
      "  <edmx:DataServices>\n"
      "    <Schema xmlns=\"http://docs.oasis-open.org/odata/ns/edm\" Namespace=\"Service\">\n"
      "      <EntityContainer Name=\"Service\" Extends=\"ServiceRoot.v1_5_0.ServiceContainer\"/>\n"
      "    </Schema>\n"
      "  </edmx:DataServices>\n"
      "</edmx:Edmx>\n";
  return xml;
}

std::string ResourceKey(const std::string& url) {
  std::string path = url;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/redfish/v1") return kRoot;
  if (path == "/redfish" || path.rfind("/redfish/v1/", 0) == 0) return path;
  return "";
}

Json ErrorDocument(const char* messageId, const std::string& message) {
  return {
      {"error",
       {{"code", std::string("Base.1.8.") + messageId},
        {"message", message},
        {"@Message.ExtendedInfo", Json::array({{{"@odata.type", "#Message.v1_1_1.Message"},
                                                {"MessageId", std::string("Base.1.8.") + messageId},
                                                {"Message", message},
                                                {"Severity", "Warning"},
                                                {"Resolution", "None."}}})}}}};
}

}  // namespace rackredfish
