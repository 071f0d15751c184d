/*
 * Collects words byte by byte, handing each over at the white space or end of text that closes it.
 */
#include "support/wordsplit.h"

#include <cctype>

std::vector<std::string> split_option_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < text.size(); i++) {
    // Unsigned, because isspace is undefined for negative values other than EOF.
    unsigned char c = text[i];
    if (c == '\\') {
      // A lone trailing backslash is kept as itself.
      word += i + 1 < text.size() ? text[++i] : '\\';
      in_word = true;
    } else if (isspace(c)) {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has unspecified contents.
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}
