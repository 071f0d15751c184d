// The name list of an incremental creation: the names given, with every
// directory below them scanned and entered.
#pragma once

struct tar_options;
class name_list;
class incremental_dump;

// Incremental creation: NAMES sorted, without duplicates, with every
// directory below the names scanned by DUMP and entered; with
// --listed-incremental the snapshot is read first.
void collect_and_sort_names(const tar_options &options, name_list &names, incremental_dump &dump);
