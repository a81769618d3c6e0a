/*
 * Splits configuration text into statements in one pass, gathering words until ';', '{' or '}' and
 * then calling back. The same statement object is reused for each call.
 */
#include "nginx/conf_tokens.h"

namespace tarnhold::nginx {

void ForEachStatement(std::string_view t, const std::function<void(const ConfStatement&)>& fn) {
  ConfStatement st;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (is_space(c)) {
      ++i;
    } else if (c == '#') {
      while (i < t.size() && t[i] != '\n') ++i;
    } else if (c == ';' || c == '{' || c == '}') {
      // '}' lowers the depth before the callback and '{' raises it after, so both braces of a
      // block report the depth outside it.
      if (c == '}' && st.depth > 0) --st.depth;
      st.end = c;
      st.pos = i++;
      fn(st);
      if (c == '{') ++st.depth;
      st.words.clear();
    } else if (c == '"' || c == '\'') {
      std::string word;
      for (++i; i < t.size() && t[i] != c; ++i) {
        if (t[i] == '\\' && i + 1 < t.size()) ++i;
        word += t[i];
      }
      ++i;
      st.words.push_back(std::move(word));
    } else {
      std::string word;
      while (i < t.size() && !is_space(t[i]) && t[i] != ';' && t[i] != '{' && t[i] != '}') {
        if (t[i] == '\\' && i + 1 < t.size()) ++i;
        word += t[i++];
      }
      st.words.push_back(std::move(word));
    }
  }
  // Trailing words without a terminator are still reported, with end 0.
  if (!st.words.empty()) {
    st.end = 0;
    st.pos = t.size();
    fn(st);
  }
}

}  // namespace tarnhold::nginx
