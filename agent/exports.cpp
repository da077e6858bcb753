// librackagent.so: rackagent_core linked whole, exporting what exports.map names.
// Loading the library maps the shared section "rckData", so that every process that
// loads the agent sees the same set relay block from the start, as a Windows module's
// shared section is there as soon as the module is.
#include "frame/set_relay_block.h"

[[maybe_unused]] static SetRelayBlock* const g_mappedAtLoad = TheSetRelayBlock();
