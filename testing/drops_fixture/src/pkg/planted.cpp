// Planted for the discard checker's test; never built.
#include <tuple>
#include <typeinfo>

#include "base/error.h"

namespace kestrova::pkg {

base::Error Close();
base::Result<int> Count();
bool TrySend(int v);
int (*table[2])(void);

void Planted(int unused, int* p) {
  (void)unused;                                 // a bare name: allowed
  static_cast<void>(unused);                    // likewise
  (void)Close();                                // refused
  (void)Count();                                // refused: a Result as much as an Error
  static_cast<void>(Close());                   // refused
  std::ignore = Count();                        // refused
  if (p != nullptr) (void)p[0], (void)Close();  // refused: one bare name does not cover the line
  (void)TrySend(1);  // not an error: a full queue is as good as a sent token
  // not an error: the marker may stand on the comment line above
  (void)TrySend(2);
  int n = 0;        // not an error: a marker after code covers its own line only
  (void)Close();    // refused
  (void)(Close());  // refused
  base::IgnoreError(Close(), "planted: the sanctioned way");
  const auto& t = typeid(void);  // not a cast
  (void)t;
  (void)n;
}

}  // namespace kestrova::pkg
