#include "cli/root.h"

namespace tarnhold::cli {
int Execute(int, char**) { return 0; }
}  // namespace tarnhold::cli
