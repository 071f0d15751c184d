// The manual page and the bash completion of a program, written from its
// option parser at build time. Only the prose that no table holds is given
// by hand; every option, argument name, help text and group comes from the
// parser, and the keyword arguments from the option's keyword table.
#pragma once

#include <argp.h>

#include <cstdio>
#include <string>
#include <vector>

// A name and what it means: an environment variable, an exit status, an
// example command.
struct doc_item {
  std::string name;
  std::string text;
};

// What the completion offers for an option's argument.
struct doc_keywords {
  int key;
  std::vector<std::string> words;
};

struct program_doc {
  std::string name;      // the command as installed
  int section;           // 1 or 8
  std::string summary;   // the NAME line after the dash
  std::string title;     // the centre footer ("KEB tar manual")
  std::string version;
  const argp *parser;
  std::string description;  // paragraphs after the parser's own text, blank-line separated
  std::vector<doc_item> environment;
  std::vector<doc_item> exit_status;
  std::vector<doc_item> examples;
  std::vector<std::string> see_also;  // "velin(8)"
  std::vector<doc_keywords> keywords;
};

// One option as --help shows it: all its names, the argument and the text.
struct doc_option {
  std::vector<char> short_names;
  std::vector<std::string> long_names;
  std::string arg;       // empty: no argument
  bool arg_optional = false;
  std::string text;
  int key = 0;
  bool is_doc = false;   // a documentation entry (a format name), not an option
};

struct doc_group {
  std::string header;    // empty: none
  std::vector<doc_option> options;
};

// The options in the groups and the order of --help, the parser's own
// --help, --usage and --version included.
std::vector<doc_group> help_groups(const argp &parser);

void write_man_page(FILE *out, const program_doc &doc);
void write_completion(FILE *out, const program_doc &doc);

// "man NAME OUT" or "completion NAME OUT": writes the document for the
// program installed as NAME. Returns the exit status.
int docgen_main(int argc, char **argv, program_doc doc);
