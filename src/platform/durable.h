// Putting what the tool wrote on stable storage. Closing a file leaves its data in the system's
// cache, while the names that point at it may reach the disk first: after a power cut a copy can
// carry the right names and sizes over empty or zeroed contents. So no copy counts, and no other
// copy is deleted, before both are flushed.
#pragma once

#include <string>
#include <thread>

namespace carryover {

// Flushes every file's data and every name of the volume that holds `path`, all at once. Needs
// the rights of an installer (Windows: an administrator's); false without them or on a failure.
bool FlushVolumeOf(const std::wstring& path);

// Starts writing the volume that holds `path` out in the background, so that the disk works while
// the caller reads back what it wrote; the thread's owner waits for it. Nothing may count on it:
// only FlushVolumeOf, called after the reading, makes what was written durable. Without the
// rights FlushVolumeOf needs, nothing starts.
std::jthread StartWritingVolumeOf(const std::wstring& path);

// Flushes one file's data, or one folder's entries (its names).
bool FlushEntry(const std::wstring& path);

} // namespace carryover
