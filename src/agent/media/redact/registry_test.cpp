#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/media/redact/redact.h"
#include "testing/error_matchers.h"

namespace kestrova::redact {
namespace {

using capture::Rect;

std::vector<std::string> IDs(const Snapshot& s) {
  std::vector<std::string> out;
  for (const Entry& e : s.Entries()) out.push_back(e.ID);
  return out;
}

TEST(Registry, VersionsCountPublications) {
  auto reg = NewRegistry();
  Snapshot s0 = reg->Snapshot();
  EXPECT_EQ(s0.Version(), 0u);
  EXPECT_EQ(s0.Len(), 0u);

  ASSERT_FALSE(reg->Set("panel", Rect{10, 10, 110, 60}, kSourcePanel));
  EXPECT_EQ(reg->Snapshot().Version(), 1u);
  // An identical entry publishes nothing.
  ASSERT_FALSE(reg->Set("panel", Rect{10, 10, 110, 60}, kSourcePanel));
  EXPECT_EQ(reg->Snapshot().Version(), 1u);
  // A different source or position does.
  ASSERT_FALSE(reg->Set("panel", Rect{10, 10, 110, 60}, kSourceConsent));
  EXPECT_EQ(reg->Snapshot().Version(), 2u);
  ASSERT_FALSE(reg->Set("panel", Rect{11, 10, 110, 60}, kSourceConsent));
  EXPECT_EQ(reg->Snapshot().Version(), 3u);

  EXPECT_FALSE(reg->Remove("nothing"));
  EXPECT_EQ(reg->Snapshot().Version(), 3u);
  EXPECT_TRUE(reg->Remove("panel"));
  EXPECT_EQ(reg->Snapshot().Version(), 4u);
  EXPECT_EQ(reg->Snapshot().Len(), 0u);
  EXPECT_FALSE(reg->Remove("panel"));

  // Old snapshots keep what they saw.
  EXPECT_EQ(s0.Version(), 0u);
  EXPECT_EQ(s0.Len(), 0u);
}

TEST(Registry, SetStoresCanonicalSortedEntries) {
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->Set("b", Rect{100, 200, 10, 20}, kSourceConsent));  // reversed corners
  ASSERT_FALSE(reg->Set("a", Rect{0, 0, 1, 1}, kSourcePanel));
  ASSERT_FALSE(reg->Set("B", Rect{0, 0, 1, 1}, kSourcePanel));
  ASSERT_FALSE(reg->Set("\xc3\xa9", Rect{0, 0, 1, 1}, kSourcePanel));  // é sorts after ASCII
  Snapshot s = reg->Snapshot();
  EXPECT_EQ(IDs(s), (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
  const Entry& b = s.View()[2];
  EXPECT_EQ(b.Rect, (Rect{10, 20, 100, 200}));
  EXPECT_EQ(b.Source, kSourceConsent);

  // Entries hands out a copy: changing it cannot reach the published state.
  std::vector<Entry> copy = s.Entries();
  copy[0].ID = "changed";
  copy.clear();
  EXPECT_EQ(IDs(s), (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
  EXPECT_EQ(IDs(Snapshot()), std::vector<std::string>{});
}

TEST(Registry, SetRefusesBadInput) {
  auto reg = NewRegistry();
  base::Error err = reg->Set("", Rect{0, 0, 5, 5}, kSourcePanel);
  EXPECT_TRUE(err.SameAs(ErrEmptyID));
  EXPECT_EQ(err.Text(), "redact: empty rectangle id");

  err = reg->Set("x", Rect{0, 0, 5, 5}, Source("overlay"));
  EXPECT_EQ(err.Text(), "redact: unknown rectangle source: \"overlay\"");
  EXPECT_THAT(err, testing::IsError(ErrUnknownSource));
  EXPECT_THAT(reg->Set("x", Rect{0, 0, 5, 5}, Source()), testing::IsError(ErrUnknownSource));

  err = reg->Set("consent-1", Rect{0, 5, 10, 5}, kSourceConsent);  // zero height
  EXPECT_EQ(err.Text(), "redact: empty rectangle: \"consent-1\"");
  EXPECT_THAT(err, testing::IsError(ErrEmptyRect));
  EXPECT_THAT(reg->Set("w", Rect{7, 0, 7, 10}, kSourceConsent), testing::IsError(ErrEmptyRect));

  EXPECT_EQ(reg->Snapshot().Version(), 0u);  // nothing published
}

TEST(Registry, ReadersSeeWholeStatesWhileWritersPublish) {
  auto reg = NewRegistry();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      while (!stop.load()) {
        Snapshot s = reg->Snapshot();
        if (s.Version() < last) ++bad;
        last = s.Version();
        // Every state a reader sees is complete and sorted.
        auto v = s.View();
        for (size_t k = 1; k < v.size(); ++k) {
          if (!(v[k - 1].ID < v[k].ID)) ++bad;
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    ASSERT_FALSE(reg->Set(i % 2 ? "a" : "b", Rect{i, 0, i + 10, 10}, kSourcePanel));
    if (i % 7 == 0) reg->Remove("a");
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Union, NamesAndVersions) {
  auto r1 = NewRegistry(), r2 = NewRegistry();
  ASSERT_FALSE(r1->Set("a", Rect{0, 0, 10, 10}, kSourcePanel));
  ASSERT_FALSE(r1->Set("same", Rect{5, 5, 6, 6}, kSourceConsent));
  ASSERT_FALSE(r2->Set("a", Rect{20, 0, 30, 10}, kSourcePanel));  // same id, moved
  ASSERT_FALSE(r2->Set("same", Rect{5, 5, 6, 6}, kSourceConsent));
  ASSERT_FALSE(r2->Set("0", Rect{1, 1, 2, 2}, kSourceConsent));

  Snapshot u = Union(r1->Snapshot(), r2->Snapshot());
  EXPECT_EQ(u.Version(), 0u);
  EXPECT_EQ(IDs(u), (std::vector<std::string>{"0", "a", "a'", "same"}));
  EXPECT_EQ(u.View()[1].Rect, (Rect{0, 0, 10, 10}));
  EXPECT_EQ(u.View()[2].Rect, (Rect{20, 0, 30, 10}));

  // A name already taken by a renamed entry takes another apostrophe.
  auto r3 = NewRegistry();
  ASSERT_FALSE(r3->Set("a", Rect{40, 0, 50, 10}, kSourcePanel));
  Snapshot uu = Union(u, r3->Snapshot());
  EXPECT_EQ(IDs(uu), (std::vector<std::string>{"0", "a", "a'", "a''", "same"}));

  // Null snapshots give an empty, non-null result of version 0.
  Snapshot none = Union(Snapshot(), Snapshot());
  EXPECT_NE(none.state(), nullptr);
  EXPECT_EQ(none.Len(), 0u);
  EXPECT_EQ(none.Version(), 0u);
  EXPECT_EQ(IDs(Union(Snapshot(), r2->Snapshot())), (std::vector<std::string>{"0", "a", "same"}));
}

}  // namespace
}  // namespace kestrova::redact
