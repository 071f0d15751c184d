// The command line: word splitting of TAR_OPTIONS, old-style clusters, and
// decode_options run in a child process, whose messages and exit status are
// compared exactly.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "src/diag/diag.h"
#include "support/wordsplit.h"
#include "src/members/names.h"
#include "src/driver/selection.h"
#include "src/options/options.h"
#include "support/quote.h"
#include "tests/unit/fresh_child.h"

namespace {

// decode_options over "tar ARGS" with TAR_OPTIONS set when ENV_OPTIONS is not
// null, then AFTER on the options.
outcome decode(std::vector<std::string> args, const char *env_options = nullptr,
               const std::function<void(const tar_options &)> &after =
                   [](const tar_options &) {}) {
  // Everything from here on runs inside the child, so the environment changes do not reach later
  // tests, and a decode_options that exits ends the child rather than the test program. The lambda
  // captures by reference, which works because run_fresh hands back the outcome before decode
  // returns.
  return run_fresh([&] {
    // TAR_OPTIONS is removed when the row gives none. A value inherited from the shell running the
    // tests would otherwise add words in front of the row's arguments.
    if (env_options)
      setenv("TAR_OPTIONS", env_options, 1);
    else
      unsetenv("TAR_OPTIONS");
    // TAPE supplies the default archive name, so an inherited value would change each expected
    // "f=-," in the Settings rows. The Environment test covers the variable itself.
    unsetenv("TAPE");
    // A fixed zone gives date texts one meaning on each machine: the row with mtime={2010-01-01
    // 00:00:00} expects 1262304000, which is that midnight in UTC. The tzset call makes the C
    // library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    std::vector<char *> argv{const_cast<char *>("tar")};
    // argv holds pointers into the strings of args, so args must not be resized or reassigned
    // while decoding or the later steps run.
    for (std::string &a : args) argv.push_back(a.data());
    // The vector ends in a null pointer like the argv of main, and the count passed on leaves it
    // out: "-t" alone gives a vector of three and an argc of 2.
    argv.push_back(nullptr);
    tar_options options;
    // A usage or fatal error ends the process in here with its exit status, and nothing below
    // runs. Rows that expect status 0 therefore also show that the name list and the exclusions
    // were built without an error.
    decode_options((int)argv.size() - 1, argv.data(), options);
    // The driver builds these next; their usage errors belong to decoding.
    name_list names(options);
    exclude exclusions = exclusions_from(options);
    fill_name_list(options, names);
    // Reached only when decoding and the steps after it returned. What the callback prints becomes
    // the out member of the outcome, so an early exit leaves the summary text missing.
    after(options);
  });
}

// Second line of a usage error. Messages of the argument parser carry it too, but those rows
// append it by hand because their status is 64 and their first line has its own wording.
constexpr const char *HINT = "Try `tar --help' or `tar --usage' for more information.\n";
// Second line of a fatal error. It shares exit status 2 with usage errors, so this text is what
// tells the two kinds apart in the rows.
constexpr const char *FATAL = "tar: Error is not recoverable: exiting now\n";

// Builds the complete expected stderr: "Conflicting compression options" becomes "tar: Conflicting
// compression options", a newline and the hint. The comparison is exact, so an additional warning
// in the output would fail the row.
std::string usage_error(const std::string &message) { return "tar: " + message + "\n" + HINT; }
std::string fatal_error(const std::string &message) { return "tar: " + message + "\n" + FATAL; }

// A backslash makes the next character literal, including a blank or another backslash, and one at
// the very end stands for itself. Quotes have no special meaning and do not hold blanks together.
TEST(SplitOptionWords, BackslashAndBlanks) {
  struct row {
    const char *text;
    std::vector<std::string> words;
  };
  // The texts are C++ literals, so "a\\\\b" is the four characters a\\b and yields the one word
  // a\b. Empty and all-blank texts yield no words at all rather than one empty word, and runs of
  // blanks count as one separator.
  const row rows[] = {
      {"", {}},
      {"   \t\n ", {}},
      {"-v", {"-v"}},
      {"  -v   --exclude=x  ", {"-v", "--exclude=x"}},
      {"-v --exclude=a\\ b", {"-v", "--exclude=a b"}},
      {"a\\\\b", {"a\\b"}},
      {"trailing\\", {"trailing\\"}},
      {"\\", {"\\"}},
      {"'quoted words'", {"'quoted", "words'"}},
      {"\"x y\"", {"\"x", "y\""}},
      {"a\\\tb c", {"a\tb", "c"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(split_option_words(r.text), r.words);
  }
}

// Runs explode_old_options on "tar" plus the given words and returns what follows the program
// name. The success flag goes out through ok, so a caller can look at both results.
std::vector<std::string> exploded(std::vector<std::string> args, bool *ok) {
  std::vector<char *> argv{const_cast<char *>("tar")};
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = (int)argv.size() - 1;
  // The call receives the address of v as well as of argc, because it may point v at a different
  // array. The result must be read through v and the updated argc, not through argv.
  char **v = argv.data();
  // Passed in to hold strings made during the rewriting, such as "-fa.tar", which exists nowhere
  // in the input. The return statement copies the words into std::string before this object is
  // destroyed.
  kept_strings kept;
  *ok = explode_old_options(kept, &argc, &v);
  return std::vector<std::string>(v + 1, v + argc);
}

TEST(ExplodeOldOptions, Clusters) {
  struct row {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // Letters that need an argument take the following words in the order of the letters. In "fb
  // a.tar 20" the f takes a.tar and the b takes 20, giving "-fa.tar" and "-b20". Words left over
  // keep their order after the options.
  const row rows[] = {
      {{"cvf", "a.tar", "x"}, {"-c", "-v", "-fa.tar", "x"}},
      {{"fb", "a.tar", "20"}, {"-fa.tar", "-b20"}},
      {{"tf", "-"}, {"-t", "-f-"}},
      {{"xC", "dir", "m1", "m2"}, {"-x", "-Cdir", "m1", "m2"}},
      // Letters without an option are passed on for the parser to reject.
      {{"t8"}, {"-t", "-8"}},
      // An empty argument stays a word, so it is not lost to the next one.
      {{"cf", "", "x"}, {"-c", "-f", "", "x"}},
      // Dashed first arguments are not clusters.
      {{"-cvf", "a.tar"}, {"-cvf", "a.tar"}},
      {{}, {}},
  };
  for (const row &r : rows) {
    std::string trace;
    for (const std::string &a : r.in) trace += a + " ";
    SCOPED_TRACE(trace);
    // Left without a value on purpose of the helper, which writes it during the call. The two
    // checks must stay in this order.
    bool ok;
    EXPECT_EQ(exploded(r.in, &ok), r.out);
    EXPECT_TRUE(ok);
  }
}

// Runs in a child so that the message on stderr can be captured, with the flag sent back as a
// digit on stdout. The message has no hint line here. The "cf" row of ErrorsAndChecks expects one,
// so the hint is added by decode_options, not by the function tested here.
TEST(ExplodeOldOptions, MissingArgument) {
  outcome r = run_fresh([] {
    bool ok;
    exploded({"cf"}, &ok);
    printf("%d", ok);
  });
  EXPECT_EQ(r.out, "0");
  EXPECT_EQ(r.err, "tar: Old option `f' requires an argument.\n");
}

TEST(PrependDefaultOptions, GoesBeforeTheArguments) {
  std::vector<std::string> args{"tar", "-t", "x"};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Counts the three words without the closing null pointer. Two words are inserted, so the checks
  // below expect five words and a null at v[5].
  int argc = 3;
  char **v = argv.data();
  kept_strings kept;
  // The text follows the splitting rules tested above: the double blank adds no empty word, and
  // the escaped blank stays inside "--exclude=a b". The new words go after the program name, which
  // leaves the real arguments last so that they can override the defaults.
  prepend_default_options(kept, "-v  --exclude=a\\ b", &argc, &v);
  EXPECT_EQ(std::vector<std::string>(v, v + argc),
            (std::vector<std::string>{"tar", "-v", "--exclude=a b", "-t", "x"}));
  // The rewritten array must keep its null terminator, because code that walks argv may stop at
  // the null instead of counting.
  EXPECT_EQ(v[argc], nullptr);
}

// Every check of the decoding, its exact message and status.
TEST(DecodeOptions, ErrorsAndChecks) {
  struct row {
    std::vector<std::string> args;
    // Usage and fatal errors end with 2, errors of the argument parser with 64, and rows that only
    // warn with 0.
    int status;
    // The whole of stderr, not a part of it. An empty text together with status 64 means that the
    // message is not compared.
    std::string err;
    const char *tar_options = nullptr;
  };
  // One byte over the limit of 99 for a label in a single-volume archive. The 82 bytes below are
  // likewise one over the limit of 81 that applies with -M.
  const std::string label100(100, 'x');
  const std::string label82(82, 'x');
  // Several values sit right at a limit. A blocking factor of 8388608 times 512 is 4294967296, or
  // 2 to the 32nd, and is refused, while Settings accepts 8388607. The record size 4294967808 is
  // that number plus 512, so it is a multiple of 512 and fails for its range, unlike 1000. "-L 1"
  // means 1024 bytes, less than the default record of 10240.
  const row rows[] = {
      {{"-c", "-x"}, 2, usage_error("You may not specify more than one `-Acdtrux' or `--test-label' option")},
      {{"-t", "-z", "-j"}, 2, usage_error("Conflicting compression options")},
      {{"-t", "--format=tar"}, 2, usage_error("tar: Invalid archive format")},
      {{"-t", "-b", "0"}, 2, usage_error("0: Invalid blocking factor")},
      {{"-t", "-b", "8388608"}, 2, usage_error("8388608: Invalid blocking factor")},
      {{"-t", "-b", "+20"}, 2, usage_error("+20: Invalid blocking factor")},
      {{"-t", "-b", "20k"}, 2, usage_error("20k: Invalid blocking factor")},
      {{"-t", "--record-size=1000"}, 2, usage_error("Record size must be a multiple of 512.")},
      {{"-t", "--record-size=0"}, 2, usage_error("0: Invalid record size")},
      {{"-t", "--record-size=4294967808"}, 2, usage_error("4294967808: Invalid record size")},
      {{"-t", "-L", "1x"}, 2, usage_error("1x: Invalid tape length")},
      {{"-t", "-L", "1"}, 2, usage_error("Volume length cannot be less than record size")},
      {{"-t", "--strip-components=-1"}, 2, usage_error("-1: Invalid number of elements")},
      {{"-t", "--sparse-version=1.x"}, 2, usage_error("Invalid sparse version value")},
      {{"-t", "--level=1a"}, 2, usage_error("Invalid incremental level value")},
      {{"-t", "-N", "2010-01-01", "--newer-mtime=2011-01-01"}, 2,
       usage_error("More than one threshold date")},
      {{"-t", "-N", "./no-such-file"}, 2,
       "tar: ./no-such-file: Cannot stat: " + std::string(strerror(ENOENT)) + "\n" +
           usage_error("Date sample file not found")},
      {{"-t", "--to-command=a", "--to-command=b"}, 2,
       usage_error("Only one --to-command option allowed")},
      {{"-c", "-f", "a.tar"}, 2, usage_error("Cowardly refusing to create an empty archive")},
      {{"-r", "-f", "-", "x"}, 2, usage_error("Options `-Aru' are incompatible with `-f -'")},
      {{"-A", "x"}, 2, usage_error("Options `-Aru' are incompatible with `-f -'")},
      {{"-c", "--format=ustar", "--sparse", "x"}, 2,
       usage_error("KEB features wanted on incompatible archive format")},
      {{"-c", "--format=v7", "-V", "label", "x"}, 2,
       usage_error("KEB features wanted on incompatible archive format")},
      {{"-c", "--format=keb", "-V", label100, "x"}, 2,
       usage_error(label100 + ": Volume label is too long (limit is 99 bytes)")},
      {{"-c", "-M", "-f", "a", "--format=keb", "-V", label82, "x"}, 2,
       usage_error(label82 + ": Volume label is too long (limit is 81 bytes)")},
      {{"-t", "--occurrence"}, 2, usage_error("--occurrence is meaningless without a file list")},
      {{"-c", "--occurrence", "x"}, 2,
       usage_error("--occurrence cannot be used in the requested operation mode")},
      {{"-t", "-f", "a", "-f", "b"}, 2, usage_error("Multiple archive files require `-M' option")},
      {{"-c", "-g", "snap", "-N", "2010-01-01", "x"}, 2,
       usage_error("Cannot combine --listed-incremental with --newer")},
      {{"-c", "-W", "-M", "-f", "a", "x"}, 2, usage_error("Cannot verify multi-volume archives")},
      {{"-c", "-W", "-z", "-f", "a", "x"}, 2, usage_error("Cannot verify compressed archives")},
      {{"-c", "-z", "-M", "-f", "a", "x"}, 2,
       usage_error("Cannot use multi-volume compressed archives")},
      {{"-r", "-z", "-f", "a", "x"}, 2, usage_error("Cannot update compressed archives")},
      {{"--delete", "-z", "-f", "a", "x"}, 2, usage_error("Cannot update compressed archives")},
      {{"-A", "-z", "-f", "a", "x"}, 2, usage_error("Cannot concatenate compressed archives")},
      {{"-c", "--format=keb", "--pax-option=a=b", "-f", "a", "x"}, 2,
       usage_error("--pax-option can be used only on POSIX archives")},
      {{"-x", "-s", "-g", "snap"}, 2,
       usage_error("--preserve-order is not compatible with --listed-incremental")},
      {{"-t", "-f", "-", "-T", "-"}, 2,
       usage_error("Options `-T' and `-f' both want standard input")},
      {{"cf"}, 2, usage_error("Old option `f' requires an argument.")},
      // TAR_OPTIONS takes no part in the cluster rewriting, and comes first.
      {{"-x"}, 2, usage_error("You may not specify more than one `-Acdtrux' or `--test-label' option"),
       "-c"},

      // Errors of the parser itself.
      {{"-t", "-0"}, 64, "tar: Options `-[0-7][lmh]' not supported by *this* tar\n" + std::string(HINT)},
      {{"-t", "-8"}, 64, "tar: invalid option -- '8'\n" + std::string(HINT)},
      {{"-t", "--no-such-option"}, 64, "tar: unrecognized option '--no-such-option'\n" + std::string(HINT)},
      {{"-t", "-f"}, 64, "tar: option requires an argument -- 'f'\n" + std::string(HINT)},
      {{"-t", "--no"}, 64, "", nullptr},  // ambiguous abbreviation; the text is the parser's

      // Fatal errors.
      {{"-t", "--owner=4294967296"}, 2, fatal_error("4294967296: Invalid owner")},
      {{"-t", "--owner=no-such-user-here"}, 2, fatal_error("no-such-user-here: Invalid owner")},
      {{"-t", "--group=-1"}, 2, fatal_error("-1: Invalid group")},
      {{"-t", "--occurrence=x", "a"}, 2, fatal_error("x: Invalid number")},
      {{"-t", "--mode=u+q"}, 2, fatal_error("Invalid mode given on option")},
      {{"-t", "--checkpoint=12x"}, 2, fatal_error("--checkpoint value is not an integer")},
      {{"-t", "--atime-preserve=system"}, 2,
       fatal_error("--atime-preserve='system' is not supported on this platform")},
      {{"-t", "--totals=SIGKILL"}, 2, fatal_error("Unknown signal name: SIGKILL")},
      {{"-t", "--quoting-style=fancy"}, 2,
       fatal_error("Unknown quoting style `fancy'. Try `tar --quoting-style=help' to get a list.")},
      {{"-t", "-X", "/no/such/file"}, 2,
       fatal_error("/no/such/file: " + std::string(strerror(ENOENT)))},

      // Keyword arguments: no hint line, status 2.
      {{"-t", "--atime-preserve=x"}, 2,
       "tar: invalid argument `x' for `--atime-preserve'\nValid arguments are:\n  - `replace'\n"
       "  - `system'\n"},
      {{"-t", "--backup=n"}, 2,
       "tar: ambiguous argument `n' for `--backup'\nValid arguments are:\n  - `none', `off'\n"
       "  - `simple', `never'\n  - `existing', `nil'\n  - `numbered', `t'\n"},

      // Warnings only.
      {{"-t", "--level=1"}, 0, "tar: --level is meaningless without --listed-incremental\n"},
      {{"-t", "--preserve"}, 0,
       "tar: The --preserve option is deprecated, use --preserve-permissions --preserve-order "
       "instead\n"},
      {{"-x", "-z", "-z", "--gzip", "-x"}, 0, ""},
  };
  for (const row &r : rows) {
    std::string trace;
    for (const std::string &a : r.args) trace += a + " ";
    SCOPED_TRACE(trace);
    outcome o = decode(r.args, r.tar_options);
    EXPECT_EQ(o.status, r.status);
    // Skips the text for the ambiguous "--no" alone. A row with status 0 and an empty err is still
    // compared, which proves that repeating the same compression or the same operation prints
    // nothing.
    if (!r.err.empty() || r.status != 64) {
      EXPECT_EQ(o.err, r.err);
    }
  }
}

// The settings that options and their combinations produce.
TEST(DecodeOptions, Settings) {
  struct row {
    std::vector<std::string> args;
    std::string want;
    const char *tar_options = nullptr;
  };
  // Prints the options as one line for comparison with want. The later fields appear only when
  // they differ from their unset value, so a row without " z=" or " backup=" also checks that
  // those options stayed off.
  auto summary = [](const tar_options &o) {
    // Operations and verbosity are printed as plain numbers: 3 for -c, 6 for -x and 7 for -t.
    // Renumbering the operation constants breaks the rows even when the decoding is right.
    printf("cmd=%d v=%d fmt=%s b=%d rs=%zu f=", o.subcommand_option, o.verbose_option,
           archive_format_string(o.archive_format_option), o.blocking_factor, o.record_size);
    for (const std::string &a : o.archive_name_array) printf("%s,", a.c_str());
    // Three states: -1 when nothing was said, 1 after -n and 0 after --no-seek.
    printf(" seek=%d", o.seek_option);
    if (o.use_compress_program_option) printf(" z=%s", o.use_compress_program_option);
    if (o.occurrence_option) printf(" occ=%ju", (uintmax_t)o.occurrence_option);
    // Printed in bytes. The row with "-L 100" expects 102400, which is 100 times 1024.
    if (o.tape_length_option) printf(" L=%ju", (uintmax_t)o.tape_length_option);
    // The -o letter depends on the operation: with -x it gives owner=-1 here, with -c it selects
    // the v7 format and prints no owner.
    if (o.same_owner_option) printf(" owner=%d", o.same_owner_option);
    // The value (uid_t)-1 stands for no owner given. A test for nonzero would hide --owner=0,
    // which is a valid choice and must print uid=0.
    if (o.owner_option != (uid_t)-1) printf(" uid=%u", (unsigned)o.owner_option);
    if (o.checkpoint_option) printf(" ckpt=%ju", (uintmax_t)o.checkpoint_option);
    for (const char *a : o.checkpoint_action_list) printf(" act=%s", a);
    // The type is a number followed directly by the suffix, so "2~" is type 2 with suffix "~".
    // Both --backup=off and the combination with -O leave the option unset and print nothing.
    if (o.backup_option) printf(" backup=%d%s", o.backup_type, o.simple_backup_suffix);
    if (o.old_files_option) printf(" old=%d", o.old_files_option);
    for (const std::string &p : o.pax_option_list) printf(" pax=%s", p.c_str());
  };
  // Blocking factor and record size are kept in step: "-b 40" gives 40 * 512 = 20480, and
  // --record-size=1024 gives a factor of 2. Checkpoint numbers follow C prefixes, so 0x10 is 16
  // and 010 is 8, while ".5" is a dot action plus the number 5. In the last row "-v" from
  // TAR_OPTIONS adds to the one that -t implies, giving v=2, but its "-b 10" loses to the later
  // "-b 40".
  const row rows[] = {
      {{"-t"}, "cmd=7 v=1 fmt=keb b=20 rs=10240 f=-, seek=-1"},
      {{"-tv"}, "cmd=7 v=2 fmt=keb b=20 rs=10240 f=-, seek=-1"},
      {{"-v", "-t"}, "cmd=7 v=2 fmt=keb b=20 rs=10240 f=-, seek=-1"},
      {{"tvf", "a.tar"}, "cmd=7 v=2 fmt=keb b=20 rs=10240 f=a.tar, seek=-1"},
      {{"fb", "a.tar", "40", "-t"}, "cmd=7 v=1 fmt=keb b=40 rs=20480 f=a.tar, seek=-1"},
      {{"-t", "-b", "8388607"}, "cmd=7 v=1 fmt=keb b=8388607 rs=4294966784 f=-, seek=-1"},
      {{"-t", "--record-size=1024"}, "cmd=7 v=1 fmt=keb b=2 rs=1024 f=-, seek=-1"},
      {{"-x", "--utc"}, "cmd=6 v=2 fmt=keb b=20 rs=10240 f=-, seek=-1"},
      {{"-x", "-n"}, "cmd=6 v=0 fmt=keb b=20 rs=10240 f=-, seek=1"},
      {{"-x", "--no-seek"}, "cmd=6 v=0 fmt=keb b=20 rs=10240 f=-, seek=0"},
      {{"-x", "-x", "--get"}, "cmd=6 v=0 fmt=keb b=20 rs=10240 f=-, seek=-1"},
      {{"-c", "-T", "/dev/null", "-f", "a"}, "cmd=3 v=0 fmt=keb b=20 rs=10240 f=a, seek=-1"},
      {{"-c", "-o", "-f", "a", "x"}, "cmd=3 v=0 fmt=v7 b=20 rs=10240 f=a, seek=-1"},
      {{"-x", "-o"}, "cmd=6 v=0 fmt=keb b=20 rs=10240 f=-, seek=-1 owner=-1"},
      {{"-c", "--old-archive", "-f", "a", "x"}, "cmd=3 v=0 fmt=v7 b=20 rs=10240 f=a, seek=-1"},
      {{"-c", "--portab", "-f", "a", "x"}, "cmd=3 v=0 fmt=v7 b=20 rs=10240 f=a, seek=-1"},
      {{"-c", "--format=oldkeb", "-f", "a", "x"}, "cmd=3 v=0 fmt=oldkeb b=20 rs=10240 f=a, seek=-1"},
      {{"-c", "--format=pax", "-f", "a", "x"}, "cmd=3 v=0 fmt=posix b=20 rs=10240 f=a, seek=-1"},
      {{"-c", "--pax-option=a=b", "-f", "a", "x"},
       "cmd=3 v=0 fmt=posix b=20 rs=10240 f=a, seek=-1 pax=a=b"},
      {{"-t", "--format=keb", "--pax-option=mtime={2010-01-01 00:00:00},x=  plain, z,y={junk!}"},
       "cmd=7 v=1 fmt=keb b=20 rs=10240 f=-, seek=-1 pax=mtime=1262304000,x=plain, z,y={junk!}"},
      {{"-t", "--pax-option=k:=v"}, "cmd=7 v=1 fmt=posix b=20 rs=10240 f=-, seek=-1 pax=k:=v"},
      {{"-t", "-z", "--gzip", "--gunzip"}, "cmd=7 v=1 fmt=keb b=20 rs=10240 f=-, seek=-1 z=gzip"},
      {{"-t", "--lzop"}, "cmd=7 v=1 fmt=keb b=20 rs=10240 f=-, seek=-1 z=lzop"},
      {{"-t", "-I", "zstd"}, "cmd=7 v=1 fmt=keb b=20 rs=10240 f=-, seek=-1 z=zstd"},
      {{"-t", "--occurrence", "a"}, "cmd=7 v=1 fmt=keb b=20 rs=10240 f=-, seek=-1 occ=1"},
      {{"-t", "--occurrence=3", "a"}, "cmd=7 v=1 fmt=keb b=20 rs=10240 f=-, seek=-1 occ=3"},
      {{"-t", "-M", "-L", "100", "-f", "a", "-f", "b"},
       "cmd=7 v=1 fmt=keb b=20 rs=10240 f=a,b, seek=-1 L=102400"},
      {{"-t", "--owner=0"}, "cmd=7 v=1 fmt=keb b=20 rs=10240 f=-, seek=-1 uid=0"},
      {{"-t", "--owner=root"}, "cmd=7 v=1 fmt=keb b=20 rs=10240 f=-, seek=-1 uid=0"},
      {{"-t", "--owner=2147483647"}, "cmd=7 v=1 fmt=keb b=20 rs=10240 f=-, seek=-1 uid=2147483647"},
      {{"-t", "--checkpoint"}, "cmd=7 v=1 fmt=keb b=20 rs=10240 f=-, seek=-1 ckpt=10"},
      {{"-t", "--checkpoint=0x10"}, "cmd=7 v=1 fmt=keb b=20 rs=10240 f=-, seek=-1 ckpt=16"},
      {{"-t", "--checkpoint=010"}, "cmd=7 v=1 fmt=keb b=20 rs=10240 f=-, seek=-1 ckpt=8"},
      {{"-t", "--checkpoint=.5"}, "cmd=7 v=1 fmt=keb b=20 rs=10240 f=-, seek=-1 ckpt=5 act=."},
      {{"-x", "--backup"}, "cmd=6 v=0 fmt=keb b=20 rs=10240 f=-, seek=-1 backup=2~"},
      {{"-x", "--backup=t", "--suffix=.bak"},
       "cmd=6 v=0 fmt=keb b=20 rs=10240 f=-, seek=-1 backup=3.bak"},
      {{"-x", "--backup=never"}, "cmd=6 v=0 fmt=keb b=20 rs=10240 f=-, seek=-1 backup=1~"},
      {{"-x", "--backup=off"}, "cmd=6 v=0 fmt=keb b=20 rs=10240 f=-, seek=-1"},
      {{"-x", "-O", "--backup=t"}, "cmd=6 v=0 fmt=keb b=20 rs=10240 f=-, seek=-1"},
      {{"-x", "--recursive-unlink", "-k"}, "cmd=6 v=0 fmt=keb b=20 rs=10240 f=-, seek=-1 old=3"},
      // Unique abbreviations of long options.
      {{"--list", "--verb", "--block-n"}, "cmd=7 v=2 fmt=keb b=20 rs=10240 f=-, seek=-1"},
      // TAR_OPTIONS comes first, so the command line overrides it.
      {{"-t", "-b", "40"}, "cmd=7 v=2 fmt=keb b=40 rs=20480 f=-, seek=-1", "-v -b 10"},
  };
  for (const row &r : rows) {
    std::string trace;
    for (const std::string &a : r.args) trace += a + " ";
    SCOPED_TRACE(trace);
    outcome o = decode(r.args, r.tar_options, summary);
    // Streams the child's messages into the failure text, since an unexpected error leaves stdout
    // empty and would not explain itself.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, r.want);
  }
}

// Uses run_fresh directly because the decode helper clears TAPE and has no way to pass other
// variables. The type 1 for "simple" is the same number that --backup=never gives in Settings.
TEST(DecodeOptions, Environment) {
  outcome o = run_fresh([] {
    setenv("TAPE", "/dev/tape0", 1);
    setenv("VERSION_CONTROL", "simple", 1);
    setenv("SIMPLE_BACKUP_SUFFIX", ".old", 1);
    char *argv[] = {const_cast<char *>("tar"), const_cast<char *>("-x"),
                    const_cast<char *>("--backup"), nullptr};
    tar_options o;
    decode_options(3, argv, o);
    // Indexing the first name relies on decode_options filling in a default archive when no -f is
    // given, here the one from TAPE.
    printf("%s %d %s", o.archive_name_array[0].c_str(), o.backup_type, o.simple_backup_suffix);
  });
  EXPECT_EQ(o.out, "/dev/tape0 1 .old");

  o = run_fresh([] {
    // The command line has --suffix but no --backup. That alone makes the variable count, so a bad
    // value in it is an error.
    setenv("VERSION_CONTROL", "bogus", 1);
    char *argv[] = {const_cast<char *>("tar"), const_cast<char *>("-x"),
                    const_cast<char *>("--suffix=x"), nullptr};
    tar_options o;
    decode_options(3, argv, o);
  });
  EXPECT_EQ(o.status, 2);
  // Compares the first line only, up to the newline, and leaves out whatever follows the message.
  EXPECT_EQ(o.err.substr(0, o.err.find('\n')), "tar: invalid argument `bogus' for `$VERSION_CONTROL'");
}

TEST(DecodeOptions, TextualDatesAreReportedUnderVerbose) {
  struct row {
    std::vector<std::string> args;
    std::string err;
  };
  // The report needs a verbosity of 2, so -t needs one more -v. An argument that starts with "./"
  // names a file whose time is used, so it has no text to report. An unreadable date is only
  // warned about, without any -v, and 1901-12-13 20:45:52 UTC is -2147483648 seconds, the lowest
  // 32-bit time.
  const row rows[] = {
      {{"-t", "-v", "-N", "2010-01-02"},
       "tar: Option --after-date: Treating date `2010-01-02' as 2010-01-02 00:00:00\n"},
      {{"-t", "-v", "--newer-mtime=2010-01-02 03:04"},
       "tar: Option --newer-mtime: Treating date `2010-01-02 03:04' as 2010-01-02 03:04:00\n"},
      // A text that already reads as the full date is not reported.
      {{"-t", "-v", "-N", "2010-01-02 00:00:00"}, ""},
      // -t counts as one -v.
      {{"-x", "-N", "2010-01-02"}, ""},
      {{"-t", "-N", "./"}, ""},
      {{"-t", "-N", "no date at all"},
       "tar: Substituting 1901-12-13 20:45:52 for unknown date format `no date at all'\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.args.back());
    outcome o = decode(r.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, r.err);
  }
}

}  // namespace
