#include "tools/docgen.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <map>
#include <string_view>

namespace {

bool is_end(const argp_option &o) { return !o.name && !o.key && !o.doc && !o.group; }
bool is_header(const argp_option &o) { return !o.name && !o.key && !(o.flags & OPTION_DOC); }
bool short_name(int key) { return key > 0 && key < 128 && isprint(key); }

// What the parser itself adds to every program, in its last group.
std::vector<doc_option> parser_options(bool v_taken) {
  std::vector<doc_option> list(3);
  list[0].short_names = {'?'};
  list[0].long_names = {"help"};
  list[0].text = "Give this help list";
  list[1].long_names = {"usage"};
  list[1].text = "Give a short usage message";
  if (!v_taken) list[2].short_names = {'V'};
  list[2].long_names = {"version"};
  list[2].text = "Print program version";
  return list;
}

// The order of --help inside a group: two entries with long names only by
// those names, others by their first letter (a short option, else the first
// letter of the long name), case-blind with the lower case first, and a
// long-only entry before one with that short letter.
bool help_order(const doc_option &a, const doc_option &b) {
  if (a.short_names.empty() && b.short_names.empty() && !a.long_names.empty() &&
      !b.long_names.empty())
    return strcasecmp(a.long_names[0].c_str(), b.long_names[0].c_str()) < 0;
  auto first = [](const doc_option &o) -> unsigned char {
    if (!o.short_names.empty()) return o.short_names[0];
    return o.long_names.empty() ? 0 : o.long_names[0][0];
  };
  unsigned char x = first(a), y = first(b);
  if (tolower(x) != tolower(y)) return tolower(x) < tolower(y);
  if (x != y) return x > y;
  return a.short_names.empty() && !b.short_names.empty();
}

// Groups are shown 0, 1, 2, ... and then the negative ones, -1 last.
bool group_order(int a, int b) {
  if ((a < 0) != (b < 0)) return a >= 0;
  return a < b;
}

// Text for roff: backslashes and minus signs escaped, no control line made.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    if ((c == '.' || c == '\'') && out.size() == 1) out.insert(0, "\\&");
  }
  return out;
}

std::string bold(std::string_view text) { return "\\fB" + roff(text) + "\\fR"; }
std::string italic(std::string_view text) { return "\\fI" + roff(text) + "\\fR"; }

std::string upper(std::string text) {
  for (char &c : text) c = (char)toupper((unsigned char)c);
  return text;
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + separator.size();
  }
}

// Paragraphs separated by blank lines; a paragraph whose lines are all
// indented is shown as it is written (examples, lists of values).
void write_text(FILE *out, std::string_view text) {
  for (const std::string &paragraph : split(text, "\n\n")) {
    std::vector<std::string> lines = split(paragraph, "\n");
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
    if (lines.empty()) continue;
    bool literal = std::all_of(lines.begin(), lines.end(),
                               [](const std::string &l) { return l.starts_with("  "); });
    fputs(".PP\n", out);
    if (literal) fputs(".RS\n.nf\n", out);
    for (const std::string &line : lines) {
      size_t skip = literal ? 2 : line.find_first_not_of(' ');
      if (skip == std::string::npos) continue;
      fprintf(out, "%s\n", roff(std::string_view(line).substr(skip)).c_str());
    }
    if (literal) fputs(".fi\n.RE\n", out);
  }
}

// "-f, --file=ARCHIVE" as --help writes it, in roff fonts.
std::string option_heading(const doc_option &o) {
  if (o.is_doc) return bold(o.long_names[0]);
  std::string arg;
  if (!o.arg.empty()) arg = o.arg_optional ? "[" + italic(o.arg) + "]" : italic(o.arg);
  std::string heading;
  auto add = [&heading](const std::string &name) { heading += (heading.empty() ? "" : ", ") + name; };
  for (char c : o.short_names) add(bold(std::string("-") + c) + (o.long_names.empty() && !arg.empty() ? " " + arg : ""));
  for (const std::string &l : o.long_names) {
    std::string with_arg = arg.empty() ? "" : o.arg_optional ? "[=" + italic(o.arg) + "]" : "=" + arg;
    add(bold("--" + l) + with_arg);
  }
  return heading;
}

const std::vector<std::string> *keywords_of(const program_doc &doc, int key) {
  for (const doc_keywords &k : doc.keywords)
    if (k.key == key) return &k.words;
  return nullptr;
}

const doc_option *option_of(const std::vector<doc_group> &groups, int key) {
  for (const doc_group &g : groups)
    for (const doc_option &o : g.options)
      if (!o.is_doc && o.key == key) return &o;
  return nullptr;
}

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string shell_words(const std::vector<std::string> &words) {
  std::string joined;
  for (const std::string &w : words) joined += (joined.empty() ? "" : " ") + w;
  return shell_quoted(joined);
}

// The case pattern that matches every name of O on the command line.
std::string case_pattern(const doc_option &o) {
  std::string pattern;
  for (char c : o.short_names) pattern += (pattern.empty() ? "" : "|") + std::string("-") + c;
  for (const std::string &l : o.long_names) pattern += (pattern.empty() ? "" : "|") + std::string("--") + l;
  return pattern;
}

// How the completion fills an argument that has no keyword table, by the
// argument's name in the table.
const char *argument_completion(const std::string &arg) {
  if (arg == "DIR") return "-d";
  if (arg.find("FILE") != std::string::npos || arg == "ARCHIVE") return "-f";
  if (arg == "COMMAND" || arg == "PROG") return "-c";
  return nullptr;
}

}  // namespace

std::vector<doc_group> help_groups(const argp &parser) {
  std::map<int, doc_group, bool (*)(int, int)> groups(group_order);
  int group = 0;
  bool v_taken = false;
  doc_option *last = nullptr;  // the entry an alias adds its names to
  for (const argp_option *o = parser.options; o && !is_end(*o); o++) {
    if (o->key == 'V') v_taken = true;
    if (o->flags & OPTION_ALIAS) {
      if (!last) continue;
      if (short_name(o->key)) last->short_names.push_back((char)o->key);
      if (o->name) last->long_names.push_back(o->name);
      continue;
    }
    group = o->group ? o->group : is_header(*o) ? group + 1 : group;
    doc_group &g = groups[group];
    last = nullptr;
    if (is_header(*o)) {
      std::string header = o->doc;
      if (header.ends_with(":")) header.pop_back();
      g.header = header;
      continue;
    }
    if (o->flags & OPTION_HIDDEN) continue;
    doc_option entry;
    entry.key = o->key;
    entry.is_doc = (o->flags & OPTION_DOC) != 0;
    if (short_name(o->key) && !entry.is_doc) entry.short_names.push_back((char)o->key);
    if (o->name) entry.long_names.push_back(o->name);
    if (o->arg) entry.arg = o->arg;
    entry.arg_optional = (o->flags & OPTION_ARG_OPTIONAL) != 0;
    const char *text = o->doc;
    // The filter supplies or rewrites the text of some options, as for --help.
    if (parser.help_filter) text = parser.help_filter(o->key, o->doc, nullptr);
    if (text) entry.text = text;
    // A text the filter made is the caller's to free, as argp does.
    if (text != o->doc) free(const_cast<char *>(text));
    g.options.push_back(std::move(entry));
    last = &g.options.back();
  }
  for (doc_option &o : parser_options(v_taken)) groups[-1].options.push_back(std::move(o));
  std::vector<doc_group> ordered;
  for (auto &[number, g] : groups) {
    std::stable_sort(g.options.begin(), g.options.end(), help_order);
    ordered.push_back(std::move(g));
  }
  return ordered;
}

void write_man_page(FILE *out, const program_doc &doc) {
  const argp &parser = *doc.parser;
  fprintf(out, ".\\\" Generated at build time from the option table; do not edit.\n");
  fprintf(out, ".TH %s %d \"\" \"%s %s\" \"%s\"\n", roff(upper(doc.name)).c_str(), doc.section,
          roff(doc.name).c_str(), doc.version.c_str(), doc.title.c_str());
  fprintf(out, ".SH NAME\n%s \\- %s\n", roff(doc.name).c_str(), roff(doc.summary).c_str());

  fputs(".SH SYNOPSIS\n", out);
  for (const std::string &line : split(parser.args_doc ? parser.args_doc : "", "\n")) {
    fprintf(out, ".B %s\n[\\fIOPTION\\fR...]", roff(doc.name).c_str());
    if (!line.empty()) fprintf(out, " %s", roff(line).c_str());
    fputs("\n.br\n", out);
  }

  // The parser's text: what comes before "\v" opens the help, what comes
  // after (as the filter completes it) closes it.
  std::string text = parser.doc ? parser.doc : "";
  size_t vt = text.find('\v');
  std::string before = text.substr(0, vt);
  std::string after = vt == std::string::npos ? "" : text.substr(vt + 1);
  if (parser.help_filter) {
    const char *filtered = parser.help_filter(ARGP_KEY_HELP_POST_DOC, after.c_str(), nullptr);
    std::string result = filtered ? filtered : "";
    if (filtered != after.c_str()) free(const_cast<char *>(filtered));
    after = std::move(result);
  }
  fputs(".SH DESCRIPTION\n", out);
  write_text(out, before);
  write_text(out, doc.description);

  fputs(".SH OPTIONS\n", out);
  for (const doc_group &g : help_groups(parser)) {
    if (!g.header.empty()) fprintf(out, ".SS \"%s\"\n", roff(g.header).c_str());
    for (const doc_option &o : g.options) {
      fprintf(out, ".TP\n%s\n", option_heading(o).c_str());
      std::string body = roff(o.text);
      if (body.empty()) body = "\\&";
      fprintf(out, "%s\n", body.c_str());
    }
  }
  if (!doc.keywords.empty()) {
    fputs(".SS \"Keyword arguments\"\n", out);
    std::vector<doc_group> groups = help_groups(parser);
    for (const doc_keywords &k : doc.keywords) {
      const doc_option *o = option_of(groups, k.key);
      if (!o) continue;
      fprintf(out, ".TP\n%s\n", option_heading(*o).c_str());
      std::string list;
      for (const std::string &w : k.words) list += (list.empty() ? "" : ", ") + bold(w);
      fprintf(out, "%s\n", list.c_str());
    }
  }
  write_text(out, after);

  auto items = [out](const char *title, const std::vector<doc_item> &list, bool literal) {
    if (list.empty()) return;
    fprintf(out, ".SH %s\n", title);
    for (const doc_item &item : list) {
      if (literal)
        fprintf(out, ".PP\n%s\n.RS\n.nf\n%s\n.fi\n.RE\n", roff(item.text).c_str(),
                roff(item.name).c_str());
      else
        fprintf(out, ".TP\n%s\n%s\n", bold(item.name).c_str(), roff(item.text).c_str());
    }
  };
  items("ENVIRONMENT", doc.environment, false);
  items("EXIT STATUS", doc.exit_status, false);
  items("EXAMPLES", doc.examples, true);

  fputs(".SH SEE ALSO\n", out);
  for (size_t i = 0; i < doc.see_also.size(); i++) {
    const std::string &ref = doc.see_also[i];
    size_t paren = ref.find('(');
    fprintf(out, ".BR %s %s%s\n", roff(ref.substr(0, paren)).c_str(),
            roff(ref.substr(paren)).c_str(), i + 1 < doc.see_also.size() ? " ," : "");
  }
}

void write_completion(FILE *out, const program_doc &doc) {
  std::vector<doc_group> groups = help_groups(*doc.parser);
  std::string function = "_" + doc.name + "_complete";
  for (char &c : function)
    if (!isalnum((unsigned char)c)) c = '_';

  std::vector<std::string> words;     // every option as it is offered
  std::string takes_argument;         // names whose next word is their argument
  for (const doc_group &g : groups)
    for (const doc_option &o : g.options) {
      if (o.is_doc) continue;
      bool required = !o.arg.empty() && !o.arg_optional;
      for (char c : o.short_names) words.push_back(std::string("-") + c);
      for (const std::string &l : o.long_names) words.push_back("--" + l + (required ? "=" : ""));
      if (required) takes_argument += (takes_argument.empty() ? "" : "|") + case_pattern(o);
    }

  fprintf(out, "# bash completion for %s, generated at build time from its option table.\n",
          doc.name.c_str());
  fprintf(out, "%s()\n{\n", function.c_str());
  fputs(
      "    local cur=${COMP_WORDS[COMP_CWORD]} prev= prefix=\n"
      "    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "    # The option whose argument is being typed, if any: \"--opt=arg\" as one\n"
      "    # word or split at \"=\", or an option that takes the next word.\n"
      "    if [[ $cur == --*=* ]]; then\n"
      "        prev=${cur%%=*} prefix=${cur%%=*}= cur=${cur#*=}\n"
      "    elif [[ $cur == = && $prev == --* ]]; then\n"
      "        cur=\n"
      "    elif [[ $prev == = ]] && (( COMP_CWORD > 1 )); then\n"
      "        prev=${COMP_WORDS[COMP_CWORD-2]}\n"
      "    else\n"
      "        [[ $prev == -[!-]?* ]] && prev=-${prev: -1}\n",
      out);
  fprintf(out, "        case $prev in\n            %s) ;;\n            *) prev= ;;\n        esac\n",
          takes_argument.empty() ? "--" : takes_argument.c_str());
  fputs("    fi\n", out);

  fputs("    case $prev in\n", out);
  for (const doc_group &g : groups)
    for (const doc_option &o : g.options) {
      if (o.is_doc || o.arg.empty()) continue;
      std::string action;
      if (const std::vector<std::string> *k = keywords_of(doc, o.key)) {
        action = "COMPREPLY=($(compgen -P \"$prefix\" -W " + shell_words(*k) +
                 " -- \"$cur\"))\n"
                 "            [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]] && "
                 "compopt -o nospace";
      } else if (const char *how = argument_completion(o.arg)) {
        action = std::string(strcmp(how, "-c") ? "compopt -o filenames; " : "") +
                 "COMPREPLY=($(compgen -P \"$prefix\" " + how + " -- \"$cur\"))";
      } else {
        action = "COMPREPLY=()";
      }
      fprintf(out, "        %s)\n            %s\n            return ;;\n",
              case_pattern(o).c_str(), action.c_str());
    }
  fputs("    esac\n", out);

  fprintf(out,
          "    if [[ $cur == -* ]]; then\n"
          "        COMPREPLY=($(compgen -W %s -- \"$cur\"))\n"
          "        [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace\n"
          "        return\n"
          "    fi\n"
          "    compopt -o filenames\n"
          "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
          "}\n"
          "complete -F %s %s\n",
          shell_words(words).c_str(), function.c_str(), doc.name.c_str());
}

int docgen_main(int argc, char **argv, program_doc doc) {
  if (argc != 4 || (strcmp(argv[1], "man") != 0 && strcmp(argv[1], "completion") != 0)) {
    fprintf(stderr, "usage: %s man|completion NAME OUTPUT\n", argv[0]);
    return 2;
  }
  doc.name = argv[2];
  FILE *out = fopen(argv[3], "w");
  if (!out) {
    perror(argv[3]);
    return 1;
  }
  if (strcmp(argv[1], "man") == 0)
    write_man_page(out, doc);
  else
    write_completion(out, doc);
  if (ferror(out) | fclose(out)) {
    perror(argv[3]);
    return 1;
  }
  return 0;
}
