// Checkpoints: message expansion, unquoting, compiling the action texts with
// their fatal errors, and running the actions in a child process whose
// output, terminal and commands are observed.
#include "src/archive/checkpoint.h"
#include "tests/unit/child_process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "src/archive/compress.h"
#include "src/archive/remote_client.h"
#include "src/diag/diag.h"
#include "src/options/options.h"

namespace {

// Checkpoints with their own options, wired as a record buffer wires them;
// the dots go to standard output.
struct checkpoint_rig {
  checkpoint_rig() { options.stdlis = stdout; }
  tar_options options;
  volume_names names{options};
  remote_connections remote{options};
  child_processes children{options, names, remote};
  checkpoints cp{options, children};
};

class Checkpoint : public ::testing::Test {
 protected:
  void SetUp() override { reset_checkpoints(); }
  void reset_checkpoints() { rig.emplace(); }
  // Compiles TEXTS with interval INTERVAL, then runs one transfer per entry
  // of WRITES ('r' or 'w').
  void compile_and_run(uint64_t interval, std::vector<const char *> texts, const char *writes) {
    rig->options.checkpoint_option = interval;
    rig->options.checkpoint_action_list = std::move(texts);
    rig->cp.checkpoint_init();
    for (const char *p = writes; *p; p++)
      rig->cp.checkpoint_run(*p == 'w', rig->names.current_archive_name());
  }
  std::vector<checkpoint_action> &checkpoint_actions() { return rig->cp.checkpoint_actions; }

  std::optional<checkpoint_rig> rig;
};

// Runs BODY in a child with the listing stream on standard output; the
// child ends with the exit status BODY leaves.
outcome run_fresh(const std::function<void()> &body) {
  return run_child([&] {
    diagnostics.exit_status = 0;
    body();
    fflush(nullptr);
    _exit(diagnostics.exit_status);
  });
}

// TEXT as an extended regular expression that matches it literally.
std::string literal(const std::string &text) {
  std::string re = "^";
  for (char c : text) {
    if (strchr(".[]()*+?{}|^$\\", c)) re += '\\';
    re += c;
  }
  return re + "$";
}

std::string fatal_error(const std::string &message) {
  return "tar: " + message + "\ntar: Error is not recoverable: exiting now\n";
}

TEST(ExpandCheckpointString, Escapes) {
  struct {
    const char *text;
    bool do_write;
    unsigned number;
    const char *want;
  } cases[] = {
      {"Hit %s checkpoint #%u", true, 10, "Hit write checkpoint #10"},
      {"Hit %s checkpoint #%u", false, 20, "Hit read checkpoint #20"},
      {"%u%u", false, 7, "77"},
      {"%u", true, 4294967295u, "4294967295"},
      // Only %s and %u are escapes; the rest is copied with its '%'.
      {"%d %c %T %{x}T", true, 3, "%d %c %T %{x}T"},
      {"%%u", true, 3, "%%u"},
      {"100%", true, 3, "100%"},
      {"%", false, 3, "%"},
      {"", false, 3, ""},
      {"no escapes", true, 3, "no escapes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expand_checkpoint_string(c.text, c.do_write, c.number), c.want);
  }
}

TEST(CopyStringUnquote, EnclosingQuotesAndEscapes) {
  struct {
    const char *text;
    const char *want;
  } cases[] = {
      {"'two words'", "two words"},
      {"\"two words\"", "two words"},
      {"''", ""},
      {"'", "'"},  // one character is never a quoted text
      {"\"", "\""},
      {"'mixed\"", "'mixed\""},
      {"'inner' quotes'", "inner' quotes"},
      {"x'y'", "x'y'"},
      {"\\r%u", "\r%u"},
      {"'a\\tb\\\\c'", "a\tb\\c"},
      {"\\101\\q", "A\\q"},  // an unknown escape is kept as written
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(copy_string_unquote(c.text), c.want);
  }
}

TEST_F(Checkpoint, CompileEachActionForm) {
  struct {
    const char *text;
    checkpoint_opcode opcode;
    std::optional<std::string> value;
    unsigned seconds;
  } cases[] = {
      {".", CHECKPOINT_DOT, std::nullopt, 0},
      {"dot", CHECKPOINT_DOT, std::nullopt, 0},
      {"bell", CHECKPOINT_BELL, std::nullopt, 0},
      {"echo", CHECKPOINT_ECHO, std::nullopt, 0},
      {"echo=", CHECKPOINT_ECHO, "", 0},
      {"echo='Hit %s #%u'", CHECKPOINT_ECHO, "Hit %s #%u", 0},
      {"echo='", CHECKPOINT_ECHO, "'", 0},
      {"echo=echo", CHECKPOINT_ECHO, "echo", 0},
      {"exec=\"touch x\"", CHECKPOINT_EXEC, "touch x", 0},
      {"exec=", CHECKPOINT_EXEC, "", 0},
      {"ttyout=\\r%u", CHECKPOINT_TTYOUT, "\r%u", 0},
      {"sleep=5", CHECKPOINT_SLEEP, std::nullopt, 5},
      {"sleep=007", CHECKPOINT_SLEEP, std::nullopt, 7},
      {"sleep=", CHECKPOINT_SLEEP, std::nullopt, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    checkpoint_actions().clear();
    rig->cp.checkpoint_compile_action(c.text);
    ASSERT_EQ(checkpoint_actions().size(), 1u);
    EXPECT_EQ(checkpoint_actions()[0].opcode, c.opcode);
    EXPECT_EQ(checkpoint_actions()[0].text, c.value);
    EXPECT_EQ(checkpoint_actions()[0].seconds, c.seconds);
  }
}

TEST_F(Checkpoint, CompileErrorsAreFatal) {
  struct {
    const char *text;
    const char *message;
  } cases[] = {
      {"sleep=1x", "sleep=1x: not a valid timeout"},
      {"sleep=-1", "sleep=-1: not a valid timeout"},
      {"sleep= 1", "sleep= 1: not a valid timeout"},
      {"sleep=1.5", "sleep=1.5: not a valid timeout"},
      {"sleep", "sleep: unknown checkpoint action"},
      {"exec", "exec: unknown checkpoint action"},
      {"ttyout", "ttyout: unknown checkpoint action"},
      {"dots", "dots: unknown checkpoint action"},
      {"Echo", "Echo: unknown checkpoint action"},
      {"echo ", "echo : unknown checkpoint action"},
      {"", ": unknown checkpoint action"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EXIT(
        {
          program_invocation_name = const_cast<char *>("tar");
          rig->cp.checkpoint_compile_action(c.text);
        },
        ::testing::ExitedWithCode(2), literal(fatal_error(c.message)));
  }
}

TEST_F(Checkpoint, InitCompilesInOrderAndFinishesTheDefaults) {
  struct {
    const char *label;
    uint64_t interval;
    std::vector<const char *> texts;
    uint64_t want_interval;
    std::vector<checkpoint_opcode> want;
  } cases[] = {
      {"interval alone gets the default message", 10, {}, 10, {CHECKPOINT_ECHO}},
      {"actions alone get the interval 10", 0, {"bell", "."}, 10, {CHECKPOINT_BELL, CHECKPOINT_DOT}},
      {"both are kept as given", 1000, {".", "echo=x", "sleep=0"}, 1000,
       {CHECKPOINT_DOT, CHECKPOINT_ECHO, CHECKPOINT_SLEEP}},
      {"neither stays off", 0, {}, 0, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    reset_checkpoints();
    rig->options.checkpoint_option = c.interval;
    rig->options.checkpoint_action_list = c.texts;
    rig->cp.checkpoint_init();
    EXPECT_EQ(rig->cp.checkpoint_interval(), c.want_interval);
    std::vector<checkpoint_opcode> got;
    for (const checkpoint_action &a : checkpoint_actions()) got.push_back(a.opcode);
    EXPECT_EQ(got, c.want);
  }
  // The default message is the bare echo, whose text depends on the direction.
  reset_checkpoints();
  rig->options.checkpoint_option = 5;
  rig->cp.checkpoint_init();
  ASSERT_EQ(checkpoint_actions().size(), 1u);
  EXPECT_FALSE(checkpoint_actions()[0].text.has_value());
}

TEST_F(Checkpoint, RunEveryNthTransferInOrder) {
  struct {
    const char *label;
    uint64_t interval;
    std::vector<const char *> texts;
    const char *transfers;
    const char *out;
    const char *err;
  } cases[] = {
      {"default messages follow the direction of each transfer", 3, {}, "rrrrrrwww", "",
       "tar: Read checkpoint 3\ntar: Read checkpoint 6\ntar: Write checkpoint 9\n"},
      {"actions run in the order given", 2, {"echo=first %s %u", ".", "echo=last %d"}, "rww", ".",
       "tar: first write 2\ntar: last %d\n"},
      {"dots go to the listing stream", 1, {"dot"}, "rrw", "...", ""},
      {"an empty message is still a line", 1, {"echo="}, "r", "", "tar: \n"},
      {"off without interval and actions", 0, {}, "rrrrrrrrrrrrrrrrrrrrrrrrrrrr", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    outcome o = run_fresh([&] { compile_and_run(c.interval, c.texts, c.transfers); });
    EXPECT_EQ(o.status, 0);  // messages leave the exit status alone
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST_F(Checkpoint, CounterCountsEveryTransfer) {
  compile_and_run(4, {"sleep=0"}, "rrrwwwwrr");
  EXPECT_EQ(rig->cp.checkpoint, 9u);
  reset_checkpoints();
  compile_and_run(0, {}, "rrw");
  EXPECT_EQ(rig->cp.checkpoint, 0u);  // nothing is counted while checkpoints are off
}

TEST_F(Checkpoint, SleepPausesTheRun) {
  auto start = std::chrono::steady_clock::now();
  outcome o = run_fresh([&] { compile_and_run(1, {"sleep=1", "echo=woke"}, "r"); });
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.err, "tar: woke\n");
  EXPECT_GE(elapsed, std::chrono::milliseconds(950));
}

// The command runs unexpanded with the archive name and checkpoint number in
// its environment; its failure does not stop the actions after it.
TEST_F(Checkpoint, ExecRunsTheCommand) {
  char dir_template[] = "/tmp/checkpoint_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string log = std::string(dir_template) + "/log";
  std::string command =
      "exec=echo \"%u $TAR_CHECKPOINT $TAR_ARCHIVE\" >> " + log + "; exit 3";
  outcome o = run_fresh([&] {
    rig->options.archive_name_array = {"tape.tar"};
    compile_and_run(2, {command.c_str(), "echo=after %u"}, "rrrrr");
  });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "tar: after 2\ntar: after 4\n");
  std::ifstream in(log);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "%u 2 tape.tar\n%u 4 tape.tar\n");
  unlink(log.c_str());
  rmdir(dir_template);
}

// Without a controlling terminal the bell and ttyout do nothing, and what
// comes after them still runs.
TEST_F(Checkpoint, NoTerminalSkipsTerminalActions) {
  outcome o = run_fresh([&] {
    if (setsid() < 0) _exit(99);  // a new session has no controlling terminal
    compile_and_run(1, {"bell", "ttyout=x", "echo=%u"}, "rw");
  });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "tar: 1\ntar: 2\n");
}

// Reads from the pseudo-terminal master until WANT bytes came or a second
// passed without data.
std::string read_master(int master, size_t want) {
  std::string got;
  while (got.size() < want) {
    pollfd p{.fd = master, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 1000) <= 0) break;
    char buf[256];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

TEST_F(Checkpoint, TerminalActionsWriteToTheControllingTerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    GTEST_SKIP() << "no pseudo-terminals here: " << strerror(errno);
  std::string slave_name = ptsname(master);
  // Kept open here so that what the child wrote outlives the child.
  int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios raw;
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);

  outcome o = run_fresh([&] {
    // A session leader that opens a terminal makes it its controlling one.
    if (setsid() < 0) _exit(99);
    int fd = open(slave_name.c_str(), O_RDWR);
    if (fd < 0) _exit(98);
    close(fd);
    compile_and_run(2, {"ttyout=\\r%u", "bell", "ttyout=%s\\n"}, "rrww");
  });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  const std::string want = "\r2\aread\n\r4\awrite\n";
  EXPECT_EQ(read_master(master, want.size()), want);
  close(slave);
  close(master);
}

}  // namespace
