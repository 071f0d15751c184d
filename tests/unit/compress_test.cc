/*
 * Tests how a compression program is chosen and how child commands are run. The choice comes from
 * the first block of an archive or from the suffix of its name. The fixture then runs real shell
 * commands that leave files in a temporary directory, and the tests read those files back after
 * the command has been waited for, to see the environment and data it was given. Failures show up
 * in captured standard error and in the global exit status, which the fixture saves and restores.
 */
#include "src/archive/compress.h"
#include "src/archive/remote_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "src/diag/diag.h"
#include "src/codecs/format.h"
#include "src/options/options.h"

namespace {

// Zeros fill the block after the given bytes, and input longer than a block is cut, so a short
// signature is followed by NULs.
block bytes_block(const std::string &bytes) {
  block b;
  memset(&b, 0, sizeof b);
  memcpy(b.buffer, bytes.data(), std::min(bytes.size(), sizeof b.buffer));
  return b;
}

// A ustar header named NAME whose checksum verifies.
block tar_header(const char *name) {
  block b = bytes_block(name);
  // The copied lengths include the terminating NUL: seven digits and a NUL for the mode, eleven
  // and a NUL for the size.
  memcpy(b.header.mode, "0000644", 8);
  memcpy(b.header.size, "00000000000", 12);
  memcpy(b.header.magic, TMAGIC, 6);
  // This has to come after the other fields are filled in, because the sum covers them. Six octal
  // digits and a NUL take chksum[0] to chksum[6], and the space set next fills the last byte.
  snprintf(b.header.chksum, sizeof b.header.chksum, "%06o", simple_checksum(&b));
  b.header.chksum[7] = ' ';
  return b;
}

// Signatures with embedded NULs need an explicit length, or the string would stop at the first
// one. The lzop row has none and loses its trailing NUL, but the zero fill of the block supplies
// it again. The xz literal is split because "7" would otherwise be read as part of the hex escape.
TEST(DetectCompression, SignaturesAndHeaders) {
  struct {
    const char *label;
    std::string bytes;
    compress_type want;
  } cases[] = {
      {"compress", std::string("\x1f\x9d\x90", 3), COMPRESS_COMPRESS},
      {"gzip", std::string("\x1f\x8b\x08\x00", 4), COMPRESS_GZIP},
      {"bzip2", "BZh91AY", COMPRESS_BZIP2},
      {"lzip", "LZIP\x01", COMPRESS_LZIP},
      {"lzma with its own magic", std::string("\xff" "LZMA\0\x01", 7), COMPRESS_LZMA},
      {"lzma as the program writes it", std::string("\x5d\0\0\x80\0\xff", 6), COMPRESS_LZMA},
      {"lzop", "\x89LZO\0", COMPRESS_LZOP},
      {"xz", std::string("\xfd" "7zXZ\0\0", 7), COMPRESS_XZ},
      {"xz magic without its NUL", "\xfd" "7zXZ\x01", COMPRESS_NONE},
      {"lzma magic without its NUL", "\xff" "LZMA\x01", COMPRESS_NONE},
      {"lone first gzip byte", "\x1f", COMPRESS_NONE},
      {"zero block", "", COMPRESS_NONE},
      {"text", "hello world", COMPRESS_NONE},
      {"properties byte with a big dictionary", std::string("\x5d\0\x01", 3), COMPRESS_NONE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    block b = bytes_block(c.bytes);
    EXPECT_EQ(detect_compression(&b), c.want);
  }
}

TEST(DetectCompression, AVerifiedHeaderWinsOverASignature) {
  block plain = tar_header("member");
  EXPECT_EQ(detect_compression(&plain), COMPRESS_TAR);
  // A member whose name starts like a gzip stream is still a header.
  block gz_named = tar_header("\x1f\x8b-named");
  EXPECT_EQ(detect_compression(&gz_named), COMPRESS_TAR);
  // Flipping the low bit turns a leading '0' into '1', so the checksum no longer verifies and the
  // first two bytes of the name, 1f 8b, decide instead.
  gz_named.header.chksum[0] ^= 1;
  EXPECT_EQ(detect_compression(&gz_named), COMPRESS_GZIP);
}

TEST(CompressOption, NamesTheOptionOfEachKind) {
  struct {
    compress_type kind;
    const char *want;
  } cases[] = {
      {COMPRESS_COMPRESS, "-Z"}, {COMPRESS_GZIP, "-z"},   {COMPRESS_BZIP2, "-j"},
      {COMPRESS_LZIP, "--lzip"}, {COMPRESS_LZMA, "--lzma"}, {COMPRESS_LZOP, "--lzop"},
      {COMPRESS_XZ, "-J"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_STREQ(compress_option(c.kind), c.want);
  }
}

// The match is case-sensitive: "a.tar.Z" gives compress, but "a.z" gives the default. A name
// without a dot has no suffix, and in "dir.gz/archive" the text after the last dot is
// "gz/archive", which matches nothing.
TEST(FindCompressionProgram, SuffixAfterTheLastDot) {
  struct {
    const char *name;
    const char *want;  // null: the default is returned
  } cases[] = {
      {"a.tar.gz", "gzip"},    {"a.tgz", "gzip"},     {"a.taz", "gzip"},
      {"a.tar.Z", "compress"}, {"a.taZ", "compress"}, {"a.tar.bz2", "bzip2"},
      {"a.tbz", "bzip2"},      {"a.tbz2", "bzip2"},   {"a.tz2", "bzip2"},
      {"a.tar.lz", "lzip"},    {"a.tar.lzma", "lzma"}, {"a.tlz", "lzma"},
      {"a.tar.lzo", "lzop"},   {"a.tar.xz", "xz"},    {"/dir.x/a.gz", "gzip"},
      {"a.tar", nullptr},      {"a.GZ", nullptr},     {"a.z", nullptr},
      {"gz", nullptr},         {"a.", nullptr},       {"a.tar.gz.old", nullptr},
      {"dir.gz/archive", nullptr}, {"host:a.tgz", "gzip"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const char *got = find_compression_program(c.name, "default");
    EXPECT_STREQ(got, c.want ? c.want : "default");
  }
}

TEST(SetCompressionProgramBySuffix, OnlyAMatchReplacesTheProgram) {
  tar_options options;
  volume_names names{options};
  remote_connections remote{options};
  child_processes children{options, names, remote};
  options.use_compress_program_option = "gzip";
  // No suffix matches and the default is null, which must leave "gzip" in place rather than clear
  // it.
  children.set_compression_program_by_suffix("a.tar", nullptr);
  EXPECT_STREQ(children.compress_program(), "gzip");
  children.set_compression_program_by_suffix("a.tar.bz2", nullptr);
  EXPECT_STREQ(children.compress_program(), "bzip2");
  options.use_compress_program_option = nullptr;
  // Again no suffix matches, but this time the default is not null and becomes the program.
  children.set_compression_program_by_suffix("a.tar", "xz");
  EXPECT_STREQ(children.compress_program(), "xz");
  children.forget_compress_program();
  EXPECT_EQ(children.compress_program(), nullptr);
}

// A fresh directory for the files a child command leaves behind.
class ChildTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/compress_testXXXXXX";
    // mkdtemp replaces the X's in place, so tmpl must be a writable array and is copied to dir_
    // only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The exit status is shared by the whole process, so it is put back in TearDown to keep one
    // test's failures from reaching the next.
    saved_status_ = diagnostics.exit_status;
    diagnostics.exit_status = 0;
    options.archive_name_array = {"arch.tar"};
    options.blocking_factor = 20;
    // Agrees with the blocking factor: 20 blocks of 512 bytes are 10240.
    options.record_size = 10240;
    options.archive_format_option = FMT_DEFAULT;
    read_format = FMT_USTAR;
    // As the run's: the format read from the archive, else the one written.
    children.set_child_format_source([this] {
      // Evaluated when the format is asked for, so a test may still change read_format or the
      // option after SetUp.
      return read_format != FMT_DEFAULT ? read_format : options.archive_format_option;
    });
    options.subcommand_option = SUBCMD_EXTRACT;
    options.ignore_command_error_option = false;
  }
  void TearDown() override {
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
    diagnostics.exit_status = saved_status_;
    options.archive_name_array.clear();
    // These options are plain pointers, often into strings local to a test or helper, so they are
    // dropped here.
    options.to_command_option = nullptr;
    options.info_script_option = nullptr;
  }
  std::string path(const char *name) const { return dir_ + "/" + name; }
  std::string slurp(const char *name) const {
    std::ifstream in(path(name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The NAME=VALUE lines of an `env` dump.
  std::map<std::string, std::string> env_of(const char *name) const {
    std::map<std::string, std::string> vars;
    std::istringstream in(slurp(name));
    std::string line;
    while (std::getline(in, line)) {
      // Splits at the first '=', so a value may itself contain one: "A=b=c" gives A the value
      // "b=c". Lines without '=' are passed over.
      size_t eq = line.find('=');
      if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return vars;
  }
  // Runs the --to-command COMMAND for ST, feeding it DATA; returns stderr.
  std::string run_command(const std::string &command, const char *file_name, int type,
                          tar_stat *st, const std::string &data = "") {
    // The cd lets commands name their output files relative to the test directory, and && keeps
    // them from running elsewhere if it fails.
    std::string text = "cd " + dir_ + " && " + command;
    // The option points into text, which therefore has to live until the command has been started.
    options.to_command_option = text.c_str();
    // Capturing starts before the command does, so the result holds both what the child prints and
    // what the wait reports about it.
    testing::internal::CaptureStderr();
    int fd = children.sys_exec_command(file_name, type, st);
    EXPECT_GE(fd, 0);
    if (!data.empty()) {
      EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    }
    // Must precede the wait: a command such as cat reads until end of file, which comes only when
    // the write end is closed. Waiting first would hang.
    close(fd);
    children.sys_wait_command();
    return testing::internal::GetCapturedStderr();
  }

  std::string dir_;
  int saved_status_ = 0;
  tar_options options;
  archive_format read_format = FMT_DEFAULT;  // the format the archive was read in
  volume_names names{options};
  remote_connections remote{options};
  // Declared last because it is built from the three members above it, and members are initialised
  // in declaration order.
  child_processes children{options, names, remote};
};

tar_stat regular_member() {
  tar_stat st;
  st.name = "dir/file";
  st.owner_name = "alice";
  st.group_name = "staff";
  st.st.st_mode = S_IFREG | 0644;
  st.st.st_size = 5;
  st.st.st_uid = 1000;
  st.st.st_gid = 100;
  st.mtime = {1273233600, 0};
  // Half a second, which the environment shows as "1273233601.5" with trailing zeros dropped; the
  // 123 nanoseconds of ctime become ".000000123", and a zero fraction leaves no point at all.
  st.atime = {1273233601, 500000000};
  st.ctime = {1273233602, 123};
  return st;
}

TEST_F(ChildTest, CommandSeesTheMemberAndItsData) {
  tar_stat st = regular_member();
  setenv("TAR_MAJOR", "stale", 1);  // must not leak into a regular member's command
  std::string err = run_command("env > env; cat > data", "out/file", 'f', &st, "hello");
  unsetenv("TAR_MAJOR");
  EXPECT_EQ(err, "");
  EXPECT_EQ(diagnostics.exit_status, 0);
  EXPECT_EQ(slurp("data"), "hello");
  std::map<std::string, std::string> env = env_of("env");
  // TAR_MODE carries the file type bits too: S_IFREG is octal 0100000, which with 0644 gives
  // "0100644". TAR_FILENAME is the name passed to the call, TAR_REALNAME the one in the member.
  std::map<std::string, std::string> want = {
      {"TAR_VERSION", PACKAGE_VERSION}, {"TAR_ARCHIVE", "arch.tar"},
      {"TAR_VOLUME", "1"},              {"TAR_BLOCKING_FACTOR", "20"},
      {"TAR_FORMAT", "ustar"},          {"TAR_FILETYPE", "f"},
      {"TAR_MODE", "0100644"},          {"TAR_FILENAME", "out/file"},
      {"TAR_REALNAME", "dir/file"},     {"TAR_UNAME", "alice"},
      {"TAR_GNAME", "staff"},           {"TAR_ATIME", "1273233601.5"},
      {"TAR_MTIME", "1273233600"},      {"TAR_CTIME", "1273233602.000000123"},
      {"TAR_SIZE", "5"},                {"TAR_UID", "1000"},
      {"TAR_GID", "100"},
  };
  for (const auto &[name, value] : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(env[name], value);
  }
  // Absence is tested with count, because operator[] would insert an empty entry and hide the
  // difference between unset and empty.
  for (const char *absent : {"TAR_MAJOR", "TAR_MINOR", "TAR_LINKNAME"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(env.count(absent), 0u);
  }
}

TEST_F(ChildTest, CommandEnvironmentByType) {
  tar_stat dev = regular_member();
  dev.st.st_mode = S_IFCHR | 0600;
  dev.st.st_rdev = makedev(4, 64);
  dev.owner_name.clear();
  // With no format read from the archive, the format source falls back to the option set next,
  // giving "posix".
  read_format = FMT_DEFAULT;
  options.archive_format_option = FMT_POSIX;
  setenv("TAR_UNAME", "stale", 1);
  run_command("env > env", "tty", 'c', &dev);
  unsetenv("TAR_UNAME");
  std::map<std::string, std::string> env = env_of("env");
  EXPECT_EQ(env["TAR_MAJOR"], "4");
  EXPECT_EQ(env["TAR_MINOR"], "64");
  EXPECT_EQ(env["TAR_FORMAT"], "posix");
  EXPECT_EQ(env.count("TAR_UNAME"), 0u);  // an absent owner name is removed
  EXPECT_EQ(env.count("TAR_LINKNAME"), 0u);

  tar_stat link = regular_member();
  link.st.st_mode = S_IFLNK | 0777;
  link.link_target = "../target";
  // The redirection overwrites the env file of the first command, so the map read next describes
  // the link alone.
  run_command("env > env", "lnk", 'l', &link);
  env = env_of("env");
  EXPECT_EQ(env["TAR_LINKNAME"], "../target");
  EXPECT_EQ(env.count("TAR_MAJOR"), 0u);
}

// The ignore option silences a nonzero exit status, message included, but not death by a signal,
// which is reported either way and leaves the exit status at 0.
TEST_F(ChildTest, CommandFailures) {
  tar_stat st = regular_member();
  struct {
    const char *label;
    const char *command;
    bool ignore;
    const char *message;  // after "PID: "; empty for none
    int status;
  } cases[] = {
      {"exit status", "exit 3", false, "Child returned status 3", 2},
      {"exit status ignored", "exit 3", true, "", 0},
      {"signal is a warning", "kill -TERM $$", false, "Child terminated on signal 15", 0},
      {"signal even when ignoring", "kill -TERM $$", true, "Child terminated on signal 15", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Reset for every case, or the 2 left by the first one would carry over into the next.
    diagnostics.exit_status = 0;
    options.ignore_command_error_option = c.ignore;
    std::string err = run_command(c.command, "f", 'f', &st);
    if (*c.message) {
      // The process id before the colon differs from run to run, so only the text from the colon
      // on is looked for.
      EXPECT_NE(err.find(std::string(": ") + c.message + "\n"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(diagnostics.exit_status, c.status);
  }
}

TEST_F(ChildTest, CommandThatStopsReadingGivesAWriteErrorNotASignal) {
  tar_stat st = regular_member();
  // Closes its standard input at once but lives on for a moment, so the pipe loses its reader
  // while the command is still running.
  options.to_command_option = "exec 0<&-; sleep 0.1";
  int fd = children.sys_exec_command("f", 'f', &st);
  std::string chunk(65536, 'x');
  ssize_t n = 0;
  // Up to 64 chunks of 65536 bytes, 4 MiB in all, are far more than a pipe normally holds, so the
  // writes cannot all succeed into its buffer before the reader is gone. The loop ends at the
  // first failure.
  for (int i = 0; i < 64 && n >= 0; i++) n = write(fd, chunk.data(), chunk.size());
  EXPECT_LT(n, 0);
  // Getting here at all shows that SIGPIPE did not have its default effect, which would have
  // killed the test process.
  EXPECT_EQ(errno, EPIPE);
  close(fd);
  children.sys_wait_command();
  // The disposition in force before the command is back.
  struct sigaction now;
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// A new name is taken only from a script that exits with 0 and prints a non-empty first line to
// the descriptor in TAR_FD. The result is the script's exit status, or -1 when a signal killed it.
TEST_F(ChildTest, InfoScriptMayNameTheNextVolume) {
  struct {
    const char *label;
    const char *script;
    int want_status;
    const char *want_name;
  } cases[] = {
      {"a line", "echo next.tar >&$TAR_FD", 0, "next.tar"},
      {"only the first line", "printf 'one\\ntwo\\n' >&$TAR_FD", 0, "one"},
      {"a line without newline", "printf last >&$TAR_FD", 0, "last"},
      {"nothing printed", "true", 0, "arch.tar"},
      {"an empty line", "echo >&$TAR_FD", 0, "arch.tar"},
      {"a failing script", "echo next.tar >&$TAR_FD; exit 3", 3, "arch.tar"},
      {"a killed script", "echo next.tar >&$TAR_FD; kill -KILL $$", -1, "arch.tar"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    options.info_script_option = c.script;
    // Set afresh for every case, since a successful script changes the pointer.
    const char *name = "arch.tar";
    EXPECT_EQ(children.sys_exec_info_script(&name, 2), c.want_status);
    EXPECT_STREQ(name, c.want_name);
  }
}

TEST_F(ChildTest, InfoScriptEnvironment) {
  // No cd is put in front of this script, so the output file needs its full path.
  std::string script = "env > " + path("env");
  options.info_script_option = script.c_str();
  options.subcommand_option = SUBCMD_CREATE;
  read_format = FMT_DEFAULT;
  options.archive_format_option = FMT_KEB;
  options.blocking_factor = 3;
  const char *name = "vol1.tar";
  EXPECT_EQ(children.sys_exec_info_script(&name, 2), 0);
  std::map<std::string, std::string> env = env_of("env");
  EXPECT_EQ(env["TAR_VERSION"], PACKAGE_VERSION);
  EXPECT_EQ(env["TAR_ARCHIVE"], "vol1.tar");
  EXPECT_EQ(env["TAR_VOLUME"], "2");
  EXPECT_EQ(env["TAR_BLOCKING_FACTOR"], "3");
  EXPECT_EQ(env["TAR_SUBCOMMAND"], "-c");
  EXPECT_EQ(env["TAR_FORMAT"], "keb");
  // The descriptor number can vary, so only its presence is checked.
  EXPECT_FALSE(env["TAR_FD"].empty());
}

TEST_F(ChildTest, CheckpointCommandEnvironmentAndIgnoredStatus) {
  std::string command = "env > " + path("env") + "; exit 7";
  options.subcommand_option = SUBCMD_LIST;
  // The archive name comes from this argument, not from the "arch.tar" in the options, and the 30
  // arrives as TAR_CHECKPOINT. The command's exit status 7 must leave the diagnostics status at 0.
  children.sys_exec_checkpoint_script(command.c_str(), "tape.tar", 30);
  EXPECT_EQ(diagnostics.exit_status, 0);
  std::map<std::string, std::string> env = env_of("env");
  EXPECT_EQ(env["TAR_ARCHIVE"], "tape.tar");
  EXPECT_EQ(env["TAR_CHECKPOINT"], "30");
  EXPECT_EQ(env["TAR_SUBCOMMAND"], "-t");
  EXPECT_EQ(env["TAR_BLOCKING_FACTOR"], "20");
  EXPECT_EQ(env["TAR_FORMAT"], "ustar");
  EXPECT_EQ(env["TAR_VERSION"], PACKAGE_VERSION);
}

TEST_F(ChildTest, SpawnShellRunsShellInteractively) {
  std::string shell = path("shell");
  {
    // The inner scope closes the script before it is run; otherwise its text might still be
    // buffered, and executing a file that is open for writing can fail.
    std::ofstream out(shell);
    out << "#!/bin/sh\necho \"$@\" > " << path("args") << "\n";
  }
  chmod(shell.c_str(), 0755);
  const char *saved = getenv("SHELL");
  // Copied because the pointer from getenv may no longer be valid after setenv changes the
  // variable.
  std::string saved_copy = saved ? saved : "";
  setenv("SHELL", shell.c_str(), 1);
  sys_spawn_shell();
  if (saved)
    setenv("SHELL", saved_copy.c_str(), 1);
  else
    unsetenv("SHELL");
  EXPECT_EQ(slurp("args"), "-i\n");
}

TEST_F(ChildTest, TruncateAtTheCurrentOffset) {
  std::string file = path("f");
  FILE *f = fopen(file.c_str(), "w+");
  ASSERT_NE(f, nullptr);
  fputs("0123456789", f);
  // The text must reach the file before lseek moves the offset; a later flush would write at the
  // new position. Cutting at offset 4 then keeps "0123".
  fflush(f);
  ASSERT_EQ(lseek(fileno(f), 4, SEEK_SET), 4);
  EXPECT_EQ(sys_truncate(fileno(f)), 0);
  fclose(f);
  EXPECT_EQ(slurp("f"), "0123");
}

// A path that does not exist counts as regular, also when its parent directory is missing, while
// an existing directory or device does not.
TEST_F(ChildTest, RegularFileTest) {
  std::string file = path("f");
  std::ofstream(file) << "x";
  struct {
    std::string name;
    bool want;
  } cases[] = {
      {file, true}, {path("missing"), true}, {dir_, false}, {"/dev/null", false},
      {path("missing/below"), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_regular_file(c.name.c_str()), c.want);
  }
  std::string not_dir = file + "/x";  // ENOTDIR is not "missing"
  EXPECT_FALSE(is_regular_file(not_dir.c_str()));
}

}  // namespace
