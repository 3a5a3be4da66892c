#include "platform/dynlib/dynlib.h"

#include <bzlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fd.h"
#include "base/format.h"

namespace kestrova::dynlib {

namespace {
base::Error sysErr(std::string_view op) { return base::Error::FromErrno(errno, op); }
}  // namespace

base::Result<std::vector<uint8_t>> ReadNoFollow(const std::filesystem::path& path, int64_t limit) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(sysErr("open"));
  base::FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(sysErr("fstat"));
  if (!S_ISREG(st.st_mode)) return base::Fail(ErrNotRegular);
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(sysErr("read"));
    }
    if (n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    if (static_cast<int64_t>(out.size()) > limit) return base::Fail(ErrTooLarge);
  }
  return out;
}

base::Result<Ownership> OwnerOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(sysErr("lstat"));
  return Ownership{st.st_uid, st.st_mode};
}

base::Result<void*> Module::Symbol(const std::string& name) const {
  ::dlerror();
  void* p = ::dlsym(handle_, name.c_str());
  if (p == nullptr) {
    const char* why = ::dlerror();
    return base::Fail(base::Errorf("dlsym %s: %s", name, why ? why : "symbol is null"));
  }
  return p;
}

base::Result<std::shared_ptr<Module>> LoadSealed(std::span<const uint8_t> bytes,
                                                 const std::string& name) {
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return base::Fail(sysErr("memfd_create"));
  base::FdCloser closer(fd);
  if (base::WriteAll(fd, bytes) != 0) return base::Fail(sysErr("write memfd"));
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) {
    return base::Fail(sysErr("seal memfd"));
  }
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  void* h = ::dlopen(proc.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    return base::Fail(base::Errorf("dlopen %s: %s", name, why ? why : "unknown failure"));
  }
  auto m = std::make_shared<Module>();
  m->handle_ = h;
  m->name_ = name;
  return m;
}

base::Result<std::vector<uint8_t>> Bunzip2(std::span<const uint8_t> data, size_t limit) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return base::Fail(base::Error::New("bzip2: init"));
  std::vector<uint8_t> out;
  std::vector<char> buf(1 << 16);
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  s.avail_in = static_cast<unsigned>(data.size());
  base::Error err;
  for (;;) {
    s.next_out = buf.data();
    s.avail_out = static_cast<unsigned>(buf.size());
    int rc = BZ2_bzDecompress(&s);
    size_t got = buf.size() - s.avail_out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got));
    if (out.size() > limit) {
      err = ErrTooLarge;
      break;
    }
    if (rc == BZ_STREAM_END) break;
    if (rc != BZ_OK) {
      err = base::Errorf("bzip2: corrupt data (code %d)", rc);
      break;
    }
    if (got == 0 && s.avail_in == 0) {
      err = base::Error::New("bzip2: unexpected end of data");
      break;
    }
  }
  BZ2_bzDecompressEnd(&s);
  if (err) return base::Fail(err);
  return out;
}

base::Result<std::vector<uint8_t>> Bzip2(std::span<const uint8_t> data) {
  unsigned cap = static_cast<unsigned>(data.size() + data.size() / 100 + 601);
  std::vector<uint8_t> out(cap);
  int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &cap,
                                    const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                    static_cast<unsigned>(data.size()), 9, 0, 0);
  if (rc != BZ_OK) return base::Fail(base::Errorf("bzip2: compress (code %d)", rc));
  out.resize(cap);
  return out;
}

}  // namespace kestrova::dynlib
