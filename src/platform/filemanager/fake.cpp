#include "platform/filemanager/fake.h"

namespace kestrova::filemanager {

namespace {
class fakeStarted final : public Started {
 public:
  fakeStarted(std::function<void()> reaped, base::Error err)
      : reaped_(std::move(reaped)), err_(std::move(err)) {}
  base::Error Wait(const base::Context&) override {
    reaped_();
    return err_;
  }

 private:
  std::function<void()> reaped_;
  base::Error err_;
};
}  // namespace

void FakeFileManager::Script(std::vector<Result> results) {
  std::lock_guard lock(mu_);
  results_.assign(results.begin(), results.end());
}

base::Result<std::unique_ptr<Started>> FakeFileManager::Show(const base::Context&,
                                                             const std::string& path) {
  Result r;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(path);
    if (!results_.empty()) {
      r = results_.front();
      results_.pop_front();
    }
  }
  if (r.err) return base::Fail(r.err);
  if (!r.spawn) return std::unique_ptr<Started>();
  auto st = st_;
  return std::unique_ptr<Started>(std::make_unique<fakeStarted>(
      [st] {
        std::lock_guard lock(st->mu);
        ++st->reaped;
      },
      r.wait_err));
}

std::vector<std::string> FakeFileManager::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeFileManager::Reaped() const {
  std::lock_guard lock(st_->mu);
  return st_->reaped;
}

}  // namespace kestrova::filemanager
