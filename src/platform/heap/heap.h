// The process's heap.
#pragma once

namespace kestrova::heap {

// Hands the pages of freed heap memory back to the system. The allocator keeps large blocks that
// were freed inside its arenas (rather than unmapped) resident until something reuses them, so
// replacing a large structure by one of another size (an encoder instance, picture buffers)
// leaves the old one's memory in the process for good. Walks every arena's free lists: call it
// after such a replacement, never per frame.
void ReturnFreePages();

}  // namespace kestrova::heap
