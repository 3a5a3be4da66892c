// Frames as the stage makes them, for the tests of what the pipeline feeds.
#pragma once

#include "agent/media/pipeline/pipeline.h"

namespace kestrova::pipeline {

struct FrameForTest {
  static Frame Make(yuv::I420* img, FrameKind kind, uint64_t picture, bool unchanged = false) {
    Frame f;
    f.img_ = img;
    f.kind_ = kind;
    f.picture_ = picture;
    f.unchanged_ = unchanged;
    return f;
  }
};

}  // namespace kestrova::pipeline
