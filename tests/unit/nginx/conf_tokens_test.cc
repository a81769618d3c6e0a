#include "nginx/conf_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnhold::nginx {
namespace {

// Each statement rendered as "depth:end:word|word" (end '0' for a text that
// stops without a terminator).
std::vector<std::string> Statements(std::string_view text) {
  std::vector<std::string> out;
  ForEachStatement(text, [&](const ConfStatement& st) {
    std::string s = std::to_string(st.depth) + ":" + (st.end ? st.end : '0') + ":";
    for (size_t i = 0; i < st.words.size(); ++i) s += (i ? "|" : "") + st.words[i];
    out.push_back(s);
  });
  return out;
}

TEST(ConfTokens, ReadsStatementsAsNginxDoes) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  } cases[] = {
      {"http {\n  include /a/*.conf;\n}\n", {"0:{:http", "1:;:include|/a/*.conf", "0:}:"}},
      // Quotes group words and resolve escapes; either quote character.
      {R"(log_format "a b" 'c \'d\'' e\ f;)", {"0:;:log_format|a b|c 'd'|e f"}},
      // A comment runs to the end of its line; "#" inside a word is part of it.
      {"# pid /x;\npid /run/a#b.pid; # tail ;\n", {"0:;:pid|/run/a#b.pid"}},
      // A stray "}" never takes the depth below zero.
      {"} } a;", {"0:}:", "0:}:", "0:;:a"}},
      // Form feed is not white space to nginx.
      {"a\fb;", {"0:;:a\fb"}},
      {"server { listen 80", {"0:{:server", "1:0:listen|80"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Statements(c.text), c.want) << c.text;
}

TEST(ConfTokens, OffsetsPointAtTheTerminators) {
  std::string_view text = "a { b; }";
  std::vector<size_t> pos;
  ForEachStatement(text, [&](const ConfStatement& st) { pos.push_back(st.pos); });
  EXPECT_EQ(pos, (std::vector<size_t>{2, 5, 7}));
}

}  // namespace
}  // namespace tarnhold::nginx
