// The test side of the test viewer: starts its program with pipes on standard input and output,
// writes commands and reads events. Every line read is kept, so a failing test can print the
// viewer's whole account.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "kep/jcs.h"

namespace kestrova::testviewer {

class Process {
 public:
  // Starts the program at path with no arguments (its environment is this process's).
  static base::Result<std::unique_ptr<Process>> Start(const std::string& path);
  // Kills the program (SIGKILL, by its PID) unless it has already exited, and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Writes one command line.
  base::Error Send(std::string_view json);
  // The first event named ev (and passing pred, when given) not yet taken by an earlier Expect,
  // reading more lines as needed; nullopt when none came within timeout or the program closed
  // its output. Events that do not match stay for later calls.
  std::optional<kep::jsonValue> Expect(
      std::string_view ev, std::chrono::milliseconds timeout = std::chrono::seconds(20),
      const std::function<bool(const kep::jsonValue&)>& pred = nullptr);
  // Every line read so far.
  const std::vector<std::string>& Lines() const { return lines_; }
  std::string Transcript() const;
  // Asks the program to quit and waits up to timeout for its exit; kills it after that. Its exit
  // status (128 + signal when killed).
  int Quit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  pid_t pid() const { return pid_; }

 private:
  Process() = default;
  // The next line, waiting at most until deadline.
  std::optional<std::string> readLine(std::chrono::steady_clock::time_point deadline);
  int reap(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::vector<std::string> lines_;
  std::vector<bool> taken_;  // per line: handed out by Expect
  bool exited_ = false;
  int status_ = 0;
};

// The member key of a JSON object as a string / an integer ("" / 0 when absent).
std::string Str(const kep::jsonValue& v, std::string_view key);
int64_t Num(const kep::jsonValue& v, std::string_view key);
const kep::jsonValue* Member(const kep::jsonValue& v, std::string_view key);

}  // namespace kestrova::testviewer
