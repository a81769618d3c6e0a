// Fuzzes the vhost template renderer: any input either renders or fails
// with a Go-style parse message; text without "{{" renders as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sites/template_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tarnhold::sites::TemplateData values = {
      {"Domain", std::string("x.test")}, {"SSLEnabled", true}, {"Empty", std::string()}};
  auto got = tarnhold::sites::ExecuteTemplateText(text, values);
  if (!got) {
    if (!got.error().Message().starts_with("template: template:")) std::abort();
    return 0;
  }
  if (text.find("{{") == std::string_view::npos && *got != text) std::abort();
  return 0;
}
