// Adding to an existing archive: append (-r), update (-u) and catenate
// (-A). The archive is read to its end-of-archive marker and the new
// members are written over that marker.
#pragma once

// The whole operation, for the subcommand in force.
void update_archive();

// Copies the file FILE_NAME, expected to be an archive, byte for byte into
// the archive at the write position, padding its last block with zeros.
// Open, stat and close failures are reported and leave the run going; a
// read failure or a file that ends early is fatal.
void append_file(const char *file_name);
