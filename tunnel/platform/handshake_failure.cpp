#include "platform/handshake_failure.h"

#include <map>

namespace veltrak::platform {

namespace {

// A connection's handshake and its report run on one I/O thread; the handle is the caller's own
// CtxtHandle, so notes of connections in flight together stay apart.
thread_local std::map<PCtxtHandle, handshake_failure> noted;

} // namespace

void note_handshake_failure(PCtxtHandle handle, const handshake_failure& failure)
{
    noted[handle] = failure;
}

void note_handshake_timeout(PCtxtHandle handle, int seconds)
{
    noted[handle].timed_out_after_seconds = seconds;
}

handshake_failure take_handshake_failure(PCtxtHandle handle)
{
    const auto found = noted.find(handle);
    if (found == noted.end())
        return {};
    const handshake_failure taken = found->second;
    noted.erase(found);
    return taken;
}

} // namespace veltrak::platform
