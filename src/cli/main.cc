/*
 * Registers the drivers, then runs Main and returns its exit status.
 */
#include "cli/cli.h"
#include "drivers/drivers.h"

int main(int argc, char** argv) {
  kestro::drivers::Register();
  return kestro::cli::Main(argc, argv);
}
