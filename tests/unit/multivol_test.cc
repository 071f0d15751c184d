#include "src/ops/multivol.h"

#include <gtest/gtest.h>

#include <string>

#include "src/ops/operations.h"

namespace {

TEST(DropVolumeLabelSuffix, Table) {
  struct Case {
    const char *label;
    bool dropped;
    const char *base;
  } cases[] = {
      {"Backup Volume 12", true, "Backup"},
      {"Backup Volume 1", true, "Backup"},
      {"My Backup Volume 3", true, "My Backup"},
      {"Backup Volume ", true, "Backup"},       // no digits: the suffix still ends there
      {"B Volume 7", true, "B"},                // one character before it is enough
      {" Volume 7", false, ""},                 // nothing before the suffix
      {"Volume 7", false, ""},
      {"Backup", false, ""},
      {"Backup Volume 1x", false, ""},          // the digits must end the label
      {"Backup volume 1", false, ""},           // the word is matched exactly
      {"Backup  Volume1", false, ""},
      {"12345", false, ""},
      {"", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string base = "untouched";
    ASSERT_EQ(drop_volume_label_suffix(c.label, &base), c.dropped);
    if (c.dropped) {
      EXPECT_EQ(base, c.base);
    }
  }
}

}  // namespace
