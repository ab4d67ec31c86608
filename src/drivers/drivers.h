// Registers every storage driver with the registry. Called once by each
// executable before anything is opened.
#pragma once

namespace kestro::drivers {
void Register();
}
