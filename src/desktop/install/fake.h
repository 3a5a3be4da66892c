// Recording stand-ins for every port of System, sharing one log so that tests see the order
// of calls across ports. Each call is logged as one line ("Reg.SetValues 2 Software\...") and
// answers with the error scripted for its operation (Fail), success otherwise. FakeFiles
// performs what it is not told to fail on the real file system (the replacement journal
// writes there directly), so tests point the layout into a temporary folder.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/install/files.h"
#include "desktop/install/sysservice.h"
#include "desktop/install/system.h"

namespace kestrova::install {

class CallLog {
 public:
  void Add(std::string call);
  std::vector<std::string> Calls() const;
  void Clear();
  // Scripts err as the answer of op ("Reg.SetValues", "Files.Remove", ...) for every call,
  // or, with args, only for calls with exactly those arguments as logged ("2 Software\...").
  void Fail(std::string op, base::Error err, std::string args = "");
  // Logs "op args" and answers with the scripted error (exact arguments first).
  base::Error Call(const std::string& op, const std::string& args);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::pair<std::string, std::string>, base::Error> fails_;
};

// An in-memory registry of keys and their values (no parent keys).
class FakeRegistry final : public Registry {
 public:
  explicit FakeRegistry(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  base::Error DeleteKey(Hive hive, const std::string& path) override;
  base::Error DeleteValue(Hive hive, const std::string& path, const std::string& name) override;
  base::Result<std::pair<uint32_t, bool>> GetDWord(Hive hive, const std::string& path,
                                                   const std::string& name) override;
  base::Result<std::pair<std::string, bool>> GetString(Hive hive, const std::string& path,
                                                       const std::string& name) override;
  base::Result<bool> KeyExists(Hive hive, const std::string& path) override;
  base::Error SetValues(Hive hive, const std::string& path,
                        const std::vector<Value>& values) override;
  // The values of a key in the order written; nullopt when the key does not exist.
  std::optional<std::vector<Value>> Key(Hive hive, const std::string& path) const;

 private:
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mu_;
  std::map<std::pair<Hive, std::string>, std::vector<Value>> keys_;
};

// An in-memory autostart entry.
class FakeAutostart final : public setup::AutostartEntry {
 public:
  explicit FakeAutostart(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  base::Result<std::optional<std::vector<std::string>>> Read() override;
  base::Error Write(const std::string& program) override;
  base::Error Remove() override;
  void Set(std::optional<std::vector<std::string>> command);
  std::optional<std::vector<std::string>> Get() const;

 private:
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mu_;
  std::optional<std::vector<std::string>> command_;
};

// Records shortcut requests and writes a small file at the link.
class FakeShortcuts final : public setup::Shortcuts {
 public:
  explicit FakeShortcuts(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  base::Error Create(const std::string& link, const std::string& target, const std::string& workdir,
                     const std::string& description) override;

 private:
  std::shared_ptr<CallLog> log_;
};

class FakeFirewallPort final : public setup::Firewall {
 public:
  explicit FakeFirewallPort(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  base::Error AddRule(const std::string& name, const std::string& program) override;
  base::Error DeleteRule(const std::string& name, const std::string& program) override;

 private:
  std::shared_ptr<CallLog> log_;
};

// The real file system with every call logged and scripted failures.
class FakeFiles final : public Files {
 public:
  explicit FakeFiles(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  base::Result<std::vector<uint8_t>> ReadFile(const std::filesystem::path& path) override;
  base::Error Remove(const std::filesystem::path& path) override;
  base::Error Rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  base::Result<update::FileInfo> Stat(const std::filesystem::path& path) override;
  base::Error WriteFile(const std::filesystem::path& path, std::span<const uint8_t> data) override;
  base::Result<std::unique_ptr<update::DirLock>> LockDir(const std::filesystem::path& dir) override;
  base::Error MkdirAll(const std::filesystem::path& dir) override;
  base::Error RemoveAll(const std::filesystem::path& path) override;

 private:
  base::Error call(const std::string& op, const std::filesystem::path& path);
  std::shared_ptr<CallLog> log_;
  OSFiles real_;
};

class FakeRemoverPort final : public setup::Remover {
 public:
  explicit FakeRemoverPort(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  base::Error RemoveAfterExit(const std::string& dir) override;

 private:
  std::shared_ptr<CallLog> log_;
};

// A system-service registration that logs "Service.Install <exe>" and "Service.Uninstall".
class FakeSystemService final : public SystemService {
 public:
  explicit FakeSystemService(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  base::Error Install(const std::string& executable) override;
  base::Error Uninstall() override;

 private:
  std::shared_ptr<CallLog> log_;
};

// The service layer as the registrar sees it: "Manager.Install <exe>", "Manager.Restart",
// "Manager.Uninstall".
class FakeServiceManager final : public ServiceManager {
 public:
  explicit FakeServiceManager(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  base::Error Install(const std::string& executable) override;
  base::Error Restart() override;
  base::Error Uninstall() override;

 private:
  std::shared_ptr<CallLog> log_;
};

// A System of fakes over one log, with the fakes at hand. Service is the fake registration;
// Policy stays null (as on this system) until a test sets it.
struct FakeSystem {
  FakeSystem();
  std::shared_ptr<CallLog> log;
  std::shared_ptr<FakeRegistry> reg;
  std::shared_ptr<FakeAutostart> run;
  std::shared_ptr<FakeShortcuts> links;
  std::shared_ptr<FakeFirewallPort> fw;
  std::shared_ptr<FakeFiles> files;
  std::shared_ptr<FakeRemoverPort> remover;
  std::shared_ptr<FakeSystemService> service;
  System sys;
};

}  // namespace kestrova::install
