#include "drivers/drivers.h"

namespace kestro::drivers {
void Register() {}
}  // namespace kestro::drivers
