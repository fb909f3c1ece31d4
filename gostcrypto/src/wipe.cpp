// wipe: volatile stores, so that clearing memory about to be freed stays.
#include "gostcrypto/wipe.h"

#include <cstdint>

namespace gostcrypto {

void wipe(void* p, size_t n)
{
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--)
        *v++ = 0;
}

} // namespace gostcrypto
