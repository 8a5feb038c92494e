// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <functional>
#include <string>

namespace quorvix::engine {

// Work that must complete even when whoever started it goes away: a movie being finished after a
// disconnect, a still being written while its window closes. Such work is counted while it runs,
// and the program waits for the count to reach zero before it exits (waitForBackgroundWork()), so
// no file is ever cut short at exit.

// Runs `work` on a worker thread of its own that lives until `work` returns.
void runInBackground(std::string name, std::function<void()> work);

// Counts a piece of work that runs on a thread the caller already has (a recording's timeline).
class BackgroundWorkScope
{
public:
    BackgroundWorkScope();
    ~BackgroundWorkScope();
    BackgroundWorkScope(const BackgroundWorkScope &) = delete;
    BackgroundWorkScope &operator=(const BackgroundWorkScope &) = delete;
};

int backgroundWorkCount();
// Blocks until no counted work is left; false on timeout (timeoutMs < 0: no limit).
bool waitForBackgroundWork(int timeoutMs = -1);

} // namespace quorvix::engine
