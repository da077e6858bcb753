// librackagent.so is rackagent_core linked whole; this file only gives the shared
// library a source of its own. The exports are chosen by exports.map.
