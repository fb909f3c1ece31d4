#pragma once

#include <string>

// For a file that holds a secret: a sentence saying that group or others can read it and how to fix
// that; empty when only its owner can (or its mode cannot be read).
std::string readable_by_others(const std::string& path, const std::string& secret);
