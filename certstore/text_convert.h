#pragma once

// Text between the layer's wide strings (wchar_t, one code point each) and UTF-8.

#include "crypt_api.h"

#include <string>

namespace veltrak::platform {

// Decodes UTF-8; returns false on an invalid sequence.
bool utf8_to_wide(const char* text, std::size_t length, std::wstring& out);
std::string wide_to_utf8(const WCHAR* text);

} // namespace veltrak::platform
