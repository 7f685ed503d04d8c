// Counts heap allocations made by the calling thread between begin and end,
// by interposing malloc and friends in the test binary. Not available in
// sanitizer builds, whose runtime owns the allocator.
#pragma once

namespace alloc_count
{

// False when the interposer is not compiled in (sanitizer builds).
bool available();
void begin();
long end(); // allocations since begin() on this thread
} // namespace alloc_count
