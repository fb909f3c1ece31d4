#include "clipped_text.h"

namespace veltrak {

std::string clipped(const std::string& text)
{
    if (text.size() <= max_quoted_length)
        return text;
    // Cut before a UTF-8 continuation byte, never inside a character.
    std::size_t cut = max_quoted_length;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " bytes)";
}

} // namespace veltrak
