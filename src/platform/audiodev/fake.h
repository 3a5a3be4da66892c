// A sound device for tests: captured sound is what the test feeds, played sound is recorded,
// and opening, reading and writing can be made to fail or (opening) to hang.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/audiodev/audiodev.h"

namespace kestrova::audiodev {

class FakeBackend final : public Backend {
 public:
  bool Available() override;
  base::Result<std::unique_ptr<Capture>> OpenCapture() override;
  base::Result<std::unique_ptr<Playback>> OpenPlayback() override;

  // No default device: Available is false and opening fails with ErrNoEndpoint.
  void SetNoDevice(bool none);
  // The format captures deliver.
  void SetCaptureFormat(Format f);
  // Opening hangs until ReleaseOpen.
  void HoldOpen();
  void ReleaseOpen();
  // The next opening fails with err.
  void FailNextOpen(base::Error err);
  // Bytes that the open capture's next reads return.
  void Feed(std::span<const uint8_t> bytes);
  // The open capture's next Read, or the open playback's next Write, fails with err.
  void FailRead(base::Error err);
  void FailWrite(base::Error err);
  // Frames the device reports as still queued.
  void SetPadding(size_t frames);
  // Every value written to playback so far.
  std::vector<int16_t> Played();
  // Streams opened and not yet destroyed.
  int OpenStreams();

  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool none = false, hold = false;
    Format format;
    base::Error fail_open, fail_read, fail_write;
    std::deque<uint8_t> feed;
    size_t padding = 0;
    std::vector<int16_t> played;
    int streams = 0;
  };

 private:
  base::Error Opening();
  State s_;
};

}  // namespace kestrova::audiodev
