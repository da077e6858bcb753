// The eleven table writers: each copies the current records of one table into REG_BINARY
// values of its data-area key, one value per record, named "%s%03X" from the area's
// value-name word and the value's index. A writer never merges: it rewrites every value
// from index 0, and when fewer values are due than it wrote last time it deletes and
// recreates its key first, so no stale value outlives its record.
//
// Each writer keeps the count of values it wrote at its last publication (zero when the
// module loads, kept across stops and starts). Each returns 0, or the registry status of
// the open that failed (reported through OrvMgmtReportError); a failed value write does
// not change the status. Worker thread only.
#ifndef RACK_TABLE_WRITERS_H
#define RACK_TABLE_WRITERS_H

#include "core/agent_context.h"
#include "rack_platform.h"

#define VALUE_NAME_BUFFER_SIZE 128

DWORD PublishAsset(const AgentContext* context);
DWORD PublishCommonEnclosure(const AgentContext* context);
DWORD PublishServerEnclosure(const AgentContext* context);
DWORD PublishPowerEnclosure(const AgentContext* context);
DWORD PublishServerBlade(const AgentContext* context);
DWORD PublishCommonEnclosureTemp(const AgentContext* context);
DWORD PublishCommonEnclosureFan(const AgentContext* context);
DWORD PublishCommonEnclosureFuse(const AgentContext* context);
DWORD PublishCommonEnclosureFru(const AgentContext* context);
DWORD PublishNetConnector(const AgentContext* context);
DWORD PublishPowerSupply(const AgentContext* context);

// Runs the eleven writers in the order above and stops at the first that fails,
// returning its status; 0 when all succeeded. The writers run inside one publication
// unit of their own (below), so the tables land in the store together.
DWORD PublishAllTables(const AgentContext* context);

// A publication unit: the rack's key held open. The store commits every change the
// thread makes while a key is open as one unit when the outermost handle closes, so
// everything written between BeginPublicationUnit and EndPublicationUnit lands at once
// (readers never see part of it) for one commit. Null when the open fails: each write
// then commits on its own. Units nest; EndPublicationUnit(nullptr) does nothing.
HKEY BeginPublicationUnit(void);
void EndPublicationUnit(HKEY unit);

#endif
