// Listing members: the --list action and the verbose lines every operation
// prints.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "src/codecs/tar.h"
#include "src/members/header_write.h"

class member_data;
class member_reader;
class record_buffer;
struct tar_options;

// The listing of the run: the --list action and the verbose lines, with
// what it keeps from member to member. The members are READER's; the
// block numbers those of BUFFER.
class listing_state final : public header_printer {
 public:
  listing_state(const tar_options &options, record_buffer &buffer, member_reader &reader,
                member_data &data)
      : options_(options), buffer_(buffer), reader_(reader), data_(data) {}
  listing_state(const listing_state &) = delete;
  listing_state &operator=(const listing_state &) = delete;

  // The --list member action on the reader's current member.
  void list_archive();

  // The verbose line of ST, whose header is BLK. BLOCK_ORDINAL (negative:
  // the current block) is printed with --block-number. print_header first
  // prints a pax volume label not yet shown.
  void print_header(tar_stat *st, block *blk, int64_t block_ordinal) override;
  void simple_print_header(tar_stat *st, block *blk, int64_t block_ordinal);

  // Prints the volume label as a 'V' line.
  void print_volume_label();

  // From now on the listing goes to OUT, or to its stream when null.
  void redirect(FILE *out) { out_ = out; }

  // The line for a directory that extraction creates on its own: the first
  // LENGTH bytes of FILE_NAME, with permissions MODE.
  void print_for_mkdir(const char *file_name, size_t length, mode_t mode);

  // Widths of the date and of the owner/group/size columns of the long
  // listing; they grow to the widest value printed so far and never shrink.
  int datewidth = 16;  // "YYYY-MM-DD HH:MM"
  int ugswidth = 19;   // "user/group    size"
  // The volume label has been printed for this archive.
  bool volume_label_printed = false;
  // The quoted names of the line being printed; kept so that listing does
  // not allocate once it has seen the longest names.
  std::string quoted_name;
  std::string quoted_link;
  // The record the volume label is printed from, kept for its capacity.
  tar_stat volume_stat;

 private:
  template <size_t N>
  const char *owner_text(const std::string &name, const char (&field)[N], uint64_t id,
                         bool from_pax, int64_t (*signed_reader)(const char *, size_t), char *buf,
                         size_t bufsize) const;
  const std::string &shown_name(const tar_stat *st) const;
  void print_block_number(int64_t block_ordinal) const;
  char type_letter(char type, const std::string &shown);
  void print_line_end(char type, const tar_stat *st, const block *blk);
  void put_quoted_name(const std::string &name);

  FILE *out() const { return out_ ? out_ : options_.stdlis; }

  const tar_options &options_;
  record_buffer &buffer_;
  member_reader &reader_;
  member_data &data_;
  FILE *out_ = nullptr;
};

// Prints a dumpdir's SIZE bytes of entries, one per line.
void list_dumpdir(FILE *stdlis, const char *buffer, size_t size);


// Applies --quoting-style=NAME; "help" lists the styles and exits.
void tar_set_quoting_style(const char *name);
