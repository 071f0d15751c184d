// Checkpoints: compiling the actions and running them.
#include "src/archive/checkpoint.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "src/diag/diag.h"
#include "src/archive/compress.h"
#include "support/same_file.h"
#include "support/unquote.h"
#include "src/options/options.h"

namespace {

// How an action is written: the whole text, or a keyword followed by its value.
struct action_word {
  const char *text;
  bool takes_value;  // TEXT is a prefix ending in '='
  checkpoint_opcode opcode;
};

// Tried in order; the bare "echo" must come before "echo=".
constexpr action_word action_words[] = {
    {.text = ".", .takes_value = false, .opcode = CHECKPOINT_DOT},
    {.text = "dot", .takes_value = false, .opcode = CHECKPOINT_DOT},
    {.text = "bell", .takes_value = false, .opcode = CHECKPOINT_BELL},
    {.text = "echo", .takes_value = false, .opcode = CHECKPOINT_ECHO},
    {.text = "echo=", .takes_value = true, .opcode = CHECKPOINT_ECHO},
    {.text = "exec=", .takes_value = true, .opcode = CHECKPOINT_EXEC},
    {.text = "ttyout=", .takes_value = true, .opcode = CHECKPOINT_TTYOUT},
    {.text = "sleep=", .takes_value = true, .opcode = CHECKPOINT_SLEEP},
};

// Decimal digits only, saturating; false when anything follows them.
bool parse_seconds(const char *text, unsigned *result) {
  unsigned long long value = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    value = value * 10 + unsigned(*text - '0');
    if (value > UINT_MAX) value = UINT_MAX;
  }
  *result = unsigned(value);
  return *text == '\0';
}

// The terminal, opened on first use within one run of the actions. A run
// that cannot open it tries no more and skips what needs it.
struct terminal {
  int fd = -1;
  bool tried = false;

  bool ready() {
    if (!tried) {
      tried = true;
      fd = open("/dev/tty", O_WRONLY | O_CLOEXEC);
    }
    return fd >= 0;
  }

  // Progress output only: a failed write is not worth a message.
  void put(const char *data, size_t size) {
    if (!ready()) return;
    while (size > 0) {
      ssize_t n = write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data += n;
      size -= size_t(n);
    }
  }

  ~terminal() {
    if (fd >= 0) close(fd);
  }
};

// Sleeps the full time even when a signal (--totals=SIGNAL) cuts it short.
void sleep_seconds(unsigned seconds) {
  while (seconds > 0) seconds = sleep(seconds);
}

}  // namespace

void checkpoints::set_hook(const checkpoint_hook *hook) {
  hook_ = hook;
  dot_held_ = hook && options_.stdlis && same_file(fileno(options_.stdlis), STDERR_FILENO);
  // The terminal is standard error when that is the one this session has.
  pid_t session = hook ? tcgetsid(STDERR_FILENO) : -1;
  tty_held_ = session >= 0 && session == getsid(0);
}

bool checkpoints::settles() const {
  for (const checkpoint_action &action : checkpoint_actions)
    if (action.opcode == CHECKPOINT_EXEC || (action.opcode == CHECKPOINT_SLEEP && action.seconds))
      return true;
  return false;
}

void checkpoints::run_actions(bool do_write, const char *archive_name) {
  bool settled = hook_ && settles();
  if (settled) hook_->settle(hook_->context);
  // Output to the file of the messages, held in its place among them while
  // the workers make what came before; asked for only when there is some.
  held_messages *held = nullptr;
  auto hold = [&](bool shares_file) {
    if (shares_file && !held && hook_ && !settled) held = hook_->hold(hook_->context);
    return shares_file && held;
  };
  terminal tty;
  auto to_tty = [&](const char *data, size_t size) {
    if (hold(tty_held_))
      held->text.append(data, size);
    else
      tty.put(data, size);
  };
  for (const checkpoint_action &action : checkpoint_actions) {
    switch (action.opcode) {
      case CHECKPOINT_DOT:
        if (hold(dot_held_)) {
          held->text += '.';
        } else {
          fputc('.', options_.stdlis);
          fflush(options_.stdlis);
        }
        break;
      case CHECKPOINT_BELL:
        to_tty("\a", 1);
        break;
      case CHECKPOINT_ECHO: {
        const char *text = action.text ? action.text->c_str()
                           : do_write  ? "Write checkpoint %u"
                                       : "Read checkpoint %u";
        std::string message = expand_checkpoint_string(text, do_write, checkpoint);
        bool holding = hold(true);
        if (holding) hold_messages(held);
        report(0, 0, "%s", message.c_str());
        if (holding) hold_messages(nullptr);
        break;
      }
      case CHECKPOINT_TTYOUT: {
        std::string message = expand_checkpoint_string(action.text->c_str(), do_write, checkpoint);
        to_tty(message.data(), message.size());
        break;
      }
      case CHECKPOINT_SLEEP:
        sleep_seconds(action.seconds);
        break;
      case CHECKPOINT_EXEC:
        children_.sys_exec_checkpoint_script(action.text->c_str(), archive_name,
                                             int(checkpoint));
        break;
    }
  }
}

std::string copy_string_unquote(const char *text) {
  std::string s(text);
  size_t len = s.size();
  if (len >= 2 && (s[0] == '"' || s[0] == '\'') && s[len - 1] == s[0]) s = s.substr(1, len - 2);
  // An unknown escape stays as written; that is no reason to refuse the action.
  unquote_string(s.data());
  s.resize(strlen(s.c_str()));
  return s;
}

void checkpoints::checkpoint_compile_action(const char *text) {
  for (const action_word &word : action_words) {
    size_t n = strlen(word.text);
    if (word.takes_value ? strncmp(text, word.text, n) != 0 : strcmp(text, word.text) != 0)
      continue;
    checkpoint_action action{.opcode = word.opcode, .text = std::nullopt, .seconds = 0};
    const char *value = text + n;
    switch (word.opcode) {
      case CHECKPOINT_DOT:
      case CHECKPOINT_BELL:
        break;
      case CHECKPOINT_ECHO:
      case CHECKPOINT_TTYOUT:
      case CHECKPOINT_EXEC:
        if (word.takes_value) action.text = copy_string_unquote(value);
        break;
      case CHECKPOINT_SLEEP:
        if (!parse_seconds(value, &action.seconds))
          FATAL_ERROR((0, 0, "%s: not a valid timeout", text));
        break;
    }
    checkpoint_actions.push_back(std::move(action));
    return;
  }
  FATAL_ERROR((0, 0, "%s: unknown checkpoint action", text));
}

std::vector<std::string> checkpoint_action_keywords() {
  std::vector<std::string> list;
  for (const action_word &word : action_words) list.push_back(word.text);
  return list;
}

void checkpoints::checkpoint_finish_compile() {
  interval_ = options_.checkpoint_option;
  if (options_.checkpoint_option) {
    if (checkpoint_actions.empty()) checkpoint_compile_action("echo");
  } else if (!checkpoint_actions.empty()) {
    interval_ = 10;
  }
}

void checkpoints::checkpoint_init() {
  for (const char *text : options_.checkpoint_action_list) checkpoint_compile_action(text);
  checkpoint_finish_compile();
}

std::string expand_checkpoint_string(const char *text, bool do_write, unsigned number) {
  std::string out;
  for (const char *p = text; *p; p++) {
    if (*p != '%' || p[1] == '\0') {
      out += *p;
      continue;
    }
    switch (*++p) {
      case 's':
        out += do_write ? "write" : "read";
        break;
      case 'u':
        out += std::to_string(number);
        break;
      default:
        out += '%';
        out += *p;
        break;
    }
  }
  return out;
}
