// Splitting of the TAR_OPTIONS value into words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Words are separated by white space. A backslash makes the next character
// part of the word, white space and backslash included; a backslash at the
// very end stays a backslash. There are no quote characters.
std::vector<std::string> split_option_words(std::string_view text);
