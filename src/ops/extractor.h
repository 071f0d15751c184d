// The extraction of one run: the object that owns what extraction keeps
// between members (where names are resolved, the directories waiting for their attributes, the
// links made at the end) and its per-run flags.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "src/archive/checkpoint.h"
#include "src/fs/attributes.h"
#include "src/fs/deferred_links.h"
#include "src/fs/delayed_dirs.h"
#include "src/fs/misc.h"
#include "src/fs/path_resolver.h"
#include "src/members/header_read.h"
#include "src/members/list.h"
#include "src/members/member_data.h"
#include "src/members/sparse.h"
#include "src/ops/extract_pool.h"
#include "support/count_table.h"

#include <memory>
#include <deque>
#include <string>
#include <unordered_map>

struct tar_options;
class directory_purger;
class record_buffer;
class working_dirs;

class extractor {
 public:
  // READER reads the members from BUFFER, DATA and SPARSE their data;
  // LISTING shows them; DIRS are the -C directories; CONFIRMATION asks the
  // --interactive questions of the run; PURGER makes a directory of an
  // incremental archive match its member.
  extractor(const tar_options &options, member_reader &reader, record_buffer &buffer,
            member_data &data, sparse_members &sparse, listing_state &listing,
            const working_dirs &dirs, interactive_confirm &confirmation,
            directory_purger &purger);
  extractor(const extractor &) = delete;
  extractor &operator=(const extractor &) = delete;

  // Reads the process's identity and file-creation mask once for the run.
  void init();
  // Extracts the reader's current member, whose header is not yet consumed.
  void extract_member();
  // Sets the attributes still waiting and makes the deferred links; also
  // at a fatal exit once a member was extracted.
  void finish();
  bool rename_directory(const char *source, const char *destination);

  dev_t root_device = 0;  // --one-file-system: the device extraction started on

 private:
  enum recovery_result {
    RECOVERY_NONE,   // errno tells what failed
    RECOVERY_RETRY,  // something was repaired: try again
    RECOVERY_SKIP,   // keep the existing file and skip the member
  };
  // The extractor of a member type: 0 on success, 1 after reporting.
  using extract_fn = int (extractor::*)(const char *name, char typeflag);

  // extract.cc: choosing the extractor.
  extract_fn choose_extractor(const char *name, char typeflag, bool *proceed);
  bool prepare_to_extract(const char *name, char typeflag, extract_fn *fun);
  bool refused_name(const char *name);
  bool backup_member(const char *name);

  // extract_policy.cc: what to do when the name exists.
  bool apply_overwrite_policy(const char *name);
  bool file_newer_p(const char *name);
  recovery_result maybe_recoverable(const char *name, bool *interdir_made);
  recovery_result recover_existing(const char *name, int e);
  bool regain_access(const char *name);
  int remove_existing(const char *name, bool recursive);

  // extract_file.cc: regular files.
  int extract_file(const char *name, char typeflag);
  // The new file's mode is MODE with the bits *INVERT flipped until its
  // owner is set; *BORN_OWNED is set when it is created with the archive's
  // owner already, and then nothing is flipped.
  int open_output_file(const char *name, char typeflag, mode_t mode, mode_t *invert,
                       bool *born_owned, int *dirfd, const char **base);
  int create_output(const char *name, char typeflag, mode_t mode, mode_t *invert,
                    bool *born_owned, int *dirfd, const char **base, bool *skipped);
  bool born_with_archived_owner(int dirfd);
  bool born_with_archived_owner(const struct stat &dir);
  bool may_be_born_owned() const;
  bool write_data(int fd, const char *name);
  bool write_prefetched(int fd, const char *name, file_job &job);

  // extract_nodes.cc: the other member types.
  enum attempt { MADE, KEPT, FAILED };  // FAILED: errno tells why
  // Calls MAKE(dirfd, base) for NAME (0 on success, else errno set) until
  // it succeeds or the overwrite policy keeps what is there or gives up.
  template <class Make>
  attempt make_member(const char *name, bool *interdir_made, int *dirfd, const char **base,
                      Make make);
  int extract_dir(const char *name, char typeflag);
  int make_dir(const char *name, mode_t *mode, struct stat *id, bool *have_id,
               std::string *real);
  bool existing_link_dir(const char *name, std::string *real, struct stat *st);
  int extract_link(const char *name, char typeflag);
  int extract_symlink(const char *name, char typeflag);
  int extract_special(const char *name, char typeflag, bool fifo);
  int extract_node(const char *name, char typeflag);
  int extract_fifo(const char *name, char typeflag);
  int extract_volhdr(const char *name, char typeflag);
  int extract_failure(const char *name, char typeflag);
  int extract_continued(const char *name, char typeflag);
  int create_placeholder_file(const char *name, bool is_symlink, bool *interdir_made,
                              bool report_as_link);

  // The fatal-exit hook: finish() on the extractor SELF.
  static void finish_at_fatal_exit(void *self);

  // extract_threads.cc: members made by the workers.
  struct job_dir {
    int key;
    std::shared_ptr<const unique_fd> fd;  // null while it is not held open
    struct stat st;
    uint64_t id;  // its identity, as the pool groups jobs by it
    bool made = false;  // made here, and FD opened for setting its attributes (not a path)
  };
  unsigned thread_count() const;
  void start_threads();
  // Waits for everything in flight, then ends the workers.
  void stop_threads();
  mode_t dir_creation_mode() const;
  // Hands the member to the workers, or takes its place in their order:
  // false when it is to be extracted here, after those in flight.
  bool extract_in_parallel(const char *name, char typeflag);
  bool submit_file(const char *name, char typeflag);
  bool make_new_dir(const char *name);
  bool room_to_spare(const job_dir &dir, size_t size);
  struct job_place {
    const job_dir *dir;
    size_t base;      // where the last component begins in the name
    uint64_t target;  // the directory's identity and the last component
  };
  bool find_place(const char *name, job_place *place);
  bool settle(const char *name, char typeflag);
  // Retires the oldest entries, waiting for each, while BUSY().
  template <class Busy>
  void retire_while(Busy busy);
  bool settle_name(const char *name);
  const job_dir *resolve_parent(const char *name, size_t base);
  const job_dir *hold_open(std::unordered_map<std::string, job_dir>::iterator it, unique_fd fd);
  // Forgets the directories known, after anything that may have changed them.
  void forget_dirs();
  // Whether NAME, or what is at its place, is busy in the window.
  bool in_flight(int key, const char *name, uint64_t target) const;
  // The same, NAME's directory found here; true when it cannot be.
  bool name_in_flight(const char *name);
  // Whether a job in flight makes, or keeps busy, BASE in the directory DIRFD.
  bool made_in_flight(int dirfd, const char *base) const;
  // Whether the member's backup was made outside DIR, its job's directory:
  // the loop then makes the member.
  bool backup_elsewhere(const job_dir &dir) const;
  // Hands the member's backup, if any, to JOB, made in DIR, with the
  // names it keeps busy.
  void give_backup(file_job &job, const job_dir &dir);
  // Puts JOB's backup back, after it failed.
  void undo_backup(file_job &job);
  // Queues the attributes of the directories NAME leaves; true as
  // delayed_dirs::take_back_parent.
  bool take_nonancestor(const char *name);
  void track(const file_job &job, int delta);
  void track_dirs(const std::vector<delayed_dirs::record> &dirs, int delta);
  void apply_dirs(const std::vector<delayed_dirs::record> &dirs);
  // Takes the members done from the window, all of them with WAIT.
  void retire(bool wait);
  void retire_entry(window_entry &e);
  // Whether a directory above NAME has its attributes waiting in the window.
  bool waiting_above(const char *name) const;
  void drain() { retire(true); }
  void replay(file_job &job);
  static void work(void *self, file_job &job, worker_output &output);
  void make_file(file_job &job, worker_output &output) const;
  static void before_message(void *self);
  bool listing_shares_messages() const;
  void pass_listing();
  void end_listing_hold();
  // The checkpoint hook: all done before the actions that need it, and
  // their output held in its place behind what is in flight.
  static void settle_at_checkpoint(void *self);
  static held_messages *hold_checkpoint_output(void *self);
  // Whether the checkpoints of the member's data, of SIZE bytes, come out
  // as on one thread when a worker makes it.
  bool checkpoints_allow_job(int64_t size) const;

  // The member being extracted, during extract_member, or the one made again.
  tar_stat &member() { return replaying_ ? replaying_->member : reader_.current_stat_info; }
  const tar_stat &member() const {
    return replaying_ ? replaying_->member : reader_.current_stat_info;
  }
  void skip_member();

  const tar_options &options_;
  member_reader &reader_;
  record_buffer &buffer_;
  member_data &data_;
  sparse_members &sparse_;
  listing_state &listing_;
  interactive_confirm &confirmation_;
  directory_purger &purger_;
  file_backup backup_;            // --backup: the member's file renamed away
  attribute_restorer attributes_;
  path_resolver paths_;
  // These two set attributes through attributes_, so they come after it.
  delayed_dirs dirs_;
  deferred_links links_;

  bool we_are_root_ = false;     // the effective user id is 0
  gid_t egid_ = 0;               // the effective group id, which new files get
  bool delay_directory_restore_ = false;  // the option, or set by the first dumpdir member
  mode_t newdir_umask_ = 0;      // the process file-creation mask found at start
  mode_t current_umask_ = 0;     // the mask applied to modes from the archive
  bool member_regained_access_ = false;  // regain_access ran for this member
  bool conttype_diagnosed_ = false;      // the contiguous-file warning was given

  // --threads: the workers and the window, with what is in flight by name.
  std::unique_ptr<extract_pool> pool_;
  std::unordered_map<std::string, job_dir> known_dirs_;  // the directories of jobs, by name
  std::deque<std::string> open_dirs_;  // those of them held open, oldest first
  const job_dir *last_parent_ = nullptr;  // the one found last, for NAME[0, BASE) ...
  std::string last_parent_name_;          // ... this
  // What is in flight, by the keys of extract_threads.cc.
  count_table targets_;       // the files jobs make, by directory identity
  count_table job_names_;     // the files jobs make, by name
  count_table job_dirs_;      // the directories above them, by name
  count_table waiting_dirs_;  // the directories whose attributes wait
  bool retiring_ = false;
  // The file system last found to have room, and what was handed over since.
  bool short_of_room_ = false;
  dev_t room_dev_ = dev_t(-1);
  size_t room_jobs_ = 0;
  size_t room_bytes_ = 0;
  // The listing, held while it shares its file with the messages.
  FILE *listing_hold_ = nullptr;
  char *listing_text_ = nullptr;
  size_t listing_size_ = 0;
  // A job is in flight whose backup, put back, would be listed.
  bool listed_backup_in_flight_ = false;
  file_job *replaying_ = nullptr;  // the member made again, whose data is copied out
  file_job *copying_ = nullptr;    // the job whose data is being copied out
  const checkpoint_hook checkpoint_hook_{settle_at_checkpoint, hold_checkpoint_output, this};
};

// Writes the data of JOB to FD in the pieces it was read in. False after
// a short write, reported when REPORT.
bool write_pieces(int fd, const char *name, file_job &job, bool report);
// Removes the file being written, when its data was cut short.
void discard_output();
// Has an interrupting signal remove the file being written.
void catch_interruptions();
// Has it also remove those of the COUNT workers whose OUTPUTS these are,
// until called again with none.
void watch_worker_outputs(worker_output *outputs, size_t count);
