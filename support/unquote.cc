/*
 * Decodes escapes in one pass, reading and writing the same NUL-terminated buffer. No escape
 * yields more bytes than it takes, so the write position never passes the read position.
 */
#include "support/unquote.h"

bool unquote_string(char *string) {
  bool result = true;
  char *src = string;
  char *dst = string;
  while (*src) {
    if (*src != '\\') {
      *dst++ = *src++;
      continue;
    }
    switch (src[1]) {
      case '\\': *dst++ = '\\'; src += 2; break;
      case 'a': *dst++ = '\a'; src += 2; break;
      case 'b': *dst++ = '\b'; src += 2; break;
      case 'f': *dst++ = '\f'; src += 2; break;
      case 'n': *dst++ = '\n'; src += 2; break;
      case 'r': *dst++ = '\r'; src += 2; break;
      case 't': *dst++ = '\t'; src += 2; break;
      case 'v': *dst++ = '\v'; src += 2; break;
      case '?': *dst++ = 0177; src += 2; break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        int value = 0;
        int digits = 0;
        src++;
        // Stops after three digits: \1018 gives 'A' (octal 101) and then a plain '8'.
        while (digits < 3 && *src >= '0' && *src <= '7') {
          value = value * 8 + (*src++ - '0');
          digits++;
        }
        *dst++ = (char)(value & 0xff);
        break;
      }
      // Copies only the backslash; the next round handles what follows, so a backslash at the end
      // stops at the NUL.
      default:
        *dst++ = *src++;
        result = false;
        break;
    }
  }
  *dst = '\0';
  return result;
}
