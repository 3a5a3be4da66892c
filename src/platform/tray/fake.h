// A tray for tests: keeps the menu in memory; tests play the user (Choose, Activate) and the
// desktop (SetHostAvailable). Handlers run on the calling thread, as the UI thread would run
// them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/tray/tray.h"

namespace kestrova::tray {

class FakeTray final : public Tray {
 public:
  FakeTray(Options opts, Handlers handlers);

  void Update(const Item& item) override;
  bool HostAvailable() const override;

  // The menu as shown now.
  std::vector<Item> Menu() const;
  // The item with this id; an empty item when there is none.
  Item Find(const std::string& id) const;
  const Options& options() const { return opts_; }
  int updates() const;

  // The user chooses an item: ignored, like a real menu, when it is disabled, hidden or a
  // separator; otherwise on_item runs.
  void Choose(const std::string& id);
  // The icon's secondary activation: runs the activate item's action.
  void Activate();
  void SetHostAvailable(bool available);

 private:
  const Options opts_;
  const Handlers handlers_;
  mutable std::mutex mu_;
  std::vector<Item> menu_;
  bool host_ = true;
  int updates_ = 0;
};

}  // namespace kestrova::tray
