// The name list of an incremental creation: the names given, with every
// directory below them scanned and entered.
#pragma once

// Incremental creation: the name list sorted, without duplicates, with
// every directory below the names scanned and entered; with
// --listed-incremental the snapshot is read first.
void collect_and_sort_names();
