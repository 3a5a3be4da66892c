#include "platform/x11/workarea.h"

#include <gtest/gtest.h>

#include "platform/x11/plainwindow.h"
#include "testing/error_matchers.h"

namespace kestrova::x11 {
namespace {

TEST(WorkAreaTest, ChoosesTheActiveMonitorElseTheOneAtTheOrigin) {
  const std::vector<MonitorInfo> mons = {{"a", 0, 0, 1920, 1080, true},
                                         {"b", 1920, 0, 1280, 1024, false}};
  struct Case {
    std::optional<std::pair<int, int>> active;
    std::optional<AreaRect> workarea;
    std::optional<AreaRect> want;
  } cases[] = {
      {std::nullopt, std::nullopt, AreaRect{0, 0, 1920, 1080}},
      {std::pair{2000, 10}, std::nullopt, AreaRect{1920, 0, 3200, 1024}},
      {std::pair{5000, 500}, std::nullopt, AreaRect{1920, 0, 3200, 1024}},  // nearest
      {std::pair{-50, 500}, std::nullopt, AreaRect{0, 0, 1920, 1080}},
      // The desktop's work area (both monitors less a top panel) cuts the chosen one.
      {std::pair{2000, 10}, AreaRect{0, 32, 3200, 1080}, AreaRect{1920, 32, 3200, 1024}},
      // A work area off the monitor leaves the monitor whole.
      {std::nullopt, AreaRect{4000, 0, 5000, 100}, AreaRect{0, 0, 1920, 1080}},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseWorkArea(mons, c.active, c.workarea), c.want);
  EXPECT_EQ(ChooseWorkArea({{"far", 100, 100, 10, 10, false}}, std::nullopt, std::nullopt),
            std::nullopt);
  EXPECT_EQ(ChooseWorkArea({}, std::pair{0, 0}, std::nullopt), std::nullopt);
}

TEST(WorkAreaTest, DisplayHasAWorkAreaAndWindowsTakeTheUrgencyHint) {
  auto area = ActiveWorkArea();
  ASSERT_OK(area);
  ASSERT_TRUE(area->has_value());
  EXPECT_LT((*area)->x0, (*area)->x1);
  EXPECT_LT((*area)->y0, (*area)->y1);

  auto w = PlainWindow::Create(10, 10, 50, 50, false);
  ASSERT_OK(w);
  EXPECT_THAT(Urgent((*w)->id()), testing::HoldsValue(false));
  ASSERT_OK(SetUrgency((*w)->id(), true));
  EXPECT_THAT(Urgent((*w)->id()), testing::HoldsValue(true));
  ASSERT_OK(SetUrgency((*w)->id(), false));
  EXPECT_THAT(Urgent((*w)->id()), testing::HoldsValue(false));
  EXPECT_FALSE(SetUrgency(0x7fffff, true).IsNull());
}

}  // namespace
}  // namespace kestrova::x11
