#include "platform/handshake_failure.h"

#include <map>
#include <mutex>

namespace veltrak::platform {

namespace {

// The handle is the caller's own CtxtHandle, so notes of connections in flight together stay apart.
// Process-wide: a handshake step may run on a worker (a key on a token) and the report on the
// connection's I/O thread.
std::mutex guard;
std::map<PCtxtHandle, handshake_failure> noted;

} // namespace

void note_handshake_failure(PCtxtHandle handle, const handshake_failure& failure)
{
    std::lock_guard<std::mutex> lock(guard);
    noted[handle] = failure;
}

void note_handshake_timeout(PCtxtHandle handle, int seconds)
{
    std::lock_guard<std::mutex> lock(guard);
    noted[handle].timed_out_after_seconds = seconds;
}

void note_handshake_closed_before_answer(PCtxtHandle handle)
{
    std::lock_guard<std::mutex> lock(guard);
    noted[handle].closed_before_answer = true;
}

handshake_failure take_handshake_failure(PCtxtHandle handle)
{
    std::lock_guard<std::mutex> lock(guard);
    const auto found = noted.find(handle);
    if (found == noted.end())
        return {};
    const handshake_failure taken = found->second;
    noted.erase(found);
    return taken;
}

} // namespace veltrak::platform
