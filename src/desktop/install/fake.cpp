#include "desktop/install/fake.h"

#include <fstream>

#include "base/format.h"

namespace kestrova::install {
namespace {

std::string hiveArgs(Hive hive, const std::string& path) {
  return std::to_string(hive) + " " + path;
}

}  // namespace

void CallLog::Add(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> CallLog::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void CallLog::Clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void CallLog::Fail(std::string op, base::Error err, std::string args) {
  std::lock_guard lock(mu_);
  fails_[{std::move(op), std::move(args)}] = std::move(err);
}

base::Error CallLog::Call(const std::string& op, const std::string& args) {
  std::lock_guard lock(mu_);
  calls_.push_back(args.empty() ? op : op + " " + args);
  if (auto it = fails_.find({op, args}); it != fails_.end()) return it->second;
  if (auto it = fails_.find({op, ""}); it != fails_.end()) return it->second;
  return {};
}

// ---- FakeRegistry

base::Error FakeRegistry::DeleteKey(Hive hive, const std::string& path) {
  if (base::Error err = log_->Call("Reg.DeleteKey", hiveArgs(hive, path))) return err;
  std::lock_guard lock(mu_);
  keys_.erase({hive, path});
  return {};
}

base::Error FakeRegistry::DeleteValue(Hive hive, const std::string& path, const std::string& name) {
  if (base::Error err = log_->Call("Reg.DeleteValue", hiveArgs(hive, path) + " " + name)) {
    return err;
  }
  std::lock_guard lock(mu_);
  if (auto it = keys_.find({hive, path}); it != keys_.end()) {
    std::erase_if(it->second, [&](const Value& v) { return v.Name == name; });
  }
  return {};
}

base::Result<std::pair<uint32_t, bool>> FakeRegistry::GetDWord(Hive hive, const std::string& path,
                                                               const std::string& name) {
  if (base::Error err = log_->Call("Reg.GetDWord", hiveArgs(hive, path) + " " + name)) {
    return base::Fail(err);
  }
  std::lock_guard lock(mu_);
  if (auto it = keys_.find({hive, path}); it != keys_.end()) {
    for (const Value& v : it->second) {
      if (v.Name == name && v.IsDWord) return std::pair<uint32_t, bool>{v.DWord, true};
      if (v.Name == name) return base::Fail(ErrValueType);
    }
  }
  return std::pair<uint32_t, bool>{0, false};
}

base::Result<std::pair<std::string, bool>> FakeRegistry::GetString(Hive hive,
                                                                   const std::string& path,
                                                                   const std::string& name) {
  if (base::Error err = log_->Call("Reg.GetString", hiveArgs(hive, path) + " " + name)) {
    return base::Fail(err);
  }
  std::lock_guard lock(mu_);
  if (auto it = keys_.find({hive, path}); it != keys_.end()) {
    for (const Value& v : it->second) {
      if (v.Name == name && !v.IsDWord) return std::pair<std::string, bool>{v.String, true};
      if (v.Name == name) return base::Fail(ErrValueType);
    }
  }
  return std::pair<std::string, bool>{"", false};
}

base::Result<bool> FakeRegistry::KeyExists(Hive hive, const std::string& path) {
  if (base::Error err = log_->Call("Reg.KeyExists", hiveArgs(hive, path))) return base::Fail(err);
  std::lock_guard lock(mu_);
  return keys_.contains({hive, path});
}

base::Error FakeRegistry::SetValues(Hive hive, const std::string& path,
                                    const std::vector<Value>& values) {
  if (base::Error err = log_->Call("Reg.SetValues", hiveArgs(hive, path))) return err;
  std::lock_guard lock(mu_);
  auto& key = keys_[{hive, path}];
  for (const Value& v : values) {
    std::erase_if(key, [&](const Value& old) { return old.Name == v.Name; });
    key.push_back(v);
  }
  return {};
}

std::optional<std::vector<Value>> FakeRegistry::Key(Hive hive, const std::string& path) const {
  std::lock_guard lock(mu_);
  if (auto it = keys_.find({hive, path}); it != keys_.end()) return it->second;
  return std::nullopt;
}

// ---- FakeAutostart

base::Result<std::optional<std::vector<std::string>>> FakeAutostart::Read() {
  if (base::Error err = log_->Call("Run.Read", "")) return base::Fail(err);
  std::lock_guard lock(mu_);
  return command_;
}

base::Error FakeAutostart::Write(const std::string& program) {
  if (base::Error err = log_->Call("Run.Write", program)) return err;
  std::lock_guard lock(mu_);
  command_ = std::vector<std::string>{program};
  return {};
}

base::Error FakeAutostart::Remove() {
  if (base::Error err = log_->Call("Run.Remove", "")) return err;
  std::lock_guard lock(mu_);
  command_.reset();
  return {};
}

void FakeAutostart::Set(std::optional<std::vector<std::string>> command) {
  std::lock_guard lock(mu_);
  command_ = std::move(command);
}

std::optional<std::vector<std::string>> FakeAutostart::Get() const {
  std::lock_guard lock(mu_);
  return command_;
}

// ---- FakeShortcuts, FakeFirewallPort, FakeRemoverPort

base::Error FakeShortcuts::Create(const std::string& link, const std::string& target,
                                  const std::string& workdir, const std::string& description) {
  const std::string args = link + " " + target + " " + workdir + " " + description;
  if (base::Error err = log_->Call("Links.Create", args)) return err;
  std::ofstream out(link, std::ios::trunc);
  if (!out) return base::Errorf("fake shortcut %s: cannot write", link);
  out << target << "\n";
  return {};
}

base::Error FakeFirewallPort::AddRule(const std::string& name, const std::string& program) {
  return log_->Call("FW.AddRule", name + " " + program);
}

base::Error FakeFirewallPort::DeleteRule(const std::string& name, const std::string& program) {
  return log_->Call("FW.DeleteRule", name + " " + program);
}

base::Error FakeRemoverPort::RemoveAfterExit(const std::string& dir) {
  return log_->Call("Remover.RemoveAfterExit", dir);
}

// ---- FakeFiles

base::Error FakeFiles::call(const std::string& op, const std::filesystem::path& path) {
  return log_->Call(op, path.string());
}

base::Result<std::vector<uint8_t>> FakeFiles::ReadFile(const std::filesystem::path& path) {
  if (base::Error err = call("Files.ReadFile", path)) return base::Fail(err);
  return real_.ReadFile(path);
}

base::Error FakeFiles::Remove(const std::filesystem::path& path) {
  if (base::Error err = call("Files.Remove", path)) return err;
  return real_.Remove(path);
}

base::Error FakeFiles::Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (base::Error err = log_->Call("Files.Rename", from.string() + " " + to.string())) return err;
  return real_.Rename(from, to);
}

base::Result<update::FileInfo> FakeFiles::Stat(const std::filesystem::path& path) {
  if (base::Error err = call("Files.Stat", path)) return base::Fail(err);
  return real_.Stat(path);
}

base::Error FakeFiles::WriteFile(const std::filesystem::path& path, std::span<const uint8_t> data) {
  if (base::Error err = call("Files.WriteFile", path)) return err;
  return real_.WriteFile(path, data);
}

base::Result<std::unique_ptr<update::DirLock>> FakeFiles::LockDir(
    const std::filesystem::path& dir) {
  if (base::Error err = call("Files.LockDir", dir)) return base::Fail(err);
  return real_.LockDir(dir);
}

base::Error FakeFiles::MkdirAll(const std::filesystem::path& dir) {
  if (base::Error err = call("Files.MkdirAll", dir)) return err;
  return real_.MkdirAll(dir);
}

base::Error FakeFiles::RemoveAll(const std::filesystem::path& path) {
  if (base::Error err = call("Files.RemoveAll", path)) return err;
  return real_.RemoveAll(path);
}

// ---- FakeSystem

FakeSystem::FakeSystem()
    : log(std::make_shared<CallLog>()),
      reg(std::make_shared<FakeRegistry>(log)),
      run(std::make_shared<FakeAutostart>(log)),
      links(std::make_shared<FakeShortcuts>(log)),
      fw(std::make_shared<FakeFirewallPort>(log)),
      files(std::make_shared<FakeFiles>(log)),
      remover(std::make_shared<FakeRemoverPort>(log)),
      service(std::make_shared<FakeSystemService>(log)) {
  sys.Reg = reg;
  sys.Run = run;
  sys.Links = links;
  sys.FW = fw;
  sys.Files = files;
  sys.Remover = remover;
  sys.Service = service;
}

// ---- Service ports

base::Error FakeSystemService::Install(const std::string& executable) {
  return log_->Call("Service.Install", executable);
}

base::Error FakeSystemService::Uninstall() { return log_->Call("Service.Uninstall", ""); }

base::Error FakeServiceManager::Install(const std::string& executable) {
  return log_->Call("Manager.Install", executable);
}

base::Error FakeServiceManager::Restart() { return log_->Call("Manager.Restart", ""); }

base::Error FakeServiceManager::Uninstall() { return log_->Call("Manager.Uninstall", ""); }

}  // namespace kestrova::install
