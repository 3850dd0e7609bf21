// The class library's collections: which notifications an item's life brings, in which order,
// and an add that its notification refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Components/winlayer/Classes.h"

using namespace winlayer;

namespace {

class Recording : public TCollection {
 public:
  Recording() : TCollection([](TCollection* c) { return new TCollectionItem(c); }) {}
  ~Recording() override {
    BeginUpdate();
    Clear();
  }
  std::vector<std::string> log;
  bool refuseAdds = false;

 protected:
  void Notify(TCollectionItem* item, TCollectionNotification action) override {
    static const char* const kNames[] = {"added", "extracting", "deleting"};
    log.push_back(std::string(kNames[action]) + " " + std::to_string(item->ID()) + " at " +
                  std::to_string(item->Index()));
    if (action == cnAdded && refuseAdds) Abort();
    if (action == cnExtracting) throw std::runtime_error("a removal cannot be refused");
  }
};

TEST(CollectionTest, EachJoinAndLeaveIsAnnouncedWhileTheItemHasItsPlace) {
  Recording c;
  c.Add();
  c.Add();
  TCollectionItem* third = c.Add();
  EXPECT_EQ(third->Index(), 2);
  c.Delete(0);
  delete third;  // freed directly
  EXPECT_EQ(c.Count(), 1);
  c.Clear();
  EXPECT_EQ(c.log, (std::vector<std::string>{"added 0 at 0", "added 1 at 1", "added 2 at 2", "deleting 0 at 0",
                                             "extracting 0 at 0", "extracting 2 at 1", "extracting 1 at 0"}));
  EXPECT_EQ(c.Count(), 0);
}

TEST(CollectionTest, AnAddItsNotificationRefusesLeavesNothingBehind) {
  Recording c;
  c.Add();
  c.refuseAdds = true;
  EXPECT_THROW(c.Add(), EAbort);
  EXPECT_EQ(c.Count(), 1);
  EXPECT_EQ(c.log.back(), "extracting 1 at 1");
  // An item moved to another collection leaves the first and joins the second.
  Recording other;
  c.refuseAdds = false;
  c.Items(0)->SetCollection(&other);
  EXPECT_EQ(c.Count(), 0);
  EXPECT_EQ(other.Count(), 1);
  EXPECT_THROW(other.Items(1), std::out_of_range);
}

TEST(CollectionTest, TextsReadAsIntegersOrAreRefused) {
  struct Row {
    const char* text;
    bool ok;
    int value;
  } rows[] = {{"8080", true, 8080}, {"-12", true, -12}, {" 7", true, 7}, {"2147483647", true, 2147483647},
              {"2147483648", false, 0}, {"", false, 0}, {"80x", false, 0}, {"eighty", false, 0}, {"-", false, 0}};
  for (const Row& row : rows) {
    if (row.ok) {
      EXPECT_EQ(StrToInt(row.text), row.value) << row.text;
    } else {
      try {
        StrToInt(row.text);
        ADD_FAILURE() << row.text << " was read";
      } catch (const EConvertError& e) {
        EXPECT_EQ(std::string(e.what()), std::string("'") + row.text + "' is not a valid integer value");
      }
    }
  }
}

}  // namespace
