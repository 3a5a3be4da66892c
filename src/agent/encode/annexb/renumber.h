// Showing the last picture again without the encoder. An access unit in which every macroblock
// is skipped decodes to its reference picture unchanged, so once the encoder has made one, its
// slices can be sent again as a picture nothing refers to, with the next frame number and the
// next picture order count. Such a picture leaves the decoder's reference pictures as they
// were, so the encoder's later units keep their frame numbers; only their picture order counts
// move on, until its next IDR, so that every picture still follows the one before.
//
// Only what the program's software encoder makes is followed: progressive CAVLC streams with
// picture order count type 0 or 2, one slice group. A unit is repeated only with type 0, no
// weighted prediction, no memory management operations and at most a reference list change
// that names the picture just before. Anything else is left as it is and makes no unit
// repeatable. Not thread-safe; one per encoder instance.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace kestrova::annexb {

// The encoder produced a unit that cannot be renumbered after a repeat, so the stream cannot
// continue without a key frame.
inline const base::Error ErrCannotRenumber =
    base::Error::New("annexb: unit cannot follow a repeated frame");

class Renumberer {
 public:
  // Takes a unit the encoder made, in place: learns its parameter sets, renumbers its slices
  // when repeats were sent since the last IDR, and notes whether it can be repeated. On error
  // the unit is unchanged, nothing is repeatable, and only a unit with an IDR slice may follow.
  // Called on every unit: of a slice it reads only the first 64 bytes unless it renumbers it,
  // so a longer slice is never repeatable (one that skips a whole picture is a few bytes).
  base::Error Observe(std::vector<uint8_t>& unit);
  // The last unit again as the next frame; nullopt when the last unit observed was not one in
  // which every macroblock is skipped (or there was none).
  std::optional<std::vector<uint8_t>> Repeat();
  // Nothing is repeatable until the encoder skips a whole picture again.
  void Forget() { skips_.clear(); }
  // Forgets everything: for a new encoder instance.
  void Reset();

  // What is read of the parameter sets and slices.
  struct sps {
    uint32_t log2MaxFrameNum = 0;
    uint32_t pocType = 0;
    uint32_t log2MaxPocLsb = 0;
    uint32_t mbs = 0;  // macroblocks in a picture
  };
  struct pps {
    uint32_t spsID = 0;
    bool bottomFieldPocPresent = false;
    bool weightedPred = false;
    bool deblockingControl = false;
    bool redundantPicCnt = false;
  };
  struct slice {
    size_t frameNumBit = 0;  // bit offsets in the unescaped unit, its header byte included
    uint32_t frameNum = 0;
    uint32_t frameBits = 0;
    size_t pocBit = 0;
    uint32_t poc = 0;
    uint32_t pocBits = 0;  // 0: the stream counts pictures by frame number
    // Macroblocks skipped when the whole slice is one run of skips in a P picture, else 0.
    uint32_t skipped = 0;
    uint32_t mbs = 0;    // in the picture
    size_t markBit = 0;  // the reference marking's one bit
    size_t endBit = 0;   // where the run of skips ends
  };

 private:
  struct skipSlice {
    std::vector<uint8_t> rbsp;
    slice s;
  };
  std::map<uint32_t, sps> sps_;
  std::map<uint32_t, pps> pps_;
  int64_t added_ = 0;
  bool broken_ = false;
  // The slices of the last unit, when every macroblock in it is skipped.
  std::vector<skipSlice> skips_;
  uint32_t poc_ = 0;  // of the last unit sent
};

// The NAL unit's payload with emulation-prevention bytes removed, and back.
std::vector<uint8_t> Unescape(std::span<const uint8_t> nal);
std::vector<uint8_t> Escape(std::span<const uint8_t> rbsp);

}  // namespace kestrova::annexb
