#include "platform/heap/heap.h"

#include <malloc.h>

namespace kestrova::heap {

void ReturnFreePages() {
  (void)malloc_trim(0);  // not an error: 0 only says there was nothing to hand back
}

}  // namespace kestrova::heap
