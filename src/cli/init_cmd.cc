#include "cli/init_cmd.h"

#include <cstdio>

#include "identity/setup.h"

namespace tarnhold::cli {

Status RunInit(const Context& ctx) {
  auto runner = identity::setup::NewRunner(stdout);
  return runner.Run(ctx);
}

}  // namespace tarnhold::cli
