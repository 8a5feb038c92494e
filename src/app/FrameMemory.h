// SPDX-License-Identifier: LGPL-2.1-or-later
// How the program's heap treats frame-sized blocks.
#pragma once

namespace testgui {

// Called once at start-up, before any frame is made: what the arenas hold by then, they keep.
void returnFrameMemoryOnFree();

} // namespace testgui
