#pragma once

#include <openssl/engine.h>

namespace veltrak::platform {

// Puts our own GOST record primitives in front of the GOST engine's for libssl's record layer,
// unless VELTRAK_GOST_PRIMITIVES=engine asks for the engine's own; logs which are in use.
// Call once, right after the GOST engine became the default.
void install_record_primitives(ENGINE* gost);

} // namespace veltrak::platform
