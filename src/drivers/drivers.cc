/*
 * Forwards one call to the local and vanto drivers' own Register functions.
 */
#include "drivers/drivers.h"

#include "stg/local/local.h"
#include "stg/vanto/vanto.h"

namespace kestro::drivers {
void Register() {
  local::Register();
  vanto::Register();
}
}  // namespace kestro::drivers
