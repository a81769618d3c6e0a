// The access-log scanner against a regular expression of the combined
// format: both accept or reject the same lines and agree on the fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "monitoring/access_log.h"

namespace {

const std::regex& Oracle() {
  static const std::regex re(
      R"re(([^\t\n\f\r ]+)[\t\n\f\r ]+-[\t\n\f\r ]+([^\t\n\f\r ]+)[\t\n\f\r ]+\[([^\]]+)\])re"
      R"re([\t\n\f\r ]+"([^"]*)"[\t\n\f\r ]+([0-9]{3})[\t\n\f\r ]+([0-9]+|-)[\t\n\f\r ]+"([^"]*)")re"
      R"re([\t\n\f\r ]+"([^"]*)")re");
  return re;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The oracle's backtracking engine recurses per character.
  if (size > 2048) return 0;
  std::string line(reinterpret_cast<const char*>(data), size);
  auto ev = tarnhold::monitoring::Nginx::ParseLine(line);
  std::smatch m;
  bool match = std::regex_search(line, m, Oracle(), std::regex_constants::match_continuous);
  if (!match) {
    if (ev || ev.error().Message() != "parse error: line does not match nginx combined format") {
      std::abort();
    }
    return 0;
  }
  if (!ev) {
    const std::string msg = ev.error().Message();
    if (msg.rfind("parse timestamp: ", 0) != 0 && msg.rfind("parse bytes: ", 0) != 0) std::abort();
    return 0;
  }
  if (ev->RemoteAddr != m[1].str() || ev->RemoteUser != m[2].str() ||
      ev->StatusCode != std::stoi(m[5].str()) || ev->Referer != m[7].str() ||
      ev->UserAgent != m[8].str()) {
    std::abort();
  }
  // The request split independently: at most three parts at single spaces.
  std::string req = m[4].str();
  size_t a = req.find(' ');
  size_t b = a == std::string::npos ? a : req.find(' ', a + 1);
  std::string method = req.substr(0, a);
  std::string path = a == std::string::npos ? "/" : req.substr(a + 1, b - a - 1);
  std::string protocol = b == std::string::npos ? "?" : req.substr(b + 1);
  if (ev->Method != method || ev->Path != path || ev->Protocol != protocol) std::abort();
  return 0;
}
