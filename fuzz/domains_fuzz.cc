// Fuzzes the reader of an issue request's "domains": the input is used as
// one comma-separated string and, when it parses, as a JSON value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "certs/lego.h"

namespace {

void Check(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    // No empty name ever reaches lego, and a string's pieces carry no
    // surrounding white space or commas.
    if (n.empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto pieces = tarnhold::certs::ReadDomains(nlohmann::json(text));
  Check(pieces);
  for (const auto& p : pieces) {
    if (p.find(',') != std::string::npos) std::abort();
    if (p.front() == ' ' || p.back() == ' ' || p.front() == '\t' || p.back() == '\n') std::abort();
  }
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) Check(tarnhold::certs::ReadDomains(parsed));
  return 0;
}
