// SPDX-License-Identifier: LGPL-2.1-or-later
#include "FrameMemory.h"

#include <cstdlib> // defines __GLIBC__ on glibc systems

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace testgui {

namespace {
// Below the smallest frame (320x240 in 32 bits is 300 KiB) and above what the window itself
// allocates in numbers (strings, events, small images).
constexpr int kMmapThresholdBytes = 256 * 1024;
} // namespace

void returnFrameMemoryOnFree()
{
#if defined(__GLIBC__)
    // glibc maps large blocks on their own and unmaps them on free, but after the first such free
    // it raises that threshold to the block's size (up to 32 MiB), so from then on every frame,
    // still and movie buffer comes out of a malloc arena. Stills, movies and presets each run on
    // a thread of their own, and a new thread is handed an arena of its own (up to 8 per core):
    // freed frames are left behind in all of them, trimmed only past twice the raised threshold,
    // and the window's memory creeps up by megabytes with every new thread that touches a frame.
    // A fixed threshold keeps frame-sized blocks mapped, so freeing one gives it back at once.
    // The preview reuses its frame buffers and maps nothing per frame; only stills and movies
    // map and unmap, which costs far less than a percent of a core.
    mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
#endif
}

} // namespace testgui
