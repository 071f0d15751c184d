// Checkpoints: progress actions run every Nth record the archive moves.
//
// The option parser only collects the --checkpoint-action texts; they are
// compiled once, after parsing, by checkpoint_init. The record buffer owns
// its checkpoints and calls checkpoint_run before each record it reads or
// writes.
#pragma once

#include <optional>
#include <cstdint>
#include <string>
#include <vector>

enum checkpoint_opcode {
  CHECKPOINT_DOT,     // "." on the listing stream
  CHECKPOINT_BELL,    // BEL on the terminal
  CHECKPOINT_ECHO,    // a diagnostic line
  CHECKPOINT_TTYOUT,  // text on the terminal, no newline added
  CHECKPOINT_SLEEP,   // pause
  CHECKPOINT_EXEC,    // a shell command
};

struct checkpoint_action {
  checkpoint_opcode opcode;
  std::optional<std::string> text;  // ECHO, TTYOUT, EXEC; no text: ECHO's default message
  unsigned seconds = 0;             // SLEEP
};

struct tar_options;
class child_processes;
struct held_messages;

// How the actions meet extraction's workers, which make the members behind
// the loop that reads the archive: what an action prints to the file the
// messages go to is held in its place among the members' messages, and
// the actions that look at the tree or pause first wait for the workers.
struct checkpoint_hook {
  // Lets everything in flight finish and come out.
  void (*settle)(void *context);
  // Where the held output of one run of the actions goes; null: nothing is
  // in flight, and it is printed at once.
  held_messages *(*hold)(void *context);
  void *context;
};

// The checkpoints of one record buffer: the compiled actions, the interval
// and the count of records moved.
class checkpoints {
 public:
  // CHILDREN runs the exec actions.
  constexpr checkpoints(const tar_options &options, child_processes &children)
      : options_(options), children_(children) {}

  // Compiles one --checkpoint-action text and appends it; an unknown action
  // or a bad sleep time is fatal.
  void checkpoint_compile_action(const char *text);
  // Gives an interval without actions the default message, and actions
  // without an interval the interval 10.
  void checkpoint_finish_compile();
  // Records between checkpoints once compiled; 0 for none.
  uint64_t checkpoint_interval() const { return interval_; }
  // Compiles checkpoint_action_list in order, then finishes. Called once,
  // after the options are decoded and before the archive is opened.
  void checkpoint_init();
  // Counts one record transfer and runs the actions on every Nth; a command
  // is told ARCHIVE_NAME, the archive in use.
  void checkpoint_run(bool do_write, const char *archive_name) {
    if (interval_ == 0) return;
    checkpoint++;
    if (checkpoint % interval_ == 0) run_actions(do_write, archive_name);
  }

  // From now on the actions go through HOOK (null: straight out). What
  // shares its file with standard error is found once, here.
  void set_hook(const checkpoint_hook *hook);
  // Whether a checkpoint comes within the next RECORDS transfers.
  bool due_within(uint64_t records) const {
    return interval_ && records >= interval_ - checkpoint % interval_;
  }
  // Whether the actions settle what is in flight before they run: they run
  // a command, which may look at the tree, or pause, before which what came
  // first is seen.
  bool settles() const;

  unsigned checkpoint = 0;  // records moved so far, reads and writes together
  std::vector<checkpoint_action> checkpoint_actions;  // in the order given

 private:
  void run_actions(bool do_write, const char *archive_name);

  const tar_options &options_;
  child_processes &children_;
  // Records between checkpoints: --checkpoint's, or 10 when only actions
  // were given; 0 for none.
  uint64_t interval_ = 0;
  const checkpoint_hook *hook_ = nullptr;
  bool dot_held_ = false;  // the listing stream is the file of standard error
  bool tty_held_ = false;  // the terminal is standard error
};

// The action words as written, with "=" ending those that take a value.
std::vector<std::string> checkpoint_action_keywords();

// TEXT with "%s" replaced by "write" or "read" and "%u" by NUMBER.
std::string expand_checkpoint_string(const char *text, bool do_write, unsigned number);
// TEXT without one pair of enclosing quotes, with backslash escapes undone.
std::string copy_string_unquote(const char *text);
