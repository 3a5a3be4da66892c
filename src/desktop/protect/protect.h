// Protected moments: a process-wide count of moments during which nothing of ours may be
// drawn over the screen or shown to a viewer (an operating-system credential prompt we asked
// for, the window in which the local user confirms extra trust).
//
// Code that starts such a moment calls Enter and later the release it got back. Code that
// draws asks Open before every frame and may Subscribe to be told at once when a moment
// begins (the annotation overlay hides on that call).
//
// Every function here is safe to call from any thread. Moments nest and overlap freely: the
// count only says whether any is open.
#pragma once

#include <functional>

#include "base/log.h"

namespace kestrova::protect {

// Closes the moment it came from the first time any copy of it is called; later calls do
// nothing. A release that is never called leaves the moment open for the process's life.
using Release = std::function<void()>;

// Opens a moment. The count goes up before anything else, so Open is true from this instant
// (also inside the callbacks). Then every callback subscribed before this call runs in turn on
// the caller's thread, with no lock held, so a callback may subscribe or unsubscribe; a
// callback that throws is logged and the next one still runs. Callbacks must be quick and
// must not wait for the entering thread.
Release Enter();

// True while at least one moment is open. Lock-free.
bool Open();

// Registers fn for the start of every later moment (a moment already open does not call it).
// The returned function removes it; calling that again does nothing. A callback already
// copied by a concurrent Enter may still run once after its removal: it stays alive for that.
std::function<void()> Subscribe(std::function<void()> fn);

// Where a throwing callback is reported; discarded until set.
void SetLogger(base::Logger logger);

}  // namespace kestrova::protect
