// Fuzzes the operator commands' configuration reader over an in-memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "config/file_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("config.conf", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto cfg = tarnhold::config::NewFileLoader(path).Load(tarnhold::Context::Background());
  ::close(fd);
  if (cfg) {
    // Values are trimmed lines' tails: never longer than the limit, never
    // holding a newline.
    for (const std::string* v : {&cfg->Database.Type, &cfg->Database.URL}) {
      if (v->size() >= tarnhold::config::FileLoader::kMaxLineBytes) std::abort();
      if (v->find('\n') != std::string::npos) std::abort();
    }
  }
  return 0;
}
