// Backslash escapes in texts read from files and options.
#pragma once

// Undoes backslash escapes in place; false when an unknown one was left.
bool unquote_string(char *string);
