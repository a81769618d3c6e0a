// The tokenizer of nginx's configuration language, shared by every reader of
// configuration text (the pid directive of the main file, the managed include
// lines, the check of what a vhost makes the root master open).
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnhold::nginx {

// One statement as the tokenizer reads it: the words before a ";", "{" or
// "}" (quotes removed, backslash escapes resolved, comments skipped), the
// terminator and its offset, and the block depth the statement sits at (for
// "}", the depth of the block it closes). White space is what nginx counts
// as such (space, tab, CR, LF); "#" starts a comment only where a word could
// start. A text ending without a terminator yields its last words with end 0
// at the text's size.
struct ConfStatement {
  std::vector<std::string> words;
  char end = 0;
  size_t pos = 0;
  int depth = 0;
};

// Calls fn for every statement of `text`, in text order.
void ForEachStatement(std::string_view text, const std::function<void(const ConfStatement&)>& fn);

}  // namespace tarnhold::nginx
