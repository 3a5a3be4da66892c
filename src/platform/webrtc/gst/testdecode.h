// An H.264 decoder for tests and benchmarks that play the viewer: Annex B access units in,
// I420 pictures out, through GStreamer's parser and the distribution's H.264 decoder element.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kestrova::webrtc {

// One decoded picture, planes packed without padding (strides W, W/2, W/2; W and H even).
struct DecodedPicture {
  int W = 0;
  int H = 0;
  std::vector<uint8_t> Y, U, V;
};

class TestDecoder {
 public:
  // Call after NewGstStack succeeded (it initialises GStreamer). element: the decoding element;
  // another decoder than the program's own shows that a stream is not decodable by one only.
  static base::Result<std::unique_ptr<TestDecoder>> New(const char* element = "openh264dec");
  ~TestDecoder();
  TestDecoder(const TestDecoder&) = delete;
  TestDecoder& operator=(const TestDecoder&) = delete;

  // Hands one access unit to the decoder.
  [[nodiscard]] base::Error Push(std::span<const uint8_t> accessUnit);
  // The next decoded picture, waiting at most wait; nullopt when none came in time.
  base::Result<std::optional<DecodedPicture>> Pull(base::Duration wait);

 private:
  TestDecoder() = default;
  struct Pictures;
  std::unique_ptr<Pictures> pictures_;
  void* pipe_ = nullptr;
  void* src_ = nullptr;
  void* sink_ = nullptr;
};

}  // namespace kestrova::webrtc
