#include "platform/tray/fake.h"

namespace kestrova::tray {

FakeTray::FakeTray(Options opts, Handlers handlers)
    : opts_(std::move(opts)), handlers_(std::move(handlers)), menu_(opts_.menu) {}

void FakeTray::Update(const Item& item) {
  std::lock_guard l(mu_);
  ++updates_;
  for (Item& it : menu_) {
    if (it.id != item.id) continue;
    const ItemKind kind = it.kind;
    it = item;
    it.kind = kind;
  }
}

bool FakeTray::HostAvailable() const {
  std::lock_guard l(mu_);
  return host_;
}

std::vector<Item> FakeTray::Menu() const {
  std::lock_guard l(mu_);
  return menu_;
}

Item FakeTray::Find(const std::string& id) const {
  std::lock_guard l(mu_);
  for (const Item& it : menu_) {
    if (it.id == id) return it;
  }
  return {};
}

int FakeTray::updates() const {
  std::lock_guard l(mu_);
  return updates_;
}

void FakeTray::Choose(const std::string& id) {
  {
    std::lock_guard l(mu_);
    bool live = false;
    for (const Item& it : menu_) {
      if (it.id == id) live = it.kind != ItemKind::kSeparator && it.enabled && it.visible;
    }
    if (!live) return;
  }
  if (handlers_.on_item) handlers_.on_item(id);
}

void FakeTray::Activate() {
  if (opts_.activate_item.empty()) return;
  Choose(opts_.activate_item);
}

void FakeTray::SetHostAvailable(bool available) {
  {
    std::lock_guard l(mu_);
    if (host_ == available) return;
    host_ = available;
  }
  if (handlers_.on_host) handlers_.on_host(available);
}

}  // namespace kestrova::tray
