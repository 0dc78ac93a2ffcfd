#include "base/unique.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/handle.hpp"

namespace {

struct Thing {
  int id;
};

std::vector<int>& freed() {
  static std::vector<int> ids;
  return ids;
}

// Owner: the test's own library object.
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
    std::unique_ptr<Thing> kept{b.release()};
    EXPECT_EQ(kept->id, 2);
  }
  EXPECT_EQ(freed(), (std::vector<int>{1, 3}));
  static_assert(sizeof(base::Unique<Thing, free_thing>) == sizeof(Thing*), "the owner is one pointer");
}

// A library whose handles are numbers released on a connection, as X11's XFreePixmap(display, pixmap).
struct Connection {
  std::vector<std::pair<int, int>> released;  // (connection id, handle)
  int id = 0;
};

void free_on(Connection* c, int handle) { c->released.emplace_back(c->id, handle); }

std::vector<int>& freed_ids() {
  static std::vector<int> ids;
  return ids;
}

void free_id(int handle) { freed_ids().push_back(handle); }

TEST(Handle, ReleasesOnceWithItsContextAndNeverTheEmptyValue) {
  Connection one{{}, 1};
  Connection two{{}, 2};
  {
    using Pixmap = base::Handle<int, free_on, Connection*>;
    Pixmap a{&one, 10};
    Pixmap empty;
    Pixmap moved = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(moved.get(), 10);
    EXPECT_EQ(moved.context(), &one);
    moved.reset(&two, 20);  // 10 goes on the first connection
    EXPECT_EQ(one.released, (std::vector<std::pair<int, int>>{{1, 10}}));
    Pixmap kept{&two, 30};
    EXPECT_EQ(kept.release(), 30);
    Pixmap assigned{&one, 40};
    assigned = std::move(moved);  // 40 goes; 20 now belongs to `assigned`, on the second connection
    EXPECT_EQ(one.released, (std::vector<std::pair<int, int>>{{1, 10}, {1, 40}}));
  }
  EXPECT_EQ(two.released, (std::vector<std::pair<int, int>>{{2, 20}}));
}

TEST(Handle, WithoutContextTakesTheEmptyValueGiven) {
  freed_ids().clear();
  {
    using Segment = base::Handle<int, free_id, void, -1>;
    Segment zero{0};  // a valid handle here: only -1 is empty
    Segment none;
    EXPECT_TRUE(zero);
    EXPECT_FALSE(none);
    EXPECT_EQ(none.get(), -1);
    none.reset(5);
    zero.reset();
    EXPECT_EQ(freed_ids(), (std::vector<int>{0}));
  }
  EXPECT_EQ(freed_ids(), (std::vector<int>{0, 5}));
  static_assert(sizeof(base::Handle<int, free_id, void, -1>) == sizeof(int), "the owner is the handle alone");
}

}  // namespace
