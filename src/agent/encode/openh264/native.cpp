#include <cmath>
#include <cstring>
#include <exception>

#include "agent/encode/openh264/native_internal.h"
#include "base/format.h"
#include "platform/threadprio/threadprio.h"

namespace kestrova::openh264::internal {

namespace {
constexpr int64_t kMaxFrameBytes = 64 * 1024 * 1024;
constexpr int kMaxLayers = 128;
constexpr int kMaxNals = 128;
}  // namespace

base::Result<nativeConfig> nativeConfigFor(const encode::EncoderConfig& cfg, encode::Content mode,
                                           int64_t threads) {
  auto preset = encode::ParamsFor(cfg.Preset);
  if (!preset) {
    return base::Fail(base::Errorf("%w: preset %q", encode::ErrInvalidConfig, cfg.Preset));
  }
  auto [minQP, maxQP] = cfg.QPBounds();
  int64_t level = cfg.Level;
  if (level == 0) {
    auto l = encode::LevelFor(cfg.Width, cfg.Height, cfg.MaxFPS);
    if (!l) return base::Fail(l.error());
    level = l->Level;
  }
  return nativeConfig{cfg.Width, cfg.Height, cfg.MaxFPS, cfg.BitrateBps, minQP, maxQP,
                      threads,   level,      mode};
}

base::Error validate(const nativeConfig& c) {
  if (c.Width < 1 || c.Width > 16384 || c.Height < 1 || c.Height > 16384 || c.Width % 2 != 0 ||
      c.Height % 2 != 0) {
    return base::Errorf("%w: size %dx%d", encode::ErrInvalidConfig, c.Width, c.Height);
  }
  if (!(c.FPS >= 1 && c.FPS <= 120))
    return base::Errorf("%w: fps %v", encode::ErrInvalidConfig, c.FPS);
  if (c.BitrateBps < 1 || c.BitrateBps > 2147483647) {
    return base::Errorf("%w: bitrate %d", encode::ErrInvalidConfig, c.BitrateBps);
  }
  if (c.MinQP < 0 || c.MaxQP > 51 || c.MinQP > c.MaxQP) {
    return base::Errorf("%w: QP range %d..%d", encode::ErrInvalidConfig, c.MinQP, c.MaxQP);
  }
  if (c.Threads < 1 || c.Threads > 16) {
    return base::Errorf("%w: thread count %d", encode::ErrInvalidConfig, c.Threads);
  }
  if (c.Level < 0 || c.Level > 99)
    return base::Errorf("%w: level %d", encode::ErrInvalidConfig, c.Level);
  return {};
}

std::string resultName(int rc) {
  static const char* const names[] = {"cmResultSuccess",   "cmInitParaError", "cmUnknownReason",
                                      "cmMallocMemeError", "cmInitExpected",  "cmUnsupportedData"};
  if (rc >= 0 && rc < 6) return names[rc];
  return "unknown";
}

base::Error resultErr(const std::string& op, int rc) {
  if (rc == 0) return {};
  if (rc == 1) {
    return base::Errorf("%w: openh264: %s failed: %d (%s)", ErrRefused, op, rc, resultName(rc));
  }
  return base::Errorf("openh264: %s failed: %d (%s)", op, rc, resultName(rc));
}

void applyConfig(SEncParamExt& p, const nativeConfig& c) {
  p.iUsageType =
      c.Content == encode::ContentVideo ? CAMERA_VIDEO_REAL_TIME : SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = static_cast<int>(c.Width);
  p.iPicHeight = static_cast<int>(c.Height);
  p.iTargetBitrate = static_cast<int>(c.BitrateBps);
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(c.FPS);
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  p.uiIntraPeriod = 0;
  p.iNumRefFrame = 1;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bPrefixNalAddingCtrl = false;
  p.bEnableSSEI = false;
  p.bSimulcastAVC = false;
  p.iEntropyCodingModeFlag = 0;
  p.bEnableFrameSkip = true;
  p.iMaxBitrate = 0;
  p.iMaxQp = static_cast<int>(c.MaxQP);
  p.iMinQp = static_cast<int>(c.MinQP);
  p.bEnableLongTermReference = false;
  p.iMultipleThreadIdc = static_cast<unsigned short>(c.Threads);
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = static_cast<int>(c.Width);
  l.iVideoHeight = static_cast<int>(c.Height);
  l.fFrameRate = static_cast<float>(c.FPS);
  l.iSpatialBitrate = static_cast<int>(c.BitrateBps);
  l.iMaxSpatialBitrate = 0;
  l.uiProfileIdc = PRO_BASELINE;
  l.uiLevelIdc = static_cast<ELevelIdc>(c.Level);
  if (c.Threads > 1) {
    l.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    l.sSliceArgument.uiSliceNum = static_cast<unsigned>(c.Threads);
  } else {
    l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    l.sSliceArgument.uiSliceNum = 1;
  }
  // BT.709, limited range: what the viewer's decoder assumes for screen content.
  l.bVideoSignalTypePresent = true;
  l.uiVideoFormat = 5;
  l.bFullRange = false;
  l.bColorDescriptionPresent = true;
  l.uiColorPrimaries = 1;
  l.uiTransferCharacteristics = 1;
  l.uiColorMatrix = 1;
}

base::Result<Encoded> collect(const SFrameBSInfo& info) {
  Encoded e;
  e.FrameType = info.eFrameType;
  if (info.eFrameType == videoFrameTypeInvalid || info.eFrameType == videoFrameTypeSkip) {
    e.Skipped = true;
    return e;
  }
  if (info.iLayerNum < 0 || info.iLayerNum > kMaxLayers) {
    return base::Fail(base::Errorf("openh264: implausible layer count %d", info.iLayerNum));
  }
  const int64_t size = info.iFrameSizeInBytes;
  if (size < 0 || size > kMaxFrameBytes) {
    return base::Fail(base::Errorf("openh264: implausible frame size %d", size));
  }
  e.Bytes.reserve(static_cast<size_t>(size));
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    if (layer.iNalCount < 0 || layer.iNalCount > kMaxNals ||
        (layer.iNalCount > 0 && (layer.pNalLengthInByte == nullptr || layer.pBsBuf == nullptr))) {
      return base::Fail(
          base::Errorf("openh264: implausible layer %d: %d NAL units", i, layer.iNalCount));
    }
    int64_t sum = 0;
    const int64_t room = size - static_cast<int64_t>(e.Bytes.size());
    for (int n = 0; n < layer.iNalCount; ++n) {
      const int64_t len = layer.pNalLengthInByte[n];
      if (len < 0 || len > room - sum) {
        return base::Fail(base::Errorf(
            "openh264: NAL length %d of layer %d exceeds the frame size %d", len, i, size));
      }
      sum += len;
    }
    e.Bytes.insert(e.Bytes.end(), layer.pBsBuf, layer.pBsBuf + sum);
  }
  if (static_cast<int64_t>(e.Bytes.size()) != size) {
    return base::Fail(base::Errorf("openh264: layer sizes sum to %d, frame size is %d",
                                   static_cast<int64_t>(e.Bytes.size()), size));
  }
  return e;
}

base::Result<std::unique_ptr<native>> native::New(LibraryPtr lib, const nativeConfig& cfg) {
  auto n = newOnce(lib, cfg);
  if (!n && base::Is(n.error(), ErrRefused) && cfg.Threads > 1) {
    nativeConfig one = cfg;
    one.Threads = 1;
    n = newOnce(lib, one);
  }
  if (!n && base::Is(n.error(), ErrRefused)) {
    return base::Fail(base::Errorf("%w: %w", encode::ErrUnsupported, n.error()));
  }
  return n;
}

base::Result<std::unique_ptr<native>> native::newOnce(LibraryPtr lib, const nativeConfig& cfg) {
  if (base::Error e = validate(cfg)) return base::Fail(e);
  std::unique_ptr<native> n(new native(lib, cfg));
  ISVCEncoder* enc = nullptr;
  if (base::Error e = resultErr("WelsCreateSVCEncoder", lib->Create(&enc))) return base::Fail(e);
  if (enc == nullptr) {
    return base::Fail(base::Error::New("openh264: WelsCreateSVCEncoder returned a nil encoder"));
  }
  n->enc_ = enc;
  n->optInt_ = WELS_LOG_ERROR;
  base::Error e =
      resultErr(base::Sprintf("SetOption(%d)", static_cast<int>(ENCODER_OPTION_TRACE_LEVEL)),
                enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &n->optInt_));
  if (!e) e = resultErr("GetDefaultParams", enc->GetDefaultParams(&n->params_));
  if (!e) {
    applyConfig(n->params_, cfg);
    // The library starts its encoding threads here, and a new thread takes its creator's
    // standing: they encode the frames someone watches.
    threadprio::InteractiveScope interactive;
    e = resultErr("InitializeExt", enc->InitializeExt(&n->params_));
  }
  if (e) return base::Fail(e);  // the destructor destroys the object
  return n;
}

native::~native() { destroy(); }

void native::destroy() {
  if (enc_ == nullptr) return;
  lib_->Destroy(enc_);
  enc_ = nullptr;
}

base::Result<Encoded> native::encode(const yuv::I420& pic, int64_t timestampMs, bool forceIDR) {
  if (enc_ == nullptr) return base::Fail(encode::ErrClosed);
  if (forceIDR) {
    if (base::Error e = resultErr("ForceIntraFrame", enc_->ForceIntraFrame(true, -1))) {
      return base::Fail(e);
    }
  }
  pic_ = SSourcePicture{};
  pic_.iColorFormat = videoFormatI420;
  pic_.iStride[0] = static_cast<int>(pic.StrideY);
  pic_.iStride[1] = static_cast<int>(pic.StrideC);
  pic_.iStride[2] = static_cast<int>(pic.StrideC);
  pic_.pData[0] = pic.Y.data();
  pic_.pData[1] = pic.U.data();
  pic_.pData[2] = pic.V.data();
  pic_.iPicWidth = static_cast<int>(pic.W);
  pic_.iPicHeight = static_cast<int>(pic.H);
  pic_.uiTimeStamp = timestampMs;
  std::memset(&out_, 0, sizeof(out_));
  int rc = enc_->EncodeFrame(&pic_, &out_);
  pic_.pData[0] = pic_.pData[1] = pic_.pData[2] = nullptr;
  if (base::Error e = resultErr("EncodeFrame", rc)) return base::Fail(e);
  return collect(out_);
}

base::Error native::setBitrate(int64_t bps) {
  if (enc_ == nullptr) return encode::ErrClosed;
  if (bps < 1 || bps > 2147483647)
    return base::Errorf("%w: bitrate %d", encode::ErrInvalidConfig, bps);
  optBitrate_.iLayer = SPATIAL_LAYER_ALL;
  optBitrate_.iBitrate = static_cast<int>(bps);
  return resultErr(base::Sprintf("SetOption(%d)", static_cast<int>(ENCODER_OPTION_BITRATE)),
                   enc_->SetOption(ENCODER_OPTION_BITRATE, &optBitrate_));
}

base::Error native::setFramerate(double fps) {
  if (enc_ == nullptr) return encode::ErrClosed;
  if (!(fps >= 1 && fps <= 120)) return base::Errorf("%w: fps %v", encode::ErrInvalidConfig, fps);
  optFloat_ = static_cast<float>(fps);
  return resultErr(base::Sprintf("SetOption(%d)", static_cast<int>(ENCODER_OPTION_FRAME_RATE)),
                   enc_->SetOption(ENCODER_OPTION_FRAME_RATE, &optFloat_));
}

base::Error native::close() {
  if (enc_ == nullptr) return {};
  base::Error e = resultErr("Uninitialize", enc_->Uninitialize());
  destroy();
  return e;
}

}  // namespace kestrova::openh264::internal
