// SPDX-License-Identifier: LGPL-2.1-or-later
// Where a grabbed picture goes inside the grab box: its own size, centred, when it fits;
// otherwise stretched over the whole inner area (its aspect is not kept).
#pragma once

namespace testgui {

struct Fit
{
    bool stretch;
    float left, top, width, height; // twips, relative to the box's inner area
};

// W, H: the box's inner size; w, h: the picture's own size; all in twips.
Fit fitPicture(float W, float H, float w, float h);

} // namespace testgui
