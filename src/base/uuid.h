// Random (version 4) UUIDs and the canonical lower-case text check.
// Thread safety: pure functions; randomness comes from the OS.
#pragma once

#include <string>
#include <string_view>

namespace tarnhold {

std::string NewUUID();
// True for the 8-4-4-4-12 hexadecimal form (either case).
bool IsUUID(std::string_view s);

}  // namespace tarnhold
