// Linked into every test and fuzz program of the service core: the scratch
// root exists before the service's static objects are built.
#include "Globals.h"
#include "ScratchRoot.h"

namespace {

__attribute__((init_priority(kInitEventTypeBaseSets - 1))) tq::testing::ScratchRoot g_scratchRoot;

}  // namespace
