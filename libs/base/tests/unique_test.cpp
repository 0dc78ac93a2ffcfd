#include "base/unique.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Thing {
  int id;
};

std::vector<int>& freed() {
  static std::vector<int> ids;
  return ids;
}

void free_thing(Thing* t) {
  freed().push_back(t->id);
  delete t;
}

// A C-style release function taking an untyped pointer, as GLib's g_object_unref does.
void free_untyped(void* p) { free_thing(static_cast<Thing*>(p)); }

TEST(Unique, ReleasesOnceWithTheLibrarysFunctionAndNeverANull) {
  freed().clear();
  {
    base::Unique<Thing, free_thing> a{new Thing{1}};
    base::Unique<Thing, free_untyped> b{new Thing{2}};
    base::Unique<Thing, free_thing> empty;
    base::Unique<Thing, free_thing> moved = std::move(a);
    EXPECT_EQ(a, nullptr);
    moved.reset(new Thing{3});
    EXPECT_EQ(freed(), (std::vector<int>{1}));
    Thing* kept = b.release();
    EXPECT_EQ(kept->id, 2);
    delete kept;
  }
  EXPECT_EQ(freed(), (std::vector<int>{1, 3}));
  static_assert(sizeof(base::Unique<Thing, free_thing>) == sizeof(Thing*), "the owner is one pointer");
}

}  // namespace
