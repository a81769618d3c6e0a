// `tarnhold-agent doctor`: looks over the host's set-up the way the daemon
// will use it and prints one line per check, "ok", "warn" or "FAIL" with
// the reason: the configuration file and its keys, PostgreSQL and its
// schema, Redis and the queue keys, the MariaDB administrative login, nginx
// and its base configuration, lego, the state directories, this node's row
// and the clock against PostgreSQL. It changes nothing.
//
// No line ever carries a secret: values of the configuration are never
// printed (only key names and the masked database URL), and the errors of
// the clients it quotes carry none.
//
// Thread safety: loads the configuration file into the process
// environment; run it from the command's only thread.
#pragma once

#include <cstdio>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace tarnhold::agent {

// Runs every check, printing to out. Fails with "N checks failed" when any
// check failed; warnings alone succeed.
Status RunDoctor(const Context& ctx, Executor& exec, std::FILE* out);

}  // namespace tarnhold::agent
