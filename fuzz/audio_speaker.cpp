// The viewer's microphone: packets a peer sends reach Speaker::Push, which decodes them with
// the libopus wrapper and plays them. The input is a script of steps cut at kSep; the first byte
// of a step picks what happens:
//   0-3  push the rest of the step as one packet
//   4    flip the grant gate
//   5    advance the clock by the next two bytes in milliseconds (little endian)
//   6    make the next device or decoder creation, open or write fail (bits of the next byte)
//   7    Stop, or (low bit of the next byte set) let Run end at once
// Every packet is also decoded by a decoder of its own: whether a packet plays, and how many
// samples it gives, depends on the packet alone, never on the state the speaker is in.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "agent/audio/audio.h"
#include "agent/audio/opuscodec/opuscodec.h"
#include "base/clock.h"
#include "base/context.h"
#include "fuzz/fuzz_util.h"

using namespace kestrova;

namespace {

enum Fail : uint8_t {
  kFailNewSink = 1,
  kFailOpen = 2,
  kFailWrite = 4,
  kFailNewDecoder = 8,
  kThrowNewSink = 16,
};

// How long the speaker leaves a failed device alone before trying again.
constexpr base::Duration kRetryAfterFailure = base::milliseconds(500);

struct Device {
  uint8_t failures = 0;  // consumed as they trigger
  bool failed = false;   // a creation, open or write failed since the flag was cleared
  int created = 0;
  bool open = false;  // the one sink that is open, if any
  size_t writes = 0;
  size_t lastValues = 0;
};

class FakeSink final : public audio::Sink {
 public:
  explicit FakeSink(Device& d) : d_(d) {}
  ~FakeSink() override {
    // The speaker closes every output it opened before letting it go.
    FUZZ_CHECK(!opened_, "an open sink was dropped without Close");
  }
  base::Error Open() override {
    FUZZ_CHECK(!opened_, "sink opened twice");
    FUZZ_CHECK(!d_.open, "a second sink opened while one is open");
    if (d_.failures & kFailOpen) {
      d_.failures &= ~kFailOpen;
      d_.failed = true;
      return base::Error::New("fuzz: open failed");
    }
    opened_ = true;
    d_.open = true;
    return {};
  }
  base::Error Close() override {
    if (opened_) d_.open = false;
    opened_ = false;
    return {};
  }
  base::Error Write(std::span<const int16_t> pcm) override {
    FUZZ_CHECK(opened_, "write to a sink that is not open");
    FUZZ_CHECK(!pcm.empty() && pcm.size() % audio::kChannels == 0, std::to_string(pcm.size()));
    FUZZ_CHECK(pcm.size() <= audio::kMaxDecodeValues, std::to_string(pcm.size()));
    // Reading every value lets the address checker see a span that reaches past the buffer.
    int64_t sum = 0;
    for (int16_t v : pcm) sum += v;
    (void)sum;
    ++d_.writes;
    d_.lastValues = pcm.size();
    if (d_.failures & kFailWrite) {
      d_.failures &= ~kFailWrite;
      d_.failed = true;
      return base::Error::New("fuzz: write failed");
    }
    return {};
  }

 private:
  Device& d_;
  bool opened_ = false;
};

uint8_t At(std::string_view s, size_t i) { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::FakeClock clock;
  Device dev;
  bool gate = true;
  bool stateOpen = false;  // as OnState last reported
  bool ended = false;      // Run has returned: nothing plays any more
  std::optional<base::Time> lastFailure;

  audio::Speaker sp;
  sp.clock = &clock;
  sp.Gate = [&] { return gate; };
  sp.NewSink = [&]() -> base::Result<std::unique_ptr<audio::Sink>> {
    if (dev.failures & kThrowNewSink) {
      dev.failures &= ~kThrowNewSink;
      dev.failed = true;
      throw std::runtime_error("fuzz: device layer fault");
    }
    if (dev.failures & kFailNewSink) {
      dev.failures &= ~kFailNewSink;
      dev.failed = true;
      return base::Fail(audio::ErrNoDevice);
    }
    ++dev.created;
    return std::unique_ptr<audio::Sink>(std::make_unique<FakeSink>(dev));
  };
  sp.NewDecoder = [&]() -> base::Result<std::unique_ptr<audio::Decoder>> {
    if (dev.failures & kFailNewDecoder) {
      dev.failures &= ~kFailNewDecoder;
      dev.failed = true;
      return base::Fail(base::Error::New("fuzz: no decoder"));
    }
    return opuscodec::NewDecoder();
  };
  // A write failing on the output the same packet opened reports only the close, in place of
  // the open: a close may follow a close, an open never follows an open.
  sp.OnState = [&](bool open) {
    FUZZ_CHECK(!(open && stateOpen), "opened twice in a row");
    stateOpen = open;
  };
  sp.OnError = [](base::Error err) { FUZZ_CHECK(static_cast<bool>(err), "a null error reported"); };

  auto ref = opuscodec::NewDecoder();
  FUZZ_CHECK(ref.has_value(), ref.error().Text());
  // Exactly 120 ms, on the heap, so that the address checker sees a decode that overruns it.
  const auto buffer = std::make_unique<int16_t[]>(audio::kMaxDecodeValues);
  const std::span<int16_t> pcm(buffer.get(), audio::kMaxDecodeValues);
  const std::span<int16_t> small = pcm.first(audio::kMaxDecodeValues - 1);

  for (std::string_view step : fuzz::Split(fuzz::AsText(data, size), fuzz::kSep)) {
    const uint8_t op = At(step, 0) % 8;
    if (op < 4) {
      const auto packet = fuzz::AsBytes(step.empty() ? step : step.substr(1));
      // What the packet alone gives.
      auto want = (*ref)->Decode(packet, pcm);
      if (want) {
        FUZZ_CHECK(*want >= 0 && *want <= audio::kMaxDecodeSamples, std::to_string(*want));
      }
      FUZZ_CHECK(!(*ref)->Decode(packet, small), "decoded into a buffer below 120 ms");
      const size_t before = dev.writes;
      const bool wasOpen = dev.open;
      dev.failed = false;
      sp.Push(packet);
      const bool wrote = dev.writes != before;
      const bool failed = dev.failed;
      if (failed) lastFailure = clock.Now();
      FUZZ_CHECK(stateOpen == dev.open, "OnState disagrees with the device");
      if (!gate || ended) {
        FUZZ_CHECK(!wrote && !dev.open, "played while not allowed");
        continue;
      }
      if (!want || *want < 1) {
        FUZZ_CHECK(!wrote, "an undecodable packet was played");
        // A bad packet keeps an open output open.
        if (wasOpen) FUZZ_CHECK(dev.open, "an undecodable packet closed the output");
        continue;
      }
      if (wrote) {
        FUZZ_CHECK(dev.lastValues == size_t(*want) * audio::kChannels,
                   std::to_string(dev.lastValues) + " values, want " + std::to_string(*want));
      } else {
        // Only a device that fails now, or failed a moment ago, keeps a good packet silent.
        FUZZ_CHECK(!dev.open, "a good packet was not played on an open output");
        FUZZ_CHECK(failed || (lastFailure && clock.Now() - *lastFailure < kRetryAfterFailure),
                   "a good packet was dropped with no device failure to wait out");
      }
    } else if (op == 4) {
      gate = !gate;
    } else if (op == 5) {
      clock.Advance(base::milliseconds(At(step, 1) | (At(step, 2) << 8)));
    } else if (op == 6) {
      dev.failures = At(step, 1);
    } else if (At(step, 1) & 1) {
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      cancel();
      sp.Run(ctx);
      ended = true;
      FUZZ_CHECK(!dev.open && !stateOpen, "the output stayed open after Run");
    } else {
      sp.Stop();
      FUZZ_CHECK(!dev.open && !stateOpen, "the output stayed open after Stop");
    }
  }
  return 0;
}
