// The indicator over the platform's bar window.
#include "desktop/service/indicator.h"
#include "platform/x11/securebar.h"

namespace kestrova::service {

namespace {

std::vector<x11::BarRow> barRowsOf(const std::vector<IndicatorRow>& rows) {
  std::vector<x11::BarRow> out;
  out.reserve(rows.size());
  for (const IndicatorRow& r : rows) out.push_back({r.Before, r.Code, r.After, r.Note});
  return out;
}

class barIndicator final : public Indicator {
 public:
  explicit barIndicator(std::unique_ptr<x11::SecureBar> bar) : bar_(std::move(bar)) {}
  base::Error show(const std::vector<IndicatorRow>& rows, base::Duration limit) override {
    return bar_->Show(barRowsOf(rows), limit);
  }
  base::Error Close() override { return bar_->Close(); }
  const base::Context& Done() const override { return bar_->Done(); }

 private:
  std::unique_ptr<x11::SecureBar> bar_;
};

}  // namespace

base::Result<std::unique_ptr<Indicator>> StartIndicator(const std::vector<IndicatorRow>& rows) {
  auto bar = x11::SecureBar::Start(barRowsOf(rows));
  if (!bar) return base::Fail(bar.error());
  return std::unique_ptr<Indicator>(std::make_unique<barIndicator>(std::move(*bar)));
}

}  // namespace kestrova::service
