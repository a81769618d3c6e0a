// Fuzzes the sites' reading of nginx configuration text: the statement
// tokenizer, the include lines added to the main file, and the check that a
// vhost makes nginx's root master open nothing in an account's tree.
// Checks, beyond not crashing: statements come in text order inside the
// text, block depth never goes negative, the includes are added at most
// once (a second pass finds nothing missing), and a text naming an
// account's file in an access_log is always refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "nginx/conf_tokens.h"
#include "sites/nginx_files.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace tarnhold::sites;

  size_t last = 0;
  bool first = true;
  tarnhold::nginx::ForEachStatement(text, [&](const tarnhold::nginx::ConfStatement& st) {
    Check(st.pos <= text.size() && (first || st.pos > last));
    Check(st.depth >= 0);
    Check(st.end == 0 ? st.pos == text.size() : text[st.pos] == st.end);
    first = false;
    last = st.pos;
  });

  if (auto added = AddManagedIncludes(text, "/i", "/s")) {
    Check(added->find("include /i/*.conf;") != std::string::npos);
    Check(added->find("include /s/*.conf;") != std::string::npos);
    Check(!AddManagedIncludes(*added, "/i", "/s"));
  }

  const std::vector<std::string> trees = {"/srv/www"};
  (void)CheckRootOpens(text, trees);
  std::string planted = std::string(text) + "\n;access_log /srv/www/a/logs/access.log;\n";
  // The appended statement is refused unless the text leaves a quote open.
  auto refused = CheckRootOpens(planted, trees);
  if (text.find_first_of("\"'\\") == std::string_view::npos) Check(!refused);
  return 0;
}
