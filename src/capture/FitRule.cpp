// SPDX-License-Identifier: LGPL-2.1-or-later
#include "FitRule.h"

namespace testgui {

Fit fitPicture(float W, float H, float w, float h)
{
    // A picture exactly the size of the box fits; only a larger one is stretched.
    if (w > W || h > H)
        return {true, 0.0f, 0.0f, W, H};
    // Half twips are kept: the picture box stores its place as single-precision numbers.
    return {false, (W - w) / 2.0f, (H - h) / 2.0f, w, h};
}

} // namespace testgui
