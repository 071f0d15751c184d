// Writes the manual page or the bash completion of tar from its option
// table; run by the build, never installed.
#include "src/driver/option_keywords.h"
#include "src/options/option_table.h"
#include "tools/docgen.h"

// Fills one program_doc with the prose for tar's documents and hands it to docgen_main, which
// writes the manual page or the completion as argv[1] asks. Options are reached through the parser
// pointer, and keyword lists come from a second table tied to them by key; the completion uses
// just these two and the name. The name stays empty here because docgen_main takes it from
// argv[2]. Section and parser have no default value, so both must be set before that call.
int main(int argc, char **argv) {
  program_doc doc;
  doc.section = 1;
  doc.summary = "create, list, extract and update tape archives";
  // Title and version go into quoted .TH arguments without passing through roff(), so neither may
  // hold a double quote.
  doc.title = "User Commands";
  doc.version = PACKAGE_VERSION;
  doc.parser = &tar_option_parser();
  // write_text cuts this into paragraphs at the empty lines. A paragraph whose lines all begin
  // with two blanks would be set as an example, so these start at the margin. Hyphens and
  // backslashes are escaped there, so options are written plainly here.
  doc.description =
      "Exactly one operation mode is given, as the first option or as the first word of an "
      "old-style cluster (\"cvf archive.tar dir\"). New archives are written in the keb "
      "format unless --format says otherwise; v7, ustar, pax, oldkeb, keb and star archives "
      "are read.\n"
      "\n"
      "An archive named [user@]host:file lives on another host: tar starts the remote tape "
      "server velin(8) there through a remote shell (--rsh-command) and reaches the device "
      "or file through it. Compressed archives go through the external compression programs; "
      "reading recognises them by their signature. "
      "A DATE (--newer, --newer-mtime, --mtime) is written as people write dates, for "
      "example 2024-06-01 12:00, yesterday, 12:00 JST, @1717243200, or with a zone of its own, "
      "TZ=\"America/New_York\" 2024-06-01 12:00; "
      "a DATE-OR-FILE that starts with / or . is the modification time of that file. "
      "With --xattrs, extended attributes are kept as pax records "
      "(SCHILY.xattr.NAME), so security capabilities and access control lists survive a "
      "backup and restore by the superuser.\n"
      "\n"
      "Extraction resolves every name from the directory it started in, or the -C directory "
      "in force for the member, and follows a symbolic link on the way only while it stays "
      "beneath that directory, whoever made it: the archive, an earlier run or the user. A "
      "link with an absolute target, or one whose .. climbs above the directory, is not "
      "followed: a member below it is refused (Not a directory, exit status 2), and a "
      "directory member at it sets nothing through it. Links defined by the archive are made "
      "at the end of the run. With -P (--absolute-names) every link is followed.\n"
      "\n"
      "Creation and extraction use several threads (--threads): creation has the next files "
      "read ahead while the archive is written in its own order, and extraction reads the "
      "archive on one thread while the others write the files. The archive, the files made, "
      "the listing, the messages and the exit status are those of a run on one thread. "
      "Extraction to standard output or to a command (-O, --to-command), with --interactive, "
      "or of an incremental archive (-G, -g) runs on one thread.";
  // Printed in the order given, since nothing sorts these entries.
  doc.environment = {
      {"TAR_OPTIONS", "options read before those of the command line"},
      {"TAPE", "the archive when no -f is given"},
      {"SIMPLE_BACKUP_SUFFIX", "the suffix of simple backups (--backup)"},
      {"VERSION_CONTROL", "the kind of backups when --backup names none"},
      {"TMPDIR", "the directory in the names of global pax extended headers (/tmp when unset)"},
      {"SHELL", "the shell started at the volume prompt"},
      {"TAR_RESOLVE", "walk: resolve extracted names one component at a time, even where the "
                      "kernel confines lookups itself"},
      {"POSIXLY_CORRECT", "stops option parsing at the first operand"},
      {"ARGP_HELP_FMT", "the layout of --help"},
  };
  // The statuses of tar itself, not those docgen_main returns to the build.
  doc.exit_status = {
      {"0", "success"},
      {"1", "differences were found (-d), or a file changed while it was read"},
      {"2", "trouble: a fatal error, or an error the run went on after"},
      {"64", "the command line could not be parsed"},
  };
  // Here the name is the command and the text its caption, which the page prints first. In the
  // --format=pax command, "\\\n" is a backslash and a line break: roff() turns the backslash into
  // \e and .nf keeps the break, so the reader sees a shell continuation.
  doc.examples = {
      {"tar -czvf out.tar.gz dir", "Create a compressed archive of dir, listing each member:"},
      {"tar -tvf out.tar.gz", "List it in full:"},
      {"tar -xf out.tar.gz -C elsewhere", "Extract it into the directory elsewhere:"},
      {"tar -cf backup@tapehost:/dev/nst0 --rsh-command=/usr/bin/ssh dir",
       "Write to a tape drive on another host, through ssh:"},
      {"tar --format=pax --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner \\\n"
       "    --pax-option=exthdr.name=%d/PaxHeaders/%f,exthdr.mtime=0 \\\n"
       "    --pax-option=delete=atime,delete=ctime -cf out.tar dir",
       "Create an archive that is the same, byte for byte, on every run over the same tree:"},
  };
  // Each entry needs a "(": the page cuts there, giving a bold velin and a plain (8), and substr
  // would throw without one.
  doc.see_also = {"velin(8)", "ssh(1)",  "gzip(1)",     "bzip2(1)", "xz(1)",
                  "lzip(1)",  "lzop(1)", "compress(1)", "zstd(1)"};
  // The page skips a key that no option has; the completion prefers these words to a choice by
  // argument name.
  for (option_keywords &k : tar_option_keywords()) doc.keywords.push_back({k.key, k.words});
  // Returns 2 for wrong arguments and 1 when the output cannot be opened or written.
  return docgen_main(argc, argv, doc);
}
