// Extraction on several threads: which members the workers make, what the
// loop waits for before it goes on, and the members the loop makes again
// in their turn when a worker could not.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "src/archive/buffer.h"
#include "src/diag/diag.h"
#include "src/ops/extractor.h"
#include "src/options/options.h"
#include "support/full_io.h"
#include "support/same_file.h"

namespace {

// NAME[0, LENGTH), of root KEY, as the directories known to the loop are
// found: without empty and "." components, so that every spelling of a
// name meets.
std::string dir_key(int key, const char *name, size_t length) {
  std::string k = std::to_string(key);
  k += ':';
  size_t start = k.size();
  for (size_t i = 0; i < length;) {
    size_t end = i;
    while (end < length && name[end] != '/') end++;
    size_t n = end - i;
    if (n && !(n == 1 && name[i] == '.')) {
      if (k.size() > start || name[0] == '/') k += '/';
      k.append(name + i, n);
    }
    i = end + 1;
  }
  if (k.size() == start && length && name[0] == '/') k += '/';
  return k;
}

uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

// Where a directory is, as the pool groups its jobs and the table of
// targets knows what is made in it.
uint64_t identity(const struct stat &st) {
  return mix(uint64_t(st.st_dev) * 0x100000001b3ull ^ st.st_ino);
}

uint64_t with_component(uint64_t h, const char *component, size_t length) {
  return mix(h ^ std::hash<std::string_view>{}(std::string_view(component, length)));
}

// Calls VISIT on the keys of the directories above NAME[0, LENGTH), of
// root KEY, and last on that of the name itself, as the in-flight tables
// know them: without empty and "." components, so that every spelling of
// a name meets. The tables count by key: two names that share one only
// make the loop wait where it need not.
template <class Visit>
void each_prefix(int key, const char *name, size_t length, Visit visit) {
  uint64_t h = mix(uint64_t(key) * 2 + (length && name[0] == '/'));
  bool any = false;
  for (size_t i = 0; i < length;) {
    size_t end = i;
    while (end < length && name[end] != '/') end++;
    size_t n = end - i;
    if (n && !(n == 1 && name[i] == '.')) {
      h = with_component(h, name + i, n);
      visit(h);
      any = true;
    }
    i = end + 1;
  }
  if (!any) visit(h);
}

uint64_t name_key(int key, const char *name, size_t length) {
  uint64_t k = 0;
  each_prefix(key, name, length, [&](uint64_t h) { k = h; });
  return k;
}

}  // namespace

bool write_pieces(int fd, const char *name, file_job &job, bool report) {
  size_t offset = 0;
  for (size_t i = 0; i < job.pieces.size(); i++) {
    job.release_due(i);
    size_t n = job.pieces[i];
    errno = 0;
    size_t written = full_write(fd, job.data.get() + offset, n);
    offset += n;
    if (written != n) {
      if (report) write_error_details(name, written, n);
      // On one thread the rest is read after the error.
      job.release_due(SIZE_MAX);
      return false;
    }
  }
  return true;
}

// Several threads only where the order of everything written, asked and
// printed can be kept: not to standard output or a command, not with
// questions or incremental purges.
unsigned extractor::thread_count() const {
  const tar_options &o = options_;
  if (o.threads_option == 1 || o.to_stdout_option || o.to_command_option ||
      o.interactive_option || o.incremental_option || o.listed_incremental_option)
    return 1;
  // Lines other than the listing's go to the listing's file with these.
  if (o.verbose_option && listing_shares_messages() && (o.backup_option || o.block_number_option))
    return 1;
  if (o.threads_option) return o.threads_option;
  // Past eight threads the file system, not the processor, is the bound.
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

void extractor::start_threads() {
  unsigned threads = thread_count();
  if (threads <= 1) return;
  // A listing that shares its file with the messages is held with them,
  // each line in its place.
  if (options_.verbose_option && listing_shares_messages()) {
    listing_hold_ = open_memstream(&listing_text_, &listing_size_);
    if (!listing_hold_) return;
  }
  pool_ = std::make_unique<extract_pool>(threads, work, this);
  if (pool_->workers() == 0) {
    pool_.reset();
    end_listing_hold();
    return;
  }
  if (listing_hold_) listing_.redirect(listing_hold_);
  watch_worker_outputs(pool_->outputs(), pool_->workers());
  set_before_message(before_message, this);
  buffer_.checkpointing().set_hook(&checkpoint_hook_);
}

void extractor::stop_threads() {
  if (!pool_) return;
  pass_listing();
  if (!retiring_) drain();
  end_listing_hold();
  buffer_.checkpointing().set_hook(nullptr);
  set_before_message(nullptr, nullptr);
  // What the workers still make, after a fatal error in the middle of the
  // window, is removed by an interruption too.
  pool_->stop();
  watch_worker_outputs(nullptr, 0);
  pool_.reset();
}

bool extractor::extract_in_parallel(const char *name, char typeflag) {
  switch (typeflag) {
    case REGTYPE:
    case AREGTYPE:
      return !member().trailing_slash && submit_file(name, typeflag);
    case DIRTYPE:
      return make_new_dir(name);
    default:
      return false;
  }
}

// The directory of NAME's last component, at BASE, held open for the jobs
// made in it; null when it cannot be reached.
const extractor::job_dir *extractor::resolve_parent(const char *name, size_t base) {
  int key = paths_.current_root();
  // Members mostly follow one another in a directory.
  if (last_parent_ && last_parent_->fd && last_parent_->key == key &&
      last_parent_name_.size() == base && memcmp(last_parent_name_.data(), name, base) == 0)
    return last_parent_;
  std::string k = dir_key(key, name, base);
  auto it = known_dirs_.find(k);
  if (it == known_dirs_.end() || !it->second.fd) {
    unique_fd fd;
    const char *found;
    struct stat st;
    if (paths_.walk_owned(paths_.key_of(name), name, &fd, &found) != 0 || found != name + base)
      return nullptr;
    if (it == known_dirs_.end()) {
      if (fstat(fd.get(), &st) != 0) return nullptr;
      it = known_dirs_.emplace(k, job_dir{key, {}, st, identity(st)}).first;
    }
    it->second.made = false;  // a path descriptor from now on
    hold_open(it, std::move(fd));
  }
  last_parent_ = &it->second;
  last_parent_name_.assign(name, base);
  return last_parent_;
}

// Keeps FD as the descriptor of the directory IT; only the last few
// directories stay open, as their members are mostly near each other.
const extractor::job_dir *extractor::hold_open(
    std::unordered_map<std::string, job_dir>::iterator it, unique_fd fd) {
  constexpr size_t kept_open = 32;
  it->second.fd = std::make_shared<const unique_fd>(std::move(fd));
  open_dirs_.push_back(it->first);
  if (open_dirs_.size() > kept_open) {
    auto oldest = known_dirs_.find(open_dirs_.front());
    if (oldest != known_dirs_.end() && oldest != it) oldest->second.fd.reset();
    open_dirs_.pop_front();
  }
  return &it->second;
}

void extractor::forget_dirs() {
  known_dirs_.clear();
  open_dirs_.clear();
  last_parent_ = nullptr;
}

// Where NAME goes: its directory, held open, where its last component
// begins and its target; false when another root has it, its last
// component is empty or its directory cannot be reached.
bool extractor::find_place(const char *name, job_place *place) {
  const char *slash = strrchr(name, '/');
  size_t base = slash ? size_t(slash - name) + 1 : 0;
  if (!name[base] || paths_.key_of(name) != paths_.current_root()) return false;
  const job_dir *dir = resolve_parent(name, base);
  if (!dir) return false;
  *place = {dir, base, with_component(dir->id, name + base, strlen(name + base))};
  return true;
}

bool extractor::in_flight(int key, const char *name, uint64_t target) const {
  if (targets_.count(target)) return true;
  // Something below, or in place of, a file a worker is making or may
  // leave for the loop to make again; something in a directory whose
  // attributes are set once the members before it are in; something to
  // replace a directory the workers are filling.
  bool busy = false;
  uint64_t k = 0;
  each_prefix(key, name, strlen(name), [&](uint64_t p) {
    busy = busy || job_names_.count(p) || waiting_dirs_.count(p);
    k = p;
  });
  return busy || job_dirs_.count(k);
}

bool extractor::name_in_flight(const char *name) {
  job_place place;
  return !find_place(name, &place) || in_flight(place.dir->key, name, place.target);
}

bool extractor::made_in_flight(int dirfd, const char *base) const {
  struct stat st;
  return fstat(dirfd, &st) != 0 || targets_.count(with_component(identity(st), base, strlen(base)));
}

bool extractor::backup_elsewhere(const job_dir &dir) const {
  const made_backup *b = backup_.last();
  struct stat st;
  return b && (!b->dir || fstat(b->dir->get(), &st) != 0 || st.st_dev != dir.st.st_dev ||
               st.st_ino != dir.st.st_ino);
}

void extractor::give_backup(file_job &job, const job_dir &dir) {
  const char *base = job.name.c_str() + job.base;
  if (options_.backup_type != BACKUP_SIMPLE)
    if (size_t stem = numbered_backup_stem(base))
      job.stem_target = with_component(dir.id, base, stem);
  job.backup = backup_.take_last();
  if (!job.backup) return;
  // The job's own descriptor of the directory: one per job would run out.
  job.backup->dir = dir.fd;
  job.backup_target = with_component(dir.id, job.backup->after_base.c_str(),
                                     job.backup->after_base.size());
  if (options_.verbose_option) listed_backup_in_flight_ = true;
}

void extractor::undo_backup(file_job &job) {
  if (!job.backup) return;
  backup_.undo(*job.backup);
  job.backup.reset();
}

bool extractor::submit_file(const char *name, char typeflag) {
  const tar_stat &m = member();
  // Data that runs into the next volume is written by the loop, which has
  // the file open, as on one thread, when it asks for that volume.
  if (m.sparse || m.st.st_size < 0 || uint64_t(m.st.st_size) > extract_pool::max_job_size ||
      options_.old_files_option == OLD_FILES_OVERWRITE || !checkpoints_allow_job(m.st.st_size) ||
      (options_.multi_volume_option && !buffer_.on_this_volume(uint64_t(m.st.st_size))))
    return false;
  job_place place;
  if (!find_place(name, &place)) return false;
  // A message printed from here on may retire what is in flight, and with
  // it the directory found.
  job_dir dir = *place.dir;
  size_t base = place.base;
  uint64_t target = place.target;
  if (in_flight(dir.key, name, target) || backup_elsewhere(dir) ||
      !room_to_spare(dir, size_t(m.st.st_size)))
    return false;

  extract_fn fun;
  if (!prepare_to_extract(name, typeflag, &fun)) {
    skip_member();
    return true;
  }
  // The removal may have taken directories away.
  if (options_.old_files_option == OLD_FILES_UNLINK_FIRST) forget_dirs();

  std::unique_ptr<file_job> job = pool_->new_job();
  job->dir = dir.fd;
  job->key = dir.key;
  job->name = name;
  job->base = base;
  job->target = target;
  job->typeflag = typeflag;
  job->member.st = m.st;
  job->member.atime = m.atime;
  job->member.mtime = m.mtime;
  job->member.xattr_map = m.xattr_map;
  job->mode = m.st.st_mode & 0777 & ~current_umask_;
  job->invert = attributes_.policy().same_owner ? job->mode & 077 : 0;
  job->born_owned = born_with_archived_owner(dir.st);
  if (job->born_owned) job->invert = 0;
  if (options_.backup_option) give_backup(*job, dir);

  job->reserve(size_t(m.st.st_size));
  buffer_.mv_begin(&member());
  copying_ = job.get();
  for (size_t offset = 0; offset < job->size;) {
    block *data = buffer_.find_next_block();
    if (!data) {
      job->eof = true;
      break;
    }
    size_t n = std::min(buffer_.available_space_after(data), job->size - offset);
    memcpy(job->data.get() + offset, bytes(data), n);
    job->pieces.push_back(n);
    offset += n;
    buffer_.set_next_block_after(data + (n - 1) / BLOCKSIZE);
  }
  copying_ = nullptr;
  buffer_.mv_end();

  if (job->eof) {
    // What was read goes out before the archive is found cut short, as
    // on one thread.
    drain();
    replay(*job);
    return true;
  }
  track(*job, +1);
  pool_->submit(std::move(job), dir.id);
  retire(false);
  return true;
}

// Waits until nothing in flight is at NAME, above or below it (or, for a
// hard link, at its target), so that the loop may make it while the
// workers go on elsewhere. False for the members that look further, for
// the files the loop writes itself, which take long enough for the
// members before them to be in when an interruption comes, as on one
// thread, and for a name whose directory cannot be found: everything in
// flight is waited for then.
bool extractor::settle(const char *name, char typeflag) {
  switch (typeflag) {
    case DIRTYPE:
    case SYMTYPE:
    case CHRTYPE:
    case BLKTYPE:
    case FIFOTYPE:
      break;
    case LNKTYPE:
      if (!settle_name(member().link_target.c_str())) return false;
      break;
    default:
      return false;
  }
  return settle_name(name);
}

bool extractor::settle_name(const char *name) {
  job_place place;
  if (retiring_ || !find_place(name, &place)) return false;
  // Retiring may forget the directory found.
  int key = place.dir->key;
  retire_while([&] { return in_flight(key, name, place.target); });
  return true;
}

template <class Busy>
void extractor::retire_while(Busy busy) {
  retiring_ = true;
  while (busy()) {
    window_entry *e = pool_->oldest(true);
    if (!e) break;
    retire_entry(*e);
  }
  retiring_ = false;
}

// Whether the file system of DIR has room enough that nothing in flight,
// nor the next members, can find it full. Near the end of its space or
// of its inodes, which file finds it full would depend on how the
// workers' writes meet: from then on the loop makes every member itself,
// in its order, as one thread does.
bool extractor::room_to_spare(const job_dir &dir, size_t size) {
  // Looked at again after this much, which the margin covers.
  constexpr size_t checked_jobs = 64;
  constexpr size_t checked_bytes = 4 << 20;
  if (short_of_room_) return false;
  room_jobs_++;
  room_bytes_ += size;
  if (dir.st.st_dev == room_dev_ && room_jobs_ < checked_jobs && room_bytes_ < checked_bytes)
    return true;
  room_dev_ = dir.st.st_dev;
  room_jobs_ = 0;
  room_bytes_ = 0;
  struct statvfs fs;
  if (fstatvfs(dir.fd->get(), &fs) != 0) return true;
  // Twice what may be written before the next look, for the blocks that
  // hold names and maps.
  uint64_t block = fs.f_frsize ? fs.f_frsize : 4096;
  uint64_t files = pool_->entries() + checked_jobs;
  uint64_t bytes = pool_->bytes() + checked_bytes + extract_pool::max_job_size + files * block;
  bool room = uint64_t(fs.f_bavail) * block >= 2 * bytes &&
              (fs.f_files == 0 || uint64_t(fs.f_favail) >= 2 * files);
  short_of_room_ = !room;
  return room;
}

// The mode a directory member is made with: an ordinary user keeps write
// and search permission until the end; set-id and sticky bits, and the
// bits of a directory whose owner will change, wait until the end.
mode_t extractor::dir_creation_mode() const {
  mode_t member_mode = member().st.st_mode;
  mode_t mode = member_mode | (we_are_root_ ? 0 : 0300);
  if (attributes_.policy().same_owner || (member_mode & ~0777)) mode &= 0700;
  return mode;
}

// A directory that is not there yet is made at once, with nothing in
// flight waiting; anything else is left to extract_dir.
bool extractor::make_new_dir(const char *name) {
  if (short_of_room_ || options_.one_file_system_option || member().dumpdir_member ||
      options_.old_files_option == OLD_FILES_UNLINK_FIRST ||
      options_.old_files_option == OLD_FILES_KEEP_NEWER)
    return false;
  int key = paths_.current_root();
  // Its parent is mostly the directory made or used last.
  job_place place;
  if (!find_place(name, &place) || in_flight(key, name, place.target)) return false;
  int dirfd = place.dir->fd->get();
  struct stat parent = place.dir->st;
  const char *base = name + place.base;

  // As the super-user, a directory whose archived owner is the one it is
  // born with gets its whole mode at once, and neither owner nor mode at
  // the end; one in a set-group-id directory would keep the bit it
  // inherits. A checkpoint's command sees the mode one thread gives.
  mode_t member_mode = member().st.st_mode;
  bool born_owned = !(member_mode & ~0777) && !(parent.st_mode & S_ISGID) &&
                    !buffer_.checkpointing().settles() && born_with_archived_owner(parent);
  mode_t mode = born_owned ? member_mode : dir_creation_mode();
  if (mkdirat(dirfd, base, mode) != 0) return false;
  // Held open for the files that usually follow it.
  unique_fd fd(openat(dirfd, base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat id;
  bool have_id = fd && fstat(fd.get(), &id) == 0;
  dirs_.add(name, strlen(name), key, member_attrs(member()),
            (mode ^ member_mode) & 0777 & ~current_umask_,
            born_owned ? PERMSTATE_OWNED : PERMSTATE_ARCHIVED, have_id ? &id : nullptr);
  if (have_id) {
    auto it = known_dirs_.insert_or_assign(dir_key(key, name, strlen(name)),
                                           job_dir{key, {}, id, identity(id), true}).first;
    hold_open(it, std::move(fd));
  }
  return true;
}

// Checkpoints count the records read: a worker's member has its data read
// whole, which on one thread may be skipped by seeking when it is kept or
// cannot be made; and the actions that settle what is in flight find
// the member being written, which only the loop can show them.
bool extractor::checkpoints_allow_job(int64_t size) const {
  const checkpoints &c = buffer_.checkpointing();
  if (!c.checkpoint_interval()) return true;
  return !buffer_.skip_seeks(size) && !(c.settles() && c.due_within(buffer_.records_to_read(size)));
}

void extractor::settle_at_checkpoint(void *self) {
  auto *x = static_cast<extractor *>(self);
  if (x->pool_) x->drain();
}

held_messages *extractor::hold_checkpoint_output(void *self) {
  auto *x = static_cast<extractor *>(self);
  if (file_job *job = x->copying_) {
    // Due before the piece read with it.
    size_t piece = job->pieces.size();
    if (job->due.empty() || job->due.back().piece != piece) job->due.push_back({piece, {}});
    return &job->due.back().output;
  }
  if (!x->pool_ || x->pool_->empty()) return nullptr;
  return &x->pool_->after_newest();
}

void extractor::track(const file_job &job, int delta) {
  targets_.add(job.target, delta);
  job_names_.add(name_key(job.key, job.name.c_str(), job.name.size()), delta);
  if (job.backup_target) targets_.add(job.backup_target, delta);
  if (job.stem_target) targets_.add(job.stem_target, delta);
  if (job.base)
    each_prefix(job.key, job.name.c_str(), job.base,
                [&](uint64_t k) { job_dirs_.add(k, delta); });
}

void extractor::track_dirs(const std::vector<delayed_dirs::record> &dirs, int delta) {
  for (const delayed_dirs::record &d : dirs)
    waiting_dirs_.add(name_key(d.root, d.name.c_str(), d.name.size()), delta);
}

bool extractor::take_nonancestor(const char *name) {
  std::vector<delayed_dirs::record> taken;
  size_t below = dirs_.take_nonancestor(paths_, name, &taken);
  if (!taken.empty()) {
    track_dirs(taken, +1);
    pool_->add_dirs(std::move(taken));
  }
  // A member that comes back into a directory whose attributes wait sees
  // them set first, as on one thread, so that the directory is taken
  // back; what came after them in the window is elsewhere and goes on.
  if (!waiting_dirs_.empty() && !retiring_) retire_while([&] { return waiting_above(name); });
  return dirs_.take_back_parent(paths_, name, below);
}

bool extractor::waiting_above(const char *name) const {
  bool waiting = false;
  each_prefix(paths_.key_of(name), name, strlen(name),
              [&](uint64_t k) { waiting = waiting || waiting_dirs_.count(k); });
  return waiting;
}

void extractor::retire(bool all) {
  if (retiring_) return;
  retiring_ = true;
  bool relieve = pool_->full();
  while (window_entry *e = pool_->oldest(all || (relieve && pool_->crowded()))) retire_entry(*e);
  retiring_ = false;
  if (all) forget_dirs();
}

// What E holds is done, or left for the loop to do now; then it goes.
void extractor::retire_entry(window_entry &e) {
  if (file_job *job = e.job.get()) {
    track(*job, -1);
    if (job->redo) {
      replay(*job);
    } else {
      release_messages(job->messages);
      if (job->failed) undo_backup(*job);
    }
    // A member kept as it was says nothing of its own.
    job->release_due(SIZE_MAX);
  } else {
    track_dirs(e.dirs, -1);
    apply_dirs(e.dirs);
  }
  if (e.after) {
    release_messages(*e.after);
    e.after.reset();
  }
  pool_->pop();
}

// A directory still held open since it was made here is the one recorded:
// its attributes are set through its descriptor, with no need to look it
// up. (Those reached by a walk are held by a path descriptor, which sets
// nothing.)
void extractor::apply_dirs(const std::vector<delayed_dirs::record> &dirs) {
  for (const delayed_dirs::record &d : dirs) {
    auto it = known_dirs_.find(dir_key(d.root, d.name.c_str(), d.name.size()));
    bool recorded = !d.check_for_renamed && d.have_id && d.real.empty() && !d.reentered;
    if (recorded && it != known_dirs_.end() && it->second.made && it->second.fd &&
        it->second.st.st_dev == d.dev && it->second.st.st_ino == d.ino) {
      attributes_.set_stat({it->second.fd->get(), -1, nullptr, d.name.c_str()}, d.attrs, nullptr,
                           d.invert_permissions, d.state, DIRTYPE);
      dirs_.applied(d);
    } else {
      dirs_.apply_taken(paths_, {d});
    }
    // Its mode may have changed: a member that comes back looks it up again.
    if (it != known_dirs_.end()) {
      if (last_parent_ == &it->second) last_parent_ = nullptr;
      known_dirs_.erase(it);
    }
  }
}

// JOB, which a worker left untouched, made in its turn as on one thread.
void extractor::replay(file_job &job) {
  int root = paths_.current_root();
  paths_.use_root(job.key);
  replaying_ = &job;
  member_regained_access_ = false;
  // The oldest in flight: what it lists comes out at once.
  if (listing_hold_) listing_.redirect(nullptr);
  if (extract_file(job.name.c_str(), job.typeflag) != 0) undo_backup(job);
  if (listing_hold_) listing_.redirect(listing_hold_);
  replaying_ = nullptr;
  paths_.use_root(root);
}

void extractor::before_message(void *self) {
  auto *x = static_cast<extractor *>(self);
  x->pass_listing();
  if (x->pool_ && !x->pool_->empty()) x->drain();
}

bool extractor::listing_shares_messages() const {
  return !options_.stdlis || same_file(fileno(options_.stdlis), STDERR_FILENO);
}

// What the listing held goes after what is in flight, or out at once when
// nothing is.
void extractor::pass_listing() {
  if (!listing_hold_ || !pool_ || fflush(listing_hold_) != 0 || !listing_size_) return;
  if (pool_->empty()) {
    fflush(stdout);
    fwrite(listing_text_, 1, listing_size_, options_.stdlis);
    fflush(options_.stdlis);
  } else {
    pool_->after_newest().text.append(listing_text_, listing_size_);
  }
  rewind(listing_hold_);
}

void extractor::end_listing_hold() {
  if (!listing_hold_) return;
  listing_.redirect(nullptr);
  fclose(listing_hold_);
  free(listing_text_);
  listing_hold_ = nullptr;
  listing_text_ = nullptr;
  listing_size_ = 0;
}

void extractor::work(void *self, file_job &job, worker_output &output) {
  hold_messages(&job.messages);
  static_cast<const extractor *>(self)->make_file(job, output);
  hold_messages(nullptr);
  // The directory is closed by whoever is done with it last, mostly a worker.
  job.dir.reset();
}

// A worker's part: the file made and filled, its attributes set. Whatever
// goes wrong before anything changed is left to the loop, which knows how
// to recover.
void extractor::make_file(file_job &job, worker_output &output) const {
  int dirfd = job.dir->get();
  const char *name = job.name.c_str();
  const char *base = name + job.base;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const mode_t mode = job.mode ^ job.invert;
  output.begin(dirfd, base);
  int fd = openat(dirfd, base, flags, mode);
  bool kept = false;
  if (fd < 0 && errno == EEXIST) {
    switch (options_.old_files_option) {
      case OLD_FILES_KEEP:
      case OLD_FILES_SKIP:
        kept = true;
        break;
      case OLD_FILES_DEFAULT:
      case OLD_FILES_NO_OVERWRITE_DIR:
        // What is there goes unless it is a directory, which only the loop
        // may take away.
        if (unlinkat(dirfd, base, 0) == 0) fd = openat(dirfd, base, flags, mode);
        break;
      case OLD_FILES_OVERWRITE:
      case OLD_FILES_UNLINK_FIRST:
      case OLD_FILES_KEEP_NEWER:
        break;
    }
  }
  output.opened(fd >= 0);
  if (fd < 0) {
    job.redo = !kept;
    return;
  }
  // As on one thread, an interruption removes the file until its data is in.
  bool complete = write_pieces(fd, name, job, true);
  if (!complete) unlinkat(dirfd, base, 0);
  output.end();
  if (complete)
    attributes_.set_stat({fd, dirfd, base, name}, member_attrs(job.member), nullptr, job.invert,
                         job.born_owned ? PERMSTATE_OWNED : PERMSTATE_ARCHIVED, job.typeflag);
  if (close(fd) != 0) {
    close_error(name);
    complete = false;
  }
  job.failed = !complete;
}
