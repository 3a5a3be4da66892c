#include "testing/testviewer/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kestrova::testviewer {

base::Result<std::unique_ptr<Process>> Process::Start(const std::string& path) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0)
    return base::Fail(base::Errorf("testviewer: pipe: %s", strerror(errno)));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return base::Fail(base::Errorf("testviewer: pipe: %s", strerror(errno)));
  }
  const pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    return base::Fail(base::Errorf("testviewer: fork: %s", strerror(errno)));
  }
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->in_ = in[1];
  p->out_ = out[0];
  return p;
}

Process::~Process() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    reap(std::chrono::seconds(10));
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

base::Error Process::Send(std::string_view json) {
  if (in_ < 0) return base::Error::New("testviewer: input closed");
  std::string line(json);
  line += '\n';
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = write(in_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errorf("testviewer: write: %s", strerror(errno));
    off += static_cast<size_t>(n);
  }
  return base::Error();
}

std::optional<std::string> Process::readLine(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(out_);
      out_ = -1;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<kep::jsonValue> Process::Expect(
    std::string_view ev, std::chrono::milliseconds timeout,
    const std::function<bool(const kep::jsonValue&)>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t from = 0;
  for (;;) {
    for (; from < lines_.size(); ++from) {
      if (taken_[from]) continue;
      auto v = kep::parseJSONMode(lines_[from], true);
      if (!v || Str(*v, "ev") != ev || (pred && !pred(*v))) continue;
      taken_[from] = true;
      return std::move(*v);
    }
    auto l = readLine(deadline);
    if (!l) return std::nullopt;
    lines_.push_back(std::move(*l));
    taken_.push_back(false);
  }
}

std::string Process::Transcript() const {
  std::string out;
  for (const auto& l : lines_) {
    out += l.size() > 400 ? l.substr(0, 400) + "..." : l;
    out += '\n';
  }
  return out;
}

int Process::reap(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (r < 0 && errno != EINTR) {
      exited_ = true;
      status_ = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

int Process::Quit(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  base::IgnoreError(Send(R"({"cmd":"quit"})"), "an exited viewer is reaped below");
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  // Keep reading so a full pipe never holds the viewer up.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reap(std::chrono::milliseconds(0)) >= 0 && exited_) return status_;
    if (auto l = readLine(std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) {
      lines_.push_back(std::move(*l));
      taken_.push_back(false);
    }
  }
  kill(pid_, SIGKILL);
  return reap(std::chrono::seconds(10));
}

const kep::jsonValue* Member(const kep::jsonValue& v, std::string_view key) {
  if (v.kind != kep::jsonKind::kObject) return nullptr;
  for (const auto& m : v.obj) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}
std::string Str(const kep::jsonValue& v, std::string_view key) {
  const kep::jsonValue* m = Member(v, key);
  return m && m->kind == kep::jsonKind::kString ? m->s : std::string();
}
int64_t Num(const kep::jsonValue& v, std::string_view key) {
  const kep::jsonValue* m = Member(v, key);
  return m && m->kind == kep::jsonKind::kNumber ? m->n : 0;
}

}  // namespace kestrova::testviewer
