/*
 * Cleans a name in two passes: the transform expressions first, then a cut that drops unsafe
 * leading parts and the requested number of components. The cut follows the expressions, so a
 * prefix they introduce is removed too. Removed prefixes are recorded in the global diagnostics
 * object, which the final query reads back.
 */
#include "src/members/safe_names.h"

#include <cstring>
#include <functional>
#include <string_view>

#include "src/diag/diag.h"
#include "src/members/names.h"
#include "src/members/transform.h"
#include "src/options/options.h"
#include "support/prefix.h"

namespace {

// The safety step applied after the --transform expressions.
void decode_xform(const tar_options &options, std::string *name, int kind) {
  switch (kind) {
    case XFORM_SYMLINK:
      return;
    case XFORM_REGFILE:
    case XFORM_LINK: {
      const char *safe = safer_name_suffix(name->c_str(), kind == XFORM_LINK,
                                           options.absolute_names_option);
      std::less_equal<const char *> le;  // SAFE may be a literal, outside NAME
      // std::less_equal orders even unrelated pointers, which a bare <= does not guarantee. A
      // suffix inside the buffer is erased down to in place.
      if (le(name->data(), safe) && le(safe, name->data() + name->size()))
        name->erase(0, size_t(safe - name->data()));
      else
        name->assign(safe);
      break;
    }
  }
  // Components are counted after the unsafe prefix is gone: "../a/b" less one gives "b", not
  // "a/b".
  if (options.strip_name_components) {
    long prefix = stripped_prefix_len(name->c_str(), options.strip_name_components);
    // A name with too few components is erased whole and left empty for the caller to handle.
    size_t len = prefix < 0 ? name->size() : size_t(prefix);
    // "a//b" less one component must not become the absolute "/b".
    while (len < name->size() && (*name)[len] == '/') len++;
    name->erase(0, len);
  }
}

}  // namespace

bool transform_member_name(const tar_options &options, const name_transform &transform,
                           std::string *name, int kind) {
  // The safety step follows whether or not an expression applied, and so
  // the name counts as changed either way.
  transform.apply(name, kind);
  decode_xform(options, name, kind);
  return true;
}


const char *safer_name_suffix(const char *file_name, bool link_target, bool absolute_names) {
  const char *p = file_name;
  if (!absolute_names) {
    size_t prefix_len = 0;
    // Each pass starts at a component, so "..a" does not count. For "a/../b" prefix_len becomes 4,
    // and the slash skip below makes it 5, leaving "b".
    for (size_t i = 0; file_name[i];) {
      if (file_name[i] == '.' && file_name[i + 1] == '.' &&
          (file_name[i + 2] == '/' || file_name[i + 2] == '\0'))
        prefix_len = i + 2;
      while (file_name[i] && file_name[i] != '/') i++;
      while (file_name[i] == '/') i++;
    }
    p = file_name + prefix_len;
    while (*p == '/') p++;
    prefix_len = size_t(p - file_name);
    if (prefix_len) {
      removed_prefix_kind kind = link_target ? PREFIX_HARD_LINK_TARGET : PREFIX_MEMBER_NAME;
      if (diagnostics.removed.note(kind, std::string_view(file_name, prefix_len))) {
        if (link_target)
          error(0, 0, "Removing leading `%.*s' from hard link targets", int(prefix_len), file_name);
        else
          error(0, 0, "Removing leading `%.*s' from member names", int(prefix_len), file_name);
      }
    }
  }

  if (!*p) {
    // A name such as "/" that was used up by the prefix removal skips this message; only an
    // originally empty name gets it.
    if (p == file_name) {
      if (link_target)
        error(0, 0, "Substituting `.' for empty hard link target");
      else
        error(0, 0, "Substituting `.' for empty member name");
    }
    p = ".";
  }
  return p;
}

bool removed_prefixes_p() { return diagnostics.removed.any(); }
