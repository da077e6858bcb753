// Where the programs that load librackagent.so (rack-host, rack-snmp, rackctl set) look
// for it: the directories of RACKAGENT_LIBRARY_PATH, and lib/ beside the executable's
// directory. Only the places are shared; each program keeps its own rule for a file
// there that does not load.
#ifndef RACK_AGENT_LIBRARY_H
#define RACK_AGENT_LIBRARY_H

#include <string>
#include <vector>

namespace rackagentlib {

// When lib/ beside the executable is searched.
enum class BesideExecutable {
  Always,       // after the directories of the path
  WithoutPath,  // only when RACKAGENT_LIBRARY_PATH is unset or empty
};

// The directory of the running executable ("." when it cannot be read).
std::string ExecutableDir();

// ExecutableDir() + "/../lib", where an installed tree and the build keep the libraries.
std::string LibDirBesideExecutable();

// "DIR/librackagent.so" for each directory of RACKAGENT_LIBRARY_PATH (colon-separated,
// empty names skipped), in order, then the file in LibDirBesideExecutable() as `beside`
// says.
std::vector<std::string> AgentLibraryFiles(BesideExecutable beside);

}  // namespace rackagentlib

#endif
