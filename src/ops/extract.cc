#include "src/ops/extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "src/archive/buffer.h"
#include "src/diag/diag.h"
#include "src/members/member_data.h"
#include "src/fs/misc.h"
#include "src/members/header_read.h"
#include "src/members/list.h"
#include "src/members/names.h"
#include "src/ops/extractor.h"
#include "src/ops/incremen.h"
#include "src/ops/operations.h"
#include "src/options/options.h"

// The extractor of TYPEFLAG; *PROCEED is cleared when output to standard
// output or to a command leaves the member out.
extractor::extract_fn extractor::choose_extractor(const char *name, char typeflag, bool *proceed) {
  switch (typeflag) {
    case AREGTYPE:
    case REGTYPE:
    case CONTTYPE:
      // This returns before *proceed is set, so a directory stored as a regular file is left out
      // when output goes to standard output or a command.
      if (member().trailing_slash) return &extractor::extract_dir;
      *proceed = true;
      return &extractor::extract_file;
    case LNKTYPE:
      return &extractor::extract_link;
    case SYMTYPE:
      return &extractor::extract_symlink;
    case CHRTYPE:
      // mknodat() takes the device type from these bits, and extract_special passes the mode on to
      // it.
      member().st.st_mode |= S_IFCHR;
      return &extractor::extract_node;
    case BLKTYPE:
      member().st.st_mode |= S_IFBLK;
      return &extractor::extract_node;
    case DIRTYPE:
    case KEB_DUMPDIR:
      if (member().dumpdir_member) delay_directory_restore_ = true;
      return &extractor::extract_dir;
    case FIFOTYPE:
      return &extractor::extract_fifo;
    case KEB_LONGNAME:
    case KEB_LONGLINK:
      ERROR((0, 0, "Unexpected long name header"));
      return &extractor::extract_failure;
    case KEB_MULTIVOL:
      ERROR((0, 0, "%s: Cannot extract -- file is continued from another volume",
             quotearg_colon(name)));
      return &extractor::extract_continued;
    case KEB_SPARSE:
      *proceed = true;
      return &extractor::extract_file;
    case KEB_VOLHDR:
      return &extractor::extract_volhdr;
    default:
      WARNOPT(WARN_UNKNOWN_CAST, (0, 0, "%s: Unknown file type `%c', extracted as normal file",
                                  quotearg_colon(name), typeflag));
      return &extractor::extract_file;
  }
}

// Chooses the extractor for TYPEFLAG and applies the overwrite policy.
// False when the member is not to be extracted.
bool extractor::prepare_to_extract(const char *name, char typeflag, extract_fn *fun) {
  // Starts false for output to standard output or a command; choose_extractor turns it on for file
  // data. While it is false the overwrite policy is not consulted.
  bool proceed = !(options_.to_stdout_option || options_.to_command_option);
  *fun = choose_extractor(name, typeflag, &proceed);
  return proceed && apply_overwrite_policy(name);
}

extractor::extractor(const tar_options &options, member_reader &reader, record_buffer &buffer,
                     member_data &data, sparse_members &sparse, listing_state &listing,
                     const working_dirs &dirs, interactive_confirm &confirmation,
                     directory_purger &purger)
    : options_(options),
      reader_(reader),
      buffer_(buffer),
      data_(data),
      sparse_(sparse),
      listing_(listing),
      confirmation_(confirmation),
      purger_(purger),
      backup_(options),
      attributes_(options, buffer),
      paths_(options, dirs, listing),
      dirs_(attributes_),
      links_(attributes_) {}

void extractor::init() {
  we_are_root_ = geteuid() == 0;
  egid_ = getegid();
  restore_policy policy;
  policy.same_permissions = options_.same_permissions_option + we_are_root_ > 0;
  policy.same_owner = options_.same_owner_option + we_are_root_ > 0;
  attributes_.set_policy(policy);
  delay_directory_restore_ = options_.delay_directory_restore_option;
  newdir_umask_ = umask(0);
  if (policy.same_permissions) {
    current_umask_ = 0;
  } else {
    umask(newdir_umask_);
    current_umask_ = newdir_umask_;
  }
  paths_.configure(we_are_root_, newdir_umask_);
  catch_interruptions();
  start_threads();
}

// Names are made safe when they are decoded; this guards the rule
// itself, as nothing below may climb out of the working directory.
// True, after reporting, when NAME is refused.
bool extractor::refused_name(const char *name) {
  if (!options_.absolute_names_option && (name[0] == '/' || contains_dot_dot(name))) {
    ERROR((0, 0, "%s: Member name contains %s", quotearg_colon(name), quote("..")));
    return true;
  }
  return false;
}

void extractor::finish_at_fatal_exit(void *self) { static_cast<extractor *>(self)->finish(); }

void extractor::extract_member() {
  diagnostics.fatal_exit_hook.set(finish_at_fatal_exit, this);
  priv_drop_linkdir();

  reader_.source().set_next_block_after(reader_.current_header);
  reader_.decode(true);
  const char *name = member().name.c_str();
  if (!*name || (options_.interactive_option && !confirmation_.confirm("extract", name))) {
    skip_member();
    return;
  }
  // Where one thread lists a backup put back.
  if (listed_backup_in_flight_) {
    drain();
    listed_backup_in_flight_ = false;
  }
  if (options_.verbose_option) listing_.print_header(&member(), reader_.current_header, -1);
  // What it lists, now and while it is made here, comes before what comes after it.
  struct pass_at_end {
    extractor *x;
    ~pass_at_end() { x->pass_listing(); }
  } pass{this};
  pass_listing();

  paths_.update_root();
  if (refused_name(name)) {
    skip_member();
    return;
  }

  // A member that takes back a directory its owner may not write is made
  // by the loop, which can give an ordinary user that permission back.
  bool took_back = false;
  if (!delay_directory_restore_) {
    if (pool_)
      took_back = take_nonancestor(name) && !we_are_root_;
    else
      dirs_.move_to(paths_, name);
  }

  if (options_.backup_option && !backup_member(name)) {
    int e = errno;
    ERROR((0, e, "%s: Was unable to backup this file", quotearg_colon(name)));
    skip_member();
    return;
  }

  char typeflag = member().sparse ? KEB_SPARSE : reader_.current_header->header.typeflag;
  if (pool_) {
    if (!took_back && extract_in_parallel(name, typeflag)) return;
    // Anything else sees the file system as the members before left it
    // where it may look.
    if (took_back || !settle(name, typeflag)) drain();
  }
  extract_fn fun = nullptr;
  if (prepare_to_extract(name, typeflag, &fun)) {
    member_regained_access_ = false;
    if (fun && (this->*fun)(name, typeflag) != 0 && options_.backup_option)
      backup_.undo_last_backup();
  } else {
    skip_member();
  }
  // It may have changed the directories the jobs are made in.
  if (pool_) forget_dirs();
}

// A member made again has its data copied out already, and what came due
// as it was read is due now.
void extractor::skip_member() {
  if (replaying_) replaying_->release_due(SIZE_MAX);
  if (replaying_ && !replaying_->eof) return;
  data_.skip_member();
}

// Backs up what is at NAME, found as the member will be: a name that
// cannot be reached is left to the member to report. With members in
// flight, it is found as one thread finds it: after those at its place,
// at a link's target or at the backup's own name.
bool extractor::backup_member(const char *name) {
  backup_.forget_backup();
  if (pool_ && !pool_->empty() && name_in_flight(name)) drain();
  int key = paths_.key_of(name);
  struct stat st;
  bool link;
  if (paths_.stat_followed(key, name, &st, &link) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
      if (!link || !pool_ || pool_->empty()) return true;
      drain();
      return backup_member(name);
    }
    int e = errno;
    stat_error(name);
    errno = e;
    return false;
  }
  unique_fd dirfd;
  const char *base;
  if (paths_.walk_owned(key, name, &dirfd, &base) != 0) return true;
  std::string after;
  if (pool_ && !pool_->empty() && !S_ISDIR(st.st_mode)) {
    after = backup_.backup_base(dirfd.get(), base);
    if (made_in_flight(dirfd.get(), after.c_str())) {
      drain();
      after.clear();
    }
  }
  return backup_.backup_at(std::move(dirfd), base, name, st, std::move(after));
}

void extractor::finish() {
  // Also the fatal-exit hook: it must run once, and never again from a
  // fatal error of its own.
  diagnostics.fatal_exit_hook = nullptr;
  stop_threads();
  discard_output();
  dirs_.end_of_members();
  dirs_.apply_nonancestor(paths_, "", false);
  dirs_.set_links_made();
  links_.apply(paths_);
  dirs_.apply_nonancestor(paths_, "", true);
  paths_.flush();
}

bool extractor::rename_directory(const char *source, const char *destination) {
  paths_.flush();
  unique_fd from_dir;
  const char *from_base;
  int to_dir;
  const char *to_base;
  auto attempt = [&] {
    return paths_.walk_owned(paths_.key_of(source), source, &from_dir, &from_base) == 0 &&
           paths_.locate(destination, &to_dir, &to_base) == 0 &&
           renameat(from_dir.get(), from_base, to_dir, to_base) == 0;
  };
  bool ok = attempt();
  int e = errno;
  if (!ok && e == ENOENT && paths_.make_directories(destination, &dirs_)) {
    ok = attempt();
    e = errno;
  }
  paths_.flush();
  if (ok) return true;
  ERROR((0, e, "Cannot rename %s to %s", quote_n(0, source), quote_n(1, destination)));
  return false;
}
