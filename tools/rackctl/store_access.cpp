// The store as the verbs that only look see it: they never create a root or a store.
#include <string>

#include "rack_platform_test.h"
#include "rackctl.h"

namespace rackctl {

int OpenStoreForReading() {
  std::string path;
  switch (rackplat::StoreOpenExistingOnly(&path)) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_PATH_NOT_FOUND:
      return Fail("no instance root at " + rackplat::InstanceRoot() +
                  " (nothing has run in this root)");
    default:
      return Fail("no store at " + path + " (nothing has run in this root)");
  }
}

}  // namespace rackctl
