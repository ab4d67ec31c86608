#include "drivers/drivers.h"

#include "stg/local/local.h"

namespace kestro::drivers {
void Register() { local::Register(); }
}  // namespace kestro::drivers
