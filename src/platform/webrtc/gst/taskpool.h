// Streaming threads that end when their pipeline stops.
//
// GStreamer's default task pool parks a finished streaming thread for reuse and GLib lets it go
// whenever it likes. The DTLS elements run OpenSSL on those threads, and OpenSSL frees a
// thread's own state (its error queue, its random generators) only when the thread ends while
// the library is still set up: a parked thread that ends after the process has begun exiting
// (OpenSSL's clean-up runs from exit) loses that state for good, which LeakSanitizer reports
// under load. A pipeline whose tasks run on this pool has joined every one of its streaming
// threads, and so run their thread-exit clean-up, by the time its change to NULL returns.
#pragma once

#include <gst/gst.h>

namespace kestrova::webrtc::internal {

// A new pool (a reference the caller owns) that gives every task a thread of its own and joins
// it when GStreamer joins the task.
GstTaskPool* NewJoiningTaskPool();

// Puts a task about to be created on `pool`; call it from a bus sync handler for
// GST_MESSAGE_STREAM_STATUS (the only time a task's pool may change). Other messages are ignored.
void UseTaskPool(GstMessage* msg, GstTaskPool* pool);

// Lets GLib end its idle pool threads at once instead of keeping some for reuse, so the threads
// of a DTLS connection's retransmission timer end with the connection. Process-wide, idempotent.
void EndIdleGLibThreads();

}  // namespace kestrova::webrtc::internal
