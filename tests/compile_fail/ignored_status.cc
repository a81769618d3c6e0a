// Must not compile: a fallible call whose result is dropped. The test passes
// when the compiler names the ignored value.
#include "base/error.h"

namespace tarnhold {
Status Fallible();
void Caller() { Fallible(); }
}  // namespace tarnhold
