// The rack as Redfish resources: one reading of the store (the exporter's scrape: the
// inventory and whether a host vouches for it) turned into every document served below
// /redfish/v1, keyed by its path. Each enclosure is a chassis of type Enclosure, the
// blade a chassis of type Blade inside its enclosure; a chassis with power supplies has
// a PowerSubsystem with its PowerSupplies, and the same supplies in the older Power
// resource that clients still read.
//
// What a Status claims follows what is known: a record's presence gives State
// (Enabled/Absent) and its condition gives Health (OK/Warning/Critical) only while a
// host vouches for the data as current. Stale data keeps State with Health null; before
// any publication, or with no host to ask, State and Health are both null. Either way
// Status.Oem.Rackagent.DataState says which ("stale", "unknown"), and the service root's
// Oem.Rackagent says it for the whole service. Readings and levels carry no unit in the
// records, so they are served under Oem.Rackagent as the records hold them.
#ifndef RACK_REDFISH_RESOURCES_H
#define RACK_REDFISH_RESOURCES_H

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "metrics.h"

namespace rackredfish {

using Json = nlohmann::ordered_json;

// Every document by its path ("/redfish/v1/", "/redfish/v1/Chassis", ...), each with
// its @odata.id, @odata.type and @odata.etag.
std::map<std::string, Json> BuildResources(const rackexp::Scrape& scrape);

// The CSDL document of /redfish/v1/$metadata: a reference to each schema served.
std::string MetadataDocument();

// A path as the resources are keyed: "/redfish/v1/" for the root, no trailing slash
// elsewhere, or "" for a path that names nothing served here.
std::string ResourceKey(const std::string& url);

// A Redfish error body: the Base registry's message id and its text.
Json ErrorDocument(const char* messageId, const std::string& message);

// The weak entity tag of a document's text.
std::string EntityTag(const std::string& text);

}  // namespace rackredfish

#endif
