#include "agent/encode/annexb/renumber.h"

#include <algorithm>
#include <array>

#include "agent/encode/annexb/annexb.h"

namespace kestrova::annexb {

namespace {

constexpr int kTypeSlice = 1;
constexpr uint32_t kSliceP = 0;
// Successive pictures' counts differ by two when every picture is a frame; a repeat keeps that.
constexpr uint32_t kPocStep = 2;

// Reads the bits of an unescaped NAL unit, most significant first. A read past the end sets
// failed and yields 0, so a parse checks once at the end of each step.
class bitReader {
 public:
  explicit bitReader(std::span<const uint8_t> b) : b_(b) {}
  uint32_t u(uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  uint32_t ue() {
    uint32_t zeros = 0;
    while (!failed && bit() == 0) {
      if (++zeros > 31) {
        failed = true;
        return 0;
      }
    }
    if (zeros == 0) return 0;
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + u(zeros));
  }
  int32_t se() {
    const uint32_t k = ue();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  size_t pos() const { return pos_; }
  // What follows is only the stop bit and zeros.
  bool atTrailingBits() const {
    size_t last = b_.size() * 8;
    while (last > 0 && !((b_[(last - 1) / 8] >> (7 - (last - 1) % 8)) & 1)) --last;
    return last > 0 && pos_ == last - 1;
  }
  bool failed = false;

 private:
  uint32_t bit() {
    if (pos_ >= b_.size() * 8) {
      failed = true;
      return 0;
    }
    const uint32_t v = (b_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return v;
  }
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

void setBits(std::vector<uint8_t>& b, size_t pos, uint32_t n, uint32_t v) {
  for (uint32_t i = 0; i < n; ++i) {
    const size_t p = pos + i;
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (p % 8));
    if ((v >> (n - 1 - i)) & 1) {
      b[p / 8] |= mask;
    } else {
      b[p / 8] &= static_cast<uint8_t>(~mask);
    }
  }
}

class bitWriter {
 public:
  void put(uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) bit(static_cast<uint32_t>((v >> (n - 1 - i)) & 1));
  }
  // Bits [from, to) of b.
  void copy(std::span<const uint8_t> b, size_t from, size_t to) {
    for (size_t p = from; p < to; ++p) bit((b[p / 8] >> (7 - p % 8)) & 1);
  }
  // With the stop bit and the zeros that align it.
  std::vector<uint8_t> finish() {
    bit(1);
    while (n_ % 8 != 0) bit(0);
    return std::move(b_);
  }

 private:
  void bit(uint32_t v) {
    if (n_ % 8 == 0) b_.push_back(0);
    if (v) b_.back() |= static_cast<uint8_t>(0x80 >> (n_ % 8));
    ++n_;
  }
  std::vector<uint8_t> b_;
  size_t n_ = 0;
};

std::optional<std::pair<uint32_t, Renumberer::sps>> parseSPS(std::span<const uint8_t> rbsp) {
  bitReader r(rbsp);
  r.u(8);
  const uint32_t profile = r.u(8);
  r.u(16);  // constraint flags, level
  const uint32_t id = r.ue();
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      if (r.ue() == 3 && r.u(1) != 0) return std::nullopt;  // separate colour planes
      r.ue();
      r.ue();
      r.u(1);
      if (r.u(1) != 0) return std::nullopt;  // scaling matrices
      break;
    default:
      break;
  }
  Renumberer::sps s;
  s.log2MaxFrameNum = r.ue() + 4;
  s.pocType = r.ue();
  if (s.pocType == 0) {
    s.log2MaxPocLsb = r.ue() + 4;
  } else if (s.pocType != 2) {
    return std::nullopt;
  }
  r.ue();  // reference frames
  r.u(1);  // gaps in frame numbers
  const uint32_t w = r.ue() + 1, h = r.ue() + 1;
  const bool framesOnly = r.u(1) == 1;
  if (r.failed || id > 31 || !framesOnly || s.log2MaxFrameNum > 16 || s.log2MaxPocLsb > 16 ||
      w > 1024 || h > 1024) {
    return std::nullopt;
  }
  s.mbs = w * h;
  return std::pair{id, s};
}

std::optional<std::pair<uint32_t, Renumberer::pps>> parsePPS(std::span<const uint8_t> rbsp) {
  bitReader r(rbsp);
  r.u(8);
  const uint32_t id = r.ue();
  Renumberer::pps p;
  p.spsID = r.ue();
  const bool cabac = r.u(1) == 1;
  p.bottomFieldPocPresent = r.u(1) == 1;
  const uint32_t groups = r.ue() + 1;
  r.ue();
  r.ue();
  p.weightedPred = r.u(1) == 1;
  r.u(2);
  r.se();
  r.se();
  r.se();
  p.deblockingControl = r.u(1) == 1;
  r.u(1);
  p.redundantPicCnt = r.u(1) == 1;
  if (r.failed || cabac || groups != 1 || id > 255) return std::nullopt;
  return std::pair{id, p};
}

using slice = Renumberer::slice;

// head is the unit's first bytes, unescaped; whole says they are all of it. Only a whole unit
// can be found to be all skips.
std::optional<slice> parseSlice(std::span<const uint8_t> head, bool whole,
                                const std::map<uint32_t, Renumberer::sps>& spss,
                                const std::map<uint32_t, Renumberer::pps>& ppss) {
  bitReader r(head);
  slice s;
  const uint32_t header = r.u(8);
  const uint32_t refIdc = (header >> 5) & 3;
  const bool idr = (header & 0x1F) == kTypeIDR;
  const uint32_t first = r.ue();
  const uint32_t type = r.ue() % 5;
  auto pi = ppss.find(r.ue());
  if (r.failed || pi == ppss.end()) return std::nullopt;
  const Renumberer::pps& p = pi->second;
  auto si = spss.find(p.spsID);
  if (si == spss.end()) return std::nullopt;
  const Renumberer::sps& q = si->second;
  s.mbs = q.mbs;
  s.frameNumBit = r.pos();
  s.frameBits = q.log2MaxFrameNum;
  s.frameNum = r.u(q.log2MaxFrameNum);
  if (idr) r.ue();
  if (q.pocType == 0) {
    s.pocBit = r.pos();
    s.pocBits = q.log2MaxPocLsb;
    s.poc = r.u(q.log2MaxPocLsb);
  }
  if (r.failed) return std::nullopt;
  // The numbers are found; the rest only decides whether the slice is all skips. A repeat is
  // not a reference picture, and only the count of type 0 can be told apart between several.
  if (!whole || idr || type != kSliceP || refIdc == 0 || p.weightedPred || q.pocType != 0) {
    return s;
  }
  if (p.bottomFieldPocPresent) r.se();
  if (p.redundantPicCnt) r.ue();
  if (r.u(1) == 1) r.ue();  // reference count override
  if (r.u(1) == 1) {
    // A list changed only to name the reference picture just before reads the same in a
    // repeat, whose number is one higher than that picture's.
    const uint32_t op = r.ue(), diff = r.ue();
    if (op != 0 || diff != 0 || r.ue() != 3) return s;
  }
  s.markBit = r.pos();
  if (r.u(1) == 1) return s;  // memory management operations
  r.se();                     // quantiser delta
  if (p.deblockingControl && r.ue() != 1) {
    r.se();
    r.se();
  }
  const uint32_t run = r.ue();
  if (r.failed || run == 0 || first + run > q.mbs || !r.atTrailingBits()) return s;
  s.skipped = run;
  s.endBit = r.pos();
  return s;
}

}  // namespace

std::vector<uint8_t> Escape(std::span<const uint8_t> rbsp);

namespace {
void appendNAL(std::vector<uint8_t>& out, std::span<const uint8_t> rbsp) {
  static constexpr uint8_t kStart[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(kStart), std::end(kStart));
  auto escaped = Escape(rbsp);
  out.insert(out.end(), escaped.begin(), escaped.end());
}
}  // namespace

namespace {

// Writes nal without its emulation-prevention bytes to out, which has room for nal.size()
// bytes; returns how many it wrote. A cut unit yields the start of the whole one's payload.
size_t unescapeTo(std::span<const uint8_t> nal, uint8_t* out) {
  size_t n = 0;
  int zeros = 0;
  for (uint8_t b : nal) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out[n++] = b;
  }
  return n;
}

}  // namespace

std::vector<uint8_t> Unescape(std::span<const uint8_t> nal) {
  std::vector<uint8_t> out(nal.size());
  out.resize(unescapeTo(nal, out.data()));
  return out;
}

std::vector<uint8_t> Escape(std::span<const uint8_t> rbsp) {
  std::vector<uint8_t> out;
  out.reserve(rbsp.size() + rbsp.size() / 64 + 1);
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  // A unit may not end in a zero byte; the payload's stop bit keeps that from happening.
  return out;
}

void Renumberer::Reset() { *this = Renumberer{}; }

namespace {

// How much of a slice is read. Its numbers lie within the first few bytes whatever their
// values, and a slice that skips a whole picture is a few bytes more, so a longer one is never
// repeatable; the rest of a coded picture is copied only when it must be renumbered.
constexpr size_t kHeadBytes = 64;

}  // namespace

base::Error Renumberer::Observe(std::vector<uint8_t>& unit) {
  Forget();
  struct parsed {
    std::span<const uint8_t> nal;
    std::array<uint8_t, kHeadBytes> head;  // a slice's first bytes, unescaped
    size_t headLen = 0;
    std::optional<slice> s;
  };
  std::vector<parsed> units;
  bool idr = false, sawSlice = false, allSkips = true;
  uint64_t skipped = 0;
  uint32_t mbs = 0;
  for (auto nal : SplitNALs(std::span<const uint8_t>(unit))) {
    const int type = NALType(nal);
    parsed& u = units.emplace_back();
    u.nal = nal;
    if (type == kTypeSPS) {
      if (auto s = parseSPS(Unescape(nal))) sps_[s->first] = s->second;
    } else if (type == kTypePPS) {
      if (auto p = parsePPS(Unescape(nal))) pps_[p->first] = p->second;
    } else if (type == kTypeSlice || type == kTypeIDR) {
      sawSlice = true;
      idr = idr || type == kTypeIDR;
      const bool whole = nal.size() <= kHeadBytes;
      u.headLen = unescapeTo(nal.first(std::min(nal.size(), kHeadBytes)), u.head.data());
      u.s = parseSlice(std::span(u.head.data(), u.headLen), whole, sps_, pps_);
      if (u.s && u.s->skipped > 0) {
        skipped += u.s->skipped;
        mbs = u.s->mbs;
      } else {
        allSkips = false;
      }
    } else {
      allSkips = false;
    }
  }
  if (idr) {
    added_ = 0;
    broken_ = false;
  }
  if (broken_) return ErrCannotRenumber;
  if (!sawSlice) return {};
  const slice* last = nullptr;
  for (const parsed& u : units) {
    const int type = NALType(u.nal);
    if ((type == kTypeSlice || type == kTypeIDR) && !u.s) {
      // A slice whose count cannot be found: the stream so far still decodes, but nothing may
      // be added to it.
      if (added_ > 0) {
        broken_ = true;
        return ErrCannotRenumber;
      }
      return {};
    }
    if (u.s) last = &*u.s;
  }
  if (allSkips && mbs != 0 && skipped == mbs) {
    // Each of these slices fitted in its head. A repeat writes its own numbers over the ones
    // kept here; parameter sets sent beside them are not repeated.
    for (const parsed& u : units) {
      if (!u.s) continue;
      skips_.push_back({std::vector<uint8_t>(u.head.begin(), u.head.begin() + u.headLen), *u.s});
    }
  }
  if (added_ > 0 && last->pocBits > 0) {
    // Repeats share the frame number of the reference picture after them, so only the count
    // moves on.
    static constexpr uint8_t kStart[] = {0, 0, 0, 1};
    std::vector<uint8_t> out;
    out.reserve(unit.size() + 16);
    for (parsed& u : units) {
      if (!u.s) {
        out.insert(out.end(), std::begin(kStart), std::end(kStart));
        out.insert(out.end(), u.nal.begin(), u.nal.end());
        continue;
      }
      u.s->poc = static_cast<uint32_t>((u.s->poc + static_cast<uint64_t>(added_) * kPocStep) &
                                       ((uint64_t{1} << u.s->pocBits) - 1));
      std::vector<uint8_t> rbsp = Unescape(u.nal);
      setBits(rbsp, u.s->pocBit, u.s->pocBits, u.s->poc);
      appendNAL(out, rbsp);
    }
    unit = std::move(out);
  }
  poc_ = last->poc;
  return {};
}

std::optional<std::vector<uint8_t>> Renumberer::Repeat() {
  if (skips_.empty() || broken_) return std::nullopt;
  const slice& first = skips_.front().s;
  poc_ = static_cast<uint32_t>((uint64_t{poc_} + kPocStep) & ((uint64_t{1} << first.pocBits) - 1));
  std::vector<uint8_t> out;
  for (const skipSlice& k : skips_) {
    // The same slice as a picture nothing refers to: the header's reference bits cleared, the
    // next frame number, the next count, and no reference marking.
    bitWriter w;
    w.put(k.rbsp[0] & 0x9F, 8);
    w.copy(k.rbsp, 8, k.s.frameNumBit);
    w.put((k.s.frameNum + 1) & ((uint64_t{1} << k.s.frameBits) - 1), k.s.frameBits);
    w.copy(k.rbsp, k.s.frameNumBit + k.s.frameBits, k.s.pocBit);
    w.put(poc_, k.s.pocBits);
    w.copy(k.rbsp, k.s.pocBit + k.s.pocBits, k.s.markBit);
    w.copy(k.rbsp, k.s.markBit + 1, k.s.endBit);
    appendNAL(out, w.finish());
  }
  ++added_;
  return out;
}

}  // namespace kestrova::annexb
