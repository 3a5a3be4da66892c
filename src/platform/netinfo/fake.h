// Scripted network facts for tests: set the answers, or make a call hang until its context
// ends (a bus service that never answers).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netinfo/netinfo.h"

namespace kestrova::netinfo {

class FakeSources final : public Sources {
 public:
  base::Result<std::vector<std::string>> ActiveInterfaces(const base::Context& ctx) override {
    std::unique_lock l(mu_);
    if (hang_) return base::Fail(Hang(l, ctx));
    if (iface_err_) return base::Fail(iface_err_);
    return ifaces_;
  }
  base::Result<std::string> FirewalldDefaultZone(const base::Context& ctx) override {
    std::unique_lock l(mu_);
    if (hang_) return base::Fail(Hang(l, ctx));
    if (!firewalld_) return base::Fail(ErrUnavailable);
    if (zone_err_) return base::Fail(zone_err_);
    return default_zone_;
  }
  base::Result<std::string> FirewalldZoneOf(const base::Context& ctx,
                                            const std::string& iface) override {
    std::unique_lock l(mu_);
    if (hang_) return base::Fail(Hang(l, ctx));
    if (!firewalld_) return base::Fail(ErrUnavailable);
    if (zone_err_) return base::Fail(zone_err_);
    auto it = iface_zone_.find(iface);
    return it == iface_zone_.end() ? std::string() : it->second;
  }
  base::Result<std::string> FirewalldZoneTarget(const base::Context& ctx,
                                                const std::string& zone) override {
    std::unique_lock l(mu_);
    if (hang_) return base::Fail(Hang(l, ctx));
    if (!firewalld_) return base::Fail(ErrUnavailable);
    if (zone_err_) return base::Fail(zone_err_);
    auto it = targets_.find(zone);
    return it == targets_.end() ? std::string("default") : it->second;
  }
  base::Result<std::string> ReadFile(const std::filesystem::path& path) override {
    std::lock_guard l(mu_);
    auto it = files_.find(path.string());
    if (it == files_.end()) return base::Fail(ErrUnavailable);
    return it->second;
  }

  void SetInterfaces(std::vector<std::string> ifaces) {
    std::lock_guard l(mu_);
    ifaces_ = std::move(ifaces);
  }
  void FailInterfaces(base::Error err) {
    std::lock_guard l(mu_);
    iface_err_ = std::move(err);
  }
  // Makes firewalld answer, with this default zone.
  void SetFirewalld(std::string default_zone) {
    std::lock_guard l(mu_);
    firewalld_ = true;
    default_zone_ = std::move(default_zone);
  }
  void SetZoneOf(const std::string& iface, std::string zone) {
    std::lock_guard l(mu_);
    iface_zone_[iface] = std::move(zone);
  }
  // Unset zones have the target "default".
  void SetZoneTarget(const std::string& zone, std::string target) {
    std::lock_guard l(mu_);
    targets_[zone] = std::move(target);
  }
  // Every firewalld query fails with err (firewalld present).
  void FailFirewalld(base::Error err) {
    std::lock_guard l(mu_);
    firewalld_ = true;
    zone_err_ = std::move(err);
  }
  void SetFile(const std::string& path, std::string content) {
    std::lock_guard l(mu_);
    files_[path] = std::move(content);
  }
  // Every bus query waits until its context ends and then fails with the context's error.
  void SetHang(bool hang) {
    std::lock_guard l(mu_);
    hang_ = hang;
  }

 private:
  static base::Error Hang(std::unique_lock<std::mutex>& l, const base::Context& ctx) {
    l.unlock();
    ctx.Wait();
    return ctx.Err();
  }

  std::mutex mu_;
  bool hang_ = false;
  std::vector<std::string> ifaces_;
  base::Error iface_err_;
  bool firewalld_ = false;
  std::string default_zone_;
  base::Error zone_err_;
  std::map<std::string, std::string> iface_zone_;
  std::map<std::string, std::string> targets_;
  std::map<std::string, std::string> files_;
};

}  // namespace kestrova::netinfo
