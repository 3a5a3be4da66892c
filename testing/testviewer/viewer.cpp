#include "testing/testviewer/viewer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "agent/mediapath/mediapath.h"
#include "agent/rtc/peer.h"
#include "base/context.h"
#include "base/random.h"
#include "base/task.h"
#include "kep/b64u.h"
#include "kep/clipboard.h"
#include "kep/codes.h"
#include "kep/control.h"
#include "kep/control_msgs.h"
#include "kep/id.h"
#include "kep/input.h"
#include "kep/jcs.h"
#include "kep/sdp.h"
#include "kep/session.h"
#include "platform/crypto/crypto.h"
#include "platform/net/tls.h"
#include "platform/webrtc/gst/gst.h"
#include "signalclient/client.h"
#include "signalclient/crl.h"
#include "signalclient/session.h"

namespace kestrova::testviewer {
namespace {

constexpr base::Duration kDialWait = base::seconds(20);
constexpr base::Duration kAcceptWait = base::seconds(90);
constexpr base::Duration kConnectWait = base::seconds(20);

// ---- JSON in and out

const kep::jsonValue* jfield(const kep::jsonValue& obj, std::string_view key) {
  if (obj.kind != kep::jsonKind::kObject) return nullptr;
  for (const auto& m : obj.obj) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}
std::string str(const kep::jsonValue& obj, std::string_view key) {
  const kep::jsonValue* v = jfield(obj, key);
  return v && v->kind == kep::jsonKind::kString ? v->s : std::string();
}
int64_t num(const kep::jsonValue& obj, std::string_view key, int64_t def) {
  const kep::jsonValue* v = jfield(obj, key);
  return v && v->kind == kep::jsonKind::kNumber ? v->n : def;
}
std::vector<std::string> strs(const kep::jsonValue& obj, std::string_view key) {
  std::vector<std::string> out;
  const kep::jsonValue* v = jfield(obj, key);
  if (!v || v->kind != kep::jsonKind::kArray) return out;
  for (const auto& e : v->arr) {
    if (e.kind == kep::jsonKind::kString) out.push_back(e.s);
  }
  return out;
}

// One event line being written: {"ev":name, then members added in order}.
class line {
 public:
  explicit line(std::string_view ev) {
    buf_ = "{\"ev\":";
    kep::appendJSONString(buf_, ev);
  }
  line& s(std::string_view key, std::string_view v) {
    key_(key);
    kep::appendJSONString(buf_, v);
    return *this;
  }
  line& n(std::string_view key, int64_t v) {
    key_(key);
    buf_ += std::to_string(v);
    return *this;
  }
  line& raw(std::string_view key, std::string_view json) {
    key_(key);
    buf_ += json;
    return *this;
  }
  line& list(std::string_view key, const std::vector<std::string>& v) {
    key_(key);
    buf_ += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) buf_ += ',';
      kep::appendJSONString(buf_, v[i]);
    }
    buf_ += ']';
    return *this;
  }
  std::string done() { return buf_ + "}"; }

 private:
  void key_(std::string_view k) {
    buf_ += ',';
    kep::appendJSONString(buf_, k);
    buf_ += ':';
  }
  std::string buf_;
};

// A valid device ID with a random eight-digit prefix.
std::string newID() {
  for (;;) {
    auto r = base::RandomBytes(8);
    std::string prefix;
    for (size_t i = 0; i < 8; ++i)
      prefix += static_cast<char>('0' + (i == 0 ? 1 + r[i] % 9 : r[i] % 10));
    for (char d = '0'; d <= '9'; ++d) {
      std::string id = prefix + d;
      if (kep::ValidID(id)) return id;
    }
  }
}

class viewerDevice final : public signalclient::Device {
 public:
  viewerDevice() : id_(newID()), key_(crypto::Ed25519Key::Generate()) {}
  std::vector<crypto::Bytes> Chain() const override {
    std::lock_guard l(mu_);
    return chain_;
  }
  std::string ID() const override { return id_; }
  crypto::Bytes PublicKey() const override {
    auto p = key_.Public();
    return crypto::Bytes(p.begin(), p.end());
  }
  base::Result<crypto::Bytes> Sign(crypto::ByteView msg) const override {
    auto s = key_.Sign(msg);
    return crypto::Bytes(s.begin(), s.end());
  }
  base::Result<crypto::Ed25519Key> TLSKey() const override { return key_; }
  void SetChain(std::vector<crypto::Bytes> c) {
    std::lock_guard l(mu_);
    chain_ = std::move(c);
  }

 private:
  std::string id_;
  crypto::Ed25519Key key_;
  mutable std::mutex mu_;
  std::vector<crypto::Bytes> chain_;
};

class noPins final : public signalclient::Pins {
 public:
  base::Result<std::optional<crypto::Bytes>> Pinned(std::string_view) const override {
    return std::optional<crypto::Bytes>();
  }
};

// BT.601 limited range, as the decoder's pictures are.
struct yuv {
  int y, u, v;
};
yuv toYUV(uint32_t rgb) {
  const double r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  return {static_cast<int>(std::lround(16 + 0.257 * r + 0.504 * g + 0.098 * b)),
          static_cast<int>(std::lround(128 - 0.148 * r - 0.291 * g + 0.439 * b)),
          static_cast<int>(std::lround(128 + 0.439 * r - 0.368 * g - 0.071 * b))};
}

std::string hex(std::span<const uint8_t> b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

Match FindColour(const webrtc::DecodedPicture& pic, uint32_t rgb) {
  const yuv want = toYUV(rgb);
  const int cw = (pic.W + 1) / 2, ch = (pic.H + 1) / 2;
  int minX = cw, minY = ch, maxX = -1, maxY = -1;
  Match m;
  if (pic.U.size() < static_cast<size_t>(cw * ch) ||
      pic.Y.size() < static_cast<size_t>(pic.W * pic.H)) {
    return m;
  }
  for (int y = 0; y < ch; ++y) {
    for (int x = 0; x < cw; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(cw) + static_cast<size_t>(x);
      if (std::abs(pic.U[i] - want.u) > 12 || std::abs(pic.V[i] - want.v) > 12) continue;
      const size_t yi =
          static_cast<size_t>(2 * y) * static_cast<size_t>(pic.W) + static_cast<size_t>(2 * x);
      if (std::abs(pic.Y[yi] - want.y) > 24) continue;
      ++m.n;
      minX = std::min(minX, x);
      minY = std::min(minY, y);
      maxX = std::max(maxX, x);
      maxY = std::max(maxY, y);
    }
  }
  if (m.n == 0) return m;
  m.x = 2 * minX;
  m.y = 2 * minY;
  m.w = 2 * (maxX - minX + 1);
  m.h = 2 * (maxY - minY + 1);
  return m;
}

// One "ke.input" message from the script's events: {"type":"move","x","y"[,"monitor"]},
// {"type":"button","button","down"}, {"type":"wheel","dx","dy"}, {"type":"key","usage","down"},
// {"type":"text","text"}, {"type":"release_all"}.
base::Result<std::vector<uint8_t>> encodeInput(const kep::jsonValue& events) {
  std::vector<uint8_t> out;
  auto u16 = [&out](int64_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  };
  if (events.kind != kep::jsonKind::kArray) {
    return base::Fail(base::Error::New("testviewer: input events must be an array"));
  }
  for (const auto& e : events.arr) {
    const std::string type = str(e, "type");
    if (type == "move") {
      out.push_back(static_cast<uint8_t>(kep::InputType::MouseMove));
      out.push_back(static_cast<uint8_t>(num(e, "monitor", 0)));
      u16(num(e, "x", 0));
      u16(num(e, "y", 0));
    } else if (type == "button") {
      out.push_back(static_cast<uint8_t>(kep::InputType::MouseButton));
      out.push_back(static_cast<uint8_t>(num(e, "button", 0)));
      out.push_back(num(e, "down", 0) ? 1 : 0);
    } else if (type == "wheel") {
      out.push_back(static_cast<uint8_t>(kep::InputType::Wheel));
      u16(num(e, "dx", 0));
      u16(num(e, "dy", 0));
    } else if (type == "key") {
      out.push_back(static_cast<uint8_t>(kep::InputType::Key));
      u16(num(e, "usage", 0));
      out.push_back(num(e, "down", 0) ? kep::kKeyFlagDown : 0);
    } else if (type == "text") {
      const std::string t = str(e, "text");
      out.push_back(static_cast<uint8_t>(kep::InputType::Text));
      u16(static_cast<int64_t>(t.size()));
      out.insert(out.end(), t.begin(), t.end());
    } else if (type == "release_all") {
      out.push_back(static_cast<uint8_t>(kep::InputType::ReleaseAll));
    } else {
      return base::Fail(base::Errorf("testviewer: unknown input event %q", type));
    }
  }
  // Through the protocol's own reader: what goes out is what a viewer may send.
  if (auto decoded = kep::DecodeInput(out); !decoded) return base::Fail(decoded.error());
  return out;
}

struct Viewer::State {
  Emit emit;
  std::shared_ptr<viewerDevice> device = std::make_shared<viewerDevice>();
  std::unique_ptr<signalclient::Client> client;
  std::shared_ptr<signalclient::Session> session;
  std::unique_ptr<webrtc::Stack> stack;
  std::unique_ptr<webrtc::PeerConnection> pc;
  std::unique_ptr<webrtc::TestDecoder> decoder;
  std::unique_ptr<base::TaskGroup> tasks = std::make_unique<base::TaskGroup>();

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool remoteSet = false;
  bool answered = false;
  bool connected = false;  // the peer connection reports connected
  bool verified = false;   // the host's DTLS certificate matched the signed offer
  bool rejected = false;   // it did not: nothing flows
  std::optional<kep::DTLSFingerprint> offered;
  std::vector<webrtc::Candidate> own;   // until the answer went out
  std::vector<kep::ICECandidate> held;  // the host's, until the offer is applied
  std::map<std::string, std::shared_ptr<webrtc::DataChannel>> channels;
  // Channel messages that arrived before the host's certificate was proven.
  std::vector<std::pair<std::string, std::string>> early;
  std::shared_ptr<webrtc::RemoteTrack> video;
  // The host's clipboard texts, joined from their parts (on the channel's callback thread).
  kep::ClipboardAssembler clipIn;
  int64_t clipSeq = 0;
  // The host's answers to file offers, by transfer id; the file channels this side opened.
  std::map<std::string, std::string> fileDecisions;
  std::map<std::string, std::shared_ptr<webrtc::DataChannel>> fileChannels;
  std::map<std::string, bool> fileOpen;
  // Downloads asked for, by transfer id: the bytes so far and the host's "file.done".
  struct incoming {
    crypto::Sha256Hasher hasher;
    int64_t got = 0;
    std::optional<kep::CtlFileDone> done;
    bool finished = false;
  };
  std::map<std::string, std::shared_ptr<incoming>> downloads;
  int64_t nextRID = 1000;

  // Pictures.
  std::shared_ptr<const webrtc::DecodedPicture> last;
  uint64_t pictureGen = 0;
  int64_t pictures = 0;
  std::optional<std::pair<int, int>> stampAt;
  std::vector<base::Duration> latency;
  uint32_t lastStamp = 0;
  base::Duration stampsFrom{};
  int64_t picturesAtStampsFrom = 0;
  // When the first and the latest new stamp came out of the decoder.
  base::Duration firstStampAt{}, lastStampAt{};

  void out(line l) { emit(l.done()); }
  void fail(std::string_view cmd, const base::Error& err) {
    out(line("error").s("cmd", cmd).s("error", err.Text()));
  }

  // ---- Commands

  base::Error dial(const kep::jsonValue& cmd) {
    std::vector<crypto::Bytes> chain;
    for (const auto& c : strs(cmd, "chain")) {
      auto der = kep::DecodeB64u(c);
      if (!der) return der.error();
      chain.push_back(std::move(*der));
    }
    device->SetChain(std::move(chain));
    auto roots = std::make_shared<net::CertPool>();
    if (base::Error err = roots->AppendCertsFromPEM(str(cmd, "root"))) return err;
    signalclient::Config cfg;
    cfg.URL = str(cmd, "url");
    cfg.Device = device;
    cfg.Roots = roots;
    cfg.Pins = std::make_shared<noPins>();
    auto crl = std::make_shared<signalclient::HTTPCRLSource>();
    crl->URL = str(cmd, "crl");
    crl->Roots = roots;
    cfg.CRL = crl;
    cfg.App = {"kestrova-testviewer", "1.0.0", "linux"};
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), base::SystemClock(), kDialWait);
    auto c = signalclient::Client::dial(ctx, cfg, {});
    if (!c) return c.error();
    client = std::move(*c);
    out(line("online").s("id", device->ID()));
    return base::Error();
  }

  base::Error request(const kep::jsonValue& cmd) {
    if (!client) return base::Error::New("testviewer: not online");
    std::vector<kep::Cap> caps;
    for (const auto& c : strs(cmd, "caps")) caps.emplace_back(c);
    auto st = webrtc::NewGstStack();
    if (!st) return st.error();
    stack = std::move(*st);
    auto dec = webrtc::TestDecoder::New();
    if (!dec) return dec.error();
    decoder = std::move(*dec);

    auto s = client->RequestSessionReason(base::Context::Background(), str(cmd, "host"), caps,
                                          str(cmd, "name"), str(cmd, "reason"));
    if (!s) return s.error();
    session = *s;
    out(line("requesting").s("sas", session->SAS()));
    tasks->Go([this](const base::Context& ctx) {
      run(ctx);
      return base::Error();
    });
    return base::Error();
  }

  base::Error send(const kep::jsonValue& cmd) {
    const std::string label = str(cmd, "label");
    const kep::jsonValue* msg = jfield(cmd, "msg");
    if (!msg) return base::Error::New("testviewer: send without msg");
    std::shared_ptr<webrtc::DataChannel> ch;
    {
      std::lock_guard l(mu);
      if (!verified) return base::Error::New("testviewer: the host is not verified");
      if (auto it = channels.find(label); it != channels.end()) ch = it->second;
    }
    if (!ch) return base::Errorf("testviewer: no channel %q", label);
    if (label == "ke.input") {
      auto bytes = encodeInput(*msg);
      if (!bytes) return bytes.error();
      return ch->Send(*bytes);
    }
    std::string text;
    msg->appendCanonical(text);
    if (label == kep::kControlChannel) {
      // Through the protocol's own reader and writer: what goes out is what a viewer may send.
      auto parsed = kep::ParseControl(text);
      if (!parsed) return parsed.error();
      auto wire = kep::MarshalControl(parsed->get());
      if (!wire) return wire.error();
      text = std::move(*wire);
    }
    return ch->SendText(text);
  }

  // The viewer's clipboard text to the host, in as many parts as it takes.
  base::Error clipboard(const kep::jsonValue& cmd) {
    std::shared_ptr<webrtc::DataChannel> ch;
    int64_t seq = 0;
    {
      std::lock_guard l(mu);
      if (!verified) return base::Error::New("testviewer: the host is not verified");
      if (auto it = channels.find("ke.clipboard"); it != channels.end()) ch = it->second;
      seq = ++clipSeq;
    }
    if (!ch) return base::Error::New("testviewer: no clipboard channel");
    auto parts = kep::SplitClipboardText(seq, str(cmd, "text"));
    if (!parts) return parts.error();
    for (const auto& p : *parts) {
      auto text = kep::MarshalClipboard(p);
      if (!text) return text.error();
      if (base::Error err = ch->SendText(*text)) return err;
    }
    return base::Error();
  }

  // Offers the host a file of "size" generated bytes named "name"; once the host allows it,
  // opens the transfer's channel and sends it in 16 KiB messages.
  base::Error upload(const kep::jsonValue& cmd) {
    const int64_t size = num(cmd, "size", 0);
    if (size < 0 || size > (int64_t{1} << 30)) return base::Error::New("testviewer: bad size");
    std::vector<uint8_t> data(static_cast<size_t>(size));
    uint64_t x = static_cast<uint64_t>(num(cmd, "seed", 1)) * 0x9E3779B97F4A7C15ULL + 1;
    for (auto& b : data) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<uint8_t>(x >> 24);
    }
    const std::string digest = hex(crypto::Sha256(data));
    const std::string id = hex(base::RandomBytes(8));
    int64_t rid = 0;
    std::shared_ptr<webrtc::DataChannel> ctl;
    {
      std::lock_guard l(mu);
      if (!verified) return base::Error::New("testviewer: the host is not verified");
      rid = nextRID++;
      if (auto it = channels.find(std::string(kep::kControlChannel)); it != channels.end()) {
        ctl = it->second;
      }
    }
    if (!ctl) return base::Error::New("testviewer: no control channel");
    kep::CtlFileOffer offer;
    offer.rid = rid;
    offer.xfer_id = id;
    offer.name = str(cmd, "name");
    offer.size = size;
    offer.sha256 = digest;
    auto text = kep::MarshalControl(offer);
    if (!text) return text.error();
    if (base::Error err = ctl->SendText(*text)) return err;
    std::string decision;
    {
      std::unique_lock l(mu);
      cv.wait_for(l, std::chrono::seconds(30),
                  [&] { return closed || fileDecisions.contains(id); });
      if (auto it = fileDecisions.find(id); it != fileDecisions.end()) decision = it->second;
    }
    if (decision != "allow_once" && decision != "allow_session") {
      out(line("upload_refused").s("xfer_id", id).s("decision", decision));
      return base::Error();
    }
    auto dc = pc->CreateDataChannel(std::string(rtc::kFileLabelPrefix) + id, {});
    if (!dc) return dc.error();
    std::shared_ptr<webrtc::DataChannel> ch = *dc;
    {
      std::lock_guard l(mu);
      fileChannels[id] = ch;
    }
    webrtc::DataChannelHandlers h;
    h.onOpen = [this, id] {
      std::lock_guard l(mu);
      fileOpen[id] = true;
      cv.notify_all();
    };
    ch->SetHandlers(std::move(h));
    {
      std::unique_lock l(mu);
      if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return closed || fileOpen[id]; }) ||
          closed) {
        return base::Error::New("testviewer: the file channel did not open");
      }
    }
    constexpr size_t kChunk = 16384;
    for (size_t off = 0; off < data.size(); off += kChunk) {
      // Flow control: at most 1 MiB in flight.
      for (int i = 0; ch->BufferedAmount() > (1u << 20) && i < 10000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      const size_t n = std::min(kChunk, data.size() - off);
      if (base::Error err = ch->Send(std::span<const uint8_t>(data.data() + off, n))) return err;
    }
    // The data is followed by its size and digest; the host stores the file once both agree.
    kep::CtlFileDone done;
    done.xfer_id = id;
    done.size = size;
    done.sha256 = digest;
    auto doneText = kep::MarshalControl(done);
    if (!doneText) return doneText.error();
    if (base::Error err = ctl->SendText(*doneText)) return err;
    out(line("upload_sent").s("xfer_id", id).n("size", size).s("sha256", digest));
    return base::Error();
  }

  // Asks the host for the file at "path"; the host opens the transfer's channel once it allowed
  // the request. What arrives is hashed and, with the host's "file.done", confirmed.
  base::Error download(const kep::jsonValue& cmd) {
    const std::string id = hex(base::RandomBytes(8));
    int64_t rid = 0;
    std::shared_ptr<webrtc::DataChannel> ctl;
    {
      std::lock_guard l(mu);
      if (!verified) return base::Error::New("testviewer: the host is not verified");
      rid = nextRID++;
      if (auto it = channels.find(std::string(kep::kControlChannel)); it != channels.end()) {
        ctl = it->second;
      }
      downloads[id] = std::make_shared<incoming>();
    }
    if (!ctl) return base::Error::New("testviewer: no control channel");
    kep::CtlFileRequest req;
    req.rid = rid;
    req.xfer_id = id;
    req.path = str(cmd, "path");
    auto text = kep::MarshalControl(req);
    if (!text) return text.error();
    if (base::Error err = ctl->SendText(*text)) return err;
    out(line("download_requested").s("xfer_id", id).n("rid", rid));
    return base::Error();
  }

  // One chunk of a download (on the channel's delivery thread).
  void onFileChunk(const std::string& id, const std::vector<uint8_t>& data) {
    std::shared_ptr<incoming> in;
    {
      std::lock_guard l(mu);
      if (auto it = downloads.find(id); it != downloads.end()) in = it->second;
      if (!in || in->finished) return;
      in->hasher.Update(data);
      in->got += static_cast<int64_t>(data.size());
    }
    finishDownload(id, in);
  }

  // The host's end of a download's data; it may come before the last chunks, which travel on
  // the transfer's own channel.
  void onDownloadDone(const kep::CtlFileDone& m) {
    std::shared_ptr<incoming> in;
    {
      std::lock_guard l(mu);
      if (auto it = downloads.find(m.xfer_id); it != downloads.end()) in = it->second;
      if (!in || in->finished || in->done) return;
      in->done = m;
    }
    finishDownload(m.xfer_id, in);
  }

  // Once every byte the host announced is in: compares the digest and confirms it.
  void finishDownload(const std::string& id, const std::shared_ptr<incoming>& in) {
    int64_t got = 0;
    std::string want, digest;
    std::shared_ptr<webrtc::DataChannel> ctl;
    {
      std::lock_guard l(mu);
      if (in->finished || !in->done || !in->done->size || in->got < *in->done->size) return;
      in->finished = true;
      got = in->got;
      want = in->done->sha256;
      digest = hex(in->hasher.Finish());
      if (auto it = channels.find(std::string(kep::kControlChannel)); it != channels.end()) {
        ctl = it->second;
      }
    }
    const bool ok = got == *in->done->size && digest == want;
    kep::CtlFileDone confirm;
    confirm.xfer_id = id;
    confirm.verified = ok;
    auto text = kep::MarshalControl(confirm);
    base::Error err = text ? base::Error() : text.error();
    if (!err && ctl) err = ctl->SendText(*text);
    if (!err && !ctl) err = base::Error::New("testviewer: no control channel");
    if (err) {
      fail("download", err);
      return;
    }
    out(line("download_done")
            .s("xfer_id", id)
            .n("size", got)
            .s("sha256", digest)
            .raw("verified", ok ? "true" : "false"));
  }

  base::Error find(const kep::jsonValue& cmd) {
    const std::string hex = str(cmd, "rgb");
    const uint32_t rgb = static_cast<uint32_t>(std::stoul(hex.empty() ? "0" : hex, nullptr, 16));
    const auto wait = std::chrono::milliseconds(num(cmd, "timeout_ms", 10000));
    std::unique_lock l(mu);
    const uint64_t from = pictureGen;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The first picture decoded after the command that shows the colour.
    uint64_t seen = from;
    while (!closed) {
      if (pictureGen > seen && last) {
        seen = pictureGen;
        auto pic = last;
        l.unlock();
        const Match m = FindColour(*pic, rgb);
        l.lock();
        if (m.n > 0) {
          out(line("found")
                  .n("x", m.x)
                  .n("y", m.y)
                  .n("w", m.w)
                  .n("h", m.h)
                  .n("n", m.n)
                  .n("pw", pic->W)
                  .n("ph", pic->H));
          return base::Error();
        }
        continue;
      }
      if (cv.wait_until(l, deadline) == std::cv_status::timeout) break;
    }
    out(line("not_found").n("pictures", static_cast<int64_t>(seen - from)));
    return base::Error();
  }

  void stamps(const kep::jsonValue& cmd) {
    std::lock_guard l(mu);
    stampAt = {static_cast<int>(num(cmd, "x", 96)), static_cast<int>(num(cmd, "y", 80))};
    latency.clear();
    lastStamp = 0;
    stampsFrom = base::SystemClock().Monotonic();
    picturesAtStampsFrom = pictures;
  }

  void stats() {
    std::vector<base::Duration> lat;
    int64_t pics = 0;
    base::Duration span{};
    {
      std::lock_guard l(mu);
      lat = latency;
      pics = pictures - picturesAtStampsFrom;
      span = lastStampAt - firstStampAt;
    }
    // Decoded frames per second over the animation: new stamps between the first and the last.
    const double secs = std::chrono::duration<double>(span).count();
    auto us = [](base::Duration d) {
      return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    };
    out(line("stats")
            .n("frames", static_cast<int64_t>(lat.size()))
            .n("pictures", pics)
            .n("p50_us", us(mediapath::Percentile(lat, 50)))
            .n("p90_us", us(mediapath::Percentile(lat, 90)))
            .n("p99_us", us(mediapath::Percentile(lat, 99)))
            .n("fps_x100", secs > 0 && lat.size() > 1
                               ? static_cast<int64_t>(std::lround(
                                     100.0 * static_cast<double>(lat.size() - 1) / secs))
                               : 0));
  }

  base::Error end(const kep::jsonValue& cmd) {
    std::string reason = str(cmd, "reason");
    if (reason.empty()) reason = "user";
    std::shared_ptr<webrtc::DataChannel> ctl;
    {
      std::lock_guard l(mu);
      if (verified) {
        if (auto it = channels.find(std::string(kep::kControlChannel)); it != channels.end()) {
          ctl = it->second;
        }
      }
    }
    if (ctl) {
      std::string text;
      text = "{\"t\":\"session.end\",\"reason\":";
      kep::appendJSONString(text, reason);
      text += "}";
      auto parsed = kep::ParseControl(text);
      if (!parsed) return parsed.error();
      auto wire = kep::MarshalControl(parsed->get());
      if (!wire) return wire.error();
      base::IgnoreError(ctl->SendText(*wire),
                        "the signalling end below tells the host all the same");
    }
    if (!session) return base::Error::New("testviewer: no session");
    // The host ends the signalling session once it read session.end (and records who ended
    // it); only a host that does not is ended here.
    if (ctl) {
      for (int i = 0; i < 150 && session->State() != signalclient::State::Ended; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(10));
    base::Error err;
    if (session->State() != signalclient::State::Ended) err = session->End(ctx, reason);
    out(line("ended").s("reason", reason));
    return err;
  }

  // ---- The session's negotiation and media

  void run(const base::Context& ctx) {
    auto [actx, cancel] = base::WithTimeout(ctx, base::SystemClock(), kAcceptWait);
    if (base::Error err = session->Await(actx)) {
      out(line("refused").s("error", err.Text()));
      return;
    }
    std::vector<std::string> granted;
    std::string hostName;
    if (auto a = session->Accepted()) {
      for (const auto& c : a->Granted) granted.push_back(c.String());
      hostName = a->HostName;
    }
    out(line("accepted")
            .s("sas", session->SAS())
            .list("granted", granted)
            .s("host_name", hostName));
    if (base::Error err = makePeer()) {
      out(line("error").s("cmd", "connect").s("error", err.Text()));
      return;
    }
    tasks->Go([this](const base::Context& c) {
      verify(c);
      return base::Error();
    });
    // The host's relayed messages until the session ends.
    for (;;) {
      auto m = session->Messages().Recv(session->Done());
      if (!m) break;
      onSignal(*m);
    }
    out(line("signal_ended").s("error", session->Err() ? session->Err().Text() : ""));
    std::lock_guard l(mu);
    cv.notify_all();
  }

  base::Error makePeer() {
    auto cert = stack->NewCertificate();
    if (!cert) return cert.error();
    webrtc::Options vo;
    vo.loopback = true;
    vo.certificate = *cert;
    vo.bandwidth = {.min = 150'000, .initial = 1'500'000, .max = 20'000'000};
    // A browser's jitter buffer adapts to next to nothing on loopback.
    vo.receiveLatency = base::milliseconds(10);
    webrtc::PeerHandlers h;
    h.onLocalCandidate = [this](std::optional<webrtc::Candidate> c) {
      if (!c) return;
      {
        std::lock_guard l(mu);
        if (!answered) {
          own.push_back(*c);
          return;
        }
      }
      relay(*c);
    };
    h.onPeerState = [this](webrtc::PeerState st) {
      std::lock_guard l(mu);
      if (st == webrtc::PeerState::kConnected) connected = true;
      cv.notify_all();
    };
    h.onICEState = [this](webrtc::ICEState st) {
      std::lock_guard l(mu);
      if (st == webrtc::ICEState::kConnected || st == webrtc::ICEState::kCompleted) {
        connected = true;
      }
      cv.notify_all();
    };
    h.onDataChannel = [this](std::shared_ptr<webrtc::DataChannel> ch) { onChannel(std::move(ch)); };
    h.onRemoteTrack = [this](std::shared_ptr<webrtc::RemoteTrack> t) {
      if (t->Kind() != "video") return;
      std::lock_guard l(mu);
      video = std::move(t);
      cv.notify_all();
    };
    auto vpc = stack->NewPeerConnection(vo, std::move(h));
    if (!vpc) return vpc.error();
    std::lock_guard l(mu);
    pc = std::move(*vpc);
    return base::Error();
  }

  void relay(const webrtc::Candidate& c) {
    kep::ICECandidate body;
    body.Candidate = c.candidate;
    body.SDPMid = c.sdpMid;
    body.SDPMLineIndex = c.sdpMLineIndex;
    body.Ufrag = c.usernameFragment;
    const std::string local = pc->LocalDescription();
    if (body.Ufrag.empty()) body.Ufrag = rtc::internal::parseUfrag(local);
    if (body.SDPMid.empty()) body.SDPMid = rtc::internal::parseMid(local);
    auto text = kep::MarshalSessionBody(body);
    if (!text) return;
    base::IgnoreError(session->Send(base::Context::Background(), "ice.candidate", *text),
                      "a candidate the host never gets leaves the others to connect");
  }

  void addHostCandidate(const kep::ICECandidate& c) {
    {
      std::lock_guard l(mu);
      if (!remoteSet) {
        held.push_back(c);
        return;
      }
    }
    base::IgnoreError(pc->AddICECandidate(
                          {c.Candidate, c.SDPMid, static_cast<int64_t>(c.SDPMLineIndex), c.Ufrag}),
                      "a candidate this side cannot use leaves the others to connect");
  }

  void onSignal(const signalclient::Message& m) {
    if (m.Type == "ice.candidate") {
      if (auto* c = dynamic_cast<const kep::ICECandidate*>(m.Parsed.get())) addHostCandidate(*c);
      return;
    }
    if (m.Type != "sdp.offer") return;
    auto* offer = dynamic_cast<const kep::SDPOffer*>(m.Parsed.get());
    if (!offer) return;
    if (base::Error err = answer(offer->SDP)) {
      out(line("error").s("cmd", "answer").s("error", err.Text()));
    }
  }

  // Answers the host's offer; the fingerprint it names is the one its DTLS certificate must have.
  base::Error answer(const std::string& sdp) {
    auto fp = kep::ExtractDTLSFingerprint(sdp);
    if (!fp) return fp.error();
    {
      std::lock_guard l(mu);
      if (offered && *offered != *fp) {
        rejected = true;
        cv.notify_all();
        return base::Error::New("testviewer: a later offer names another certificate");
      }
      offered = *fp;
    }
    const base::Context bg = base::Context::Background();
    if (base::Error err = pc->SetRemoteDescription(bg, webrtc::SDPType::kOffer, sdp)) return err;
    auto ans = pc->CreateAnswer(bg);
    if (!ans) return ans.error();
    if (base::Error err = pc->SetLocalDescription(bg, webrtc::SDPType::kAnswer, *ans)) return err;
    kep::SDPAnswer a;
    a.SDP = *ans;
    auto text = kep::MarshalSessionBody(a);
    if (!text) return text.error();
    if (base::Error err = session->Send(bg, "sdp.answer", *text)) return err;
    std::vector<webrtc::Candidate> mine;
    std::vector<kep::ICECandidate> theirs;
    {
      std::lock_guard l(mu);
      answered = true;
      remoteSet = true;
      mine.swap(own);
      theirs.swap(held);
    }
    for (const auto& c : mine) relay(c);
    for (const auto& c : theirs) addHostCandidate(c);
    return base::Error();
  }

  // Waits for the connection, then proves the host's certificate before anything flows.
  void verify(const base::Context& ctx) {
    const auto deadline = std::chrono::steady_clock::now() + kConnectWait;
    std::unique_lock l(mu);
    for (;;) {
      if (closed || ctx.Done()) return;
      if (connected && offered) {
        l.unlock();
        auto der = pc->RemoteCertificate();
        l.lock();
        if (!der.empty()) {
          if (kep::CertFingerprint(der) != *offered) {
            rejected = true;
            l.unlock();
            out(line("fingerprint_mismatch"));
            pc->Close();
            return;
          }
          break;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        l.unlock();
        out(line("error").s("cmd", "connect").s("error", "not connected in time"));
        return;
      }
      cv.wait_for(l, std::chrono::milliseconds(20));
    }
    verified = true;
    std::vector<std::pair<std::string, std::string>> pending;
    pending.swap(early);
    std::vector<std::string> open;
    for (const auto& [label, ch] : channels) open.push_back(label);
    l.unlock();
    out(line("fingerprint_ok").s("fingerprint", offered->String()));
    for (const auto& [label, msg] : pending) deliver(label, msg);
    tasks->Go([this](const base::Context& c) {
      readTrack(c);
      return base::Error();
    });
    tasks->Go([this](const base::Context& c) {
      readPictures(c);
      return base::Error();
    });
  }

  void onChannel(std::shared_ptr<webrtc::DataChannel> ch) {
    const std::string label = ch->Label();
    if (auto id = rtc::xferIDOfLabel(label)) {
      // A download's data: binary chunks, counted and hashed, never reported one by one.
      {
        std::lock_guard l(mu);
        fileChannels[*id] = ch;
      }
      webrtc::DataChannelHandlers h;
      h.onMessage = [this, id = *id](std::vector<uint8_t> data, bool) { onFileChunk(id, data); };
      ch->SetHandlers(std::move(h));
      return;
    }
    {
      std::lock_guard l(mu);
      channels[label] = ch;
    }
    webrtc::DataChannelHandlers h;
    h.onOpen = [this, label] { out(line("channel").s("label", label)); };
    h.onClose = [this, label] { out(line("channel_closed").s("label", label)); };
    h.onMessage = [this, label](std::vector<uint8_t> data, bool) {
      std::string text(data.begin(), data.end());
      {
        std::lock_guard l(mu);
        if (rejected) return;
        if (!verified) {
          early.emplace_back(label, std::move(text));
          return;
        }
      }
      deliver(label, text);
    };
    ch->SetHandlers(std::move(h));
  }

  void deliver(const std::string& label, const std::string& text) {
    if (label == kep::kControlChannel) {
      auto parsed = kep::ParseControl(text);
      if (!parsed) {
        out(line("bad_control").s("error", parsed.error().Text()));
        return;
      }
      auto wire = kep::MarshalControl(parsed->get());
      if (!wire) {
        out(line("bad_control").s("error", wire.error().Text()));
        return;
      }
      // Pings are answered as any viewer does; the script never has to.
      if (auto* ping = dynamic_cast<const kep::CtlPing*>(parsed->get())) {
        kep::CtlPong pong;
        pong.ts = ping->ts;
        auto text = kep::MarshalControl(pong);
        std::shared_ptr<webrtc::DataChannel> ch;
        {
          std::lock_guard l(mu);
          if (auto it = channels.find(label); it != channels.end()) ch = it->second;
        }
        if (text && ch) {
          base::IgnoreError(ch->SendText(*text), "a lost pong shows as the host's ping_lost");
        }
        return;
      }
      if (auto* d = dynamic_cast<const kep::CtlFileDecision*>(parsed->get())) {
        std::lock_guard l(mu);
        fileDecisions[d->xfer_id] = d->decision.String();
        cv.notify_all();
      }
      out(line("control").raw("msg", *wire));
      if (auto* d = dynamic_cast<const kep::CtlFileDone*>(parsed->get()); d && d->size) {
        onDownloadDone(*d);
      }
      return;
    }
    if (label == "ke.clipboard") {
      auto part = kep::ParseClipboard(text);
      if (!part) {
        out(line("bad_clipboard").s("error", part.error().Text()));
        return;
      }
      auto whole = clipIn.Add(*part);
      if (!whole) {
        out(line("bad_clipboard").s("error", whole.error().Text()));
        return;
      }
      if (*whole) {
        const auto digest = crypto::Sha256(crypto::AsBytes(**whole));
        out(line("clipboard")
                .n("size", static_cast<int64_t>((*whole)->size()))
                .s("sha256", hex(digest)));
      }
      return;
    }
    out(line("message")
            .s("label", label)
            .s("data", kep::EncodeB64u(crypto::ByteView(
                           reinterpret_cast<const uint8_t*>(text.data()), text.size()))));
  }

  void readTrack(const base::Context& ctx) {
    std::shared_ptr<webrtc::RemoteTrack> track;
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return video != nullptr || closed || ctx.Done(); });
      track = video;
    }
    if (!track) return;
    track->RequestKeyframe();
    while (!ctx.Done()) {
      auto au = track->Read(ctx);
      if (!au) return;
      if (decoder->Push(*au)) return;
    }
  }

  void readPictures(const base::Context& ctx) {
    base::Duration asked{0};
    bool first = true;
    while (!ctx.Done()) {
      auto pic = decoder->Pull(base::milliseconds(50));
      if (!pic) return;
      const base::Duration now = base::SystemClock().Monotonic();
      if (!*pic) {
        // Until the first picture, ask again now and then: a still screen sends nothing else.
        if (first && now - asked >= base::milliseconds(200)) {
          std::shared_ptr<webrtc::RemoteTrack> track;
          {
            std::lock_guard l(mu);
            track = video;
          }
          if (track) track->RequestKeyframe();
          asked = now;
        }
        continue;
      }
      auto shared = std::make_shared<const webrtc::DecodedPicture>(std::move(**pic));
      std::optional<std::pair<int, int>> at;
      {
        std::lock_guard l(mu);
        at = stampAt;
      }
      std::optional<x11::Stamp> stamp;
      if (at) stamp = mediapath::ReadStamp(*shared, at->first, at->second);
      {
        std::lock_guard l(mu);
        last = shared;
        ++pictureGen;
        ++pictures;
        if (stamp && stamp->frame != lastStamp) {
          lastStamp = stamp->frame;
          if (latency.empty()) firstStampAt = now;
          lastStampAt = now;
          latency.push_back(now - mediapath::StampTime(*stamp, now));
        }
        cv.notify_all();
      }
      if (first) {
        first = false;
        out(line("video").n("w", shared->W).n("h", shared->H));
      }
    }
  }

  void close() {
    {
      std::lock_guard l(mu);
      if (closed) return;
      closed = true;
      cv.notify_all();
    }
    if (session) {
      auto [ctx, cancel] =
          base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(5));
      if (session->State() != signalclient::State::Ended) {
        base::IgnoreError(session->End(ctx, "user"), "the viewer is leaving");
      }
    }
    tasks->Cancel();
    if (pc) pc->Close();
    base::IgnoreError(tasks->Wait(), "the tasks report through events");
    {
      std::lock_guard l(mu);
      channels.clear();
      fileChannels.clear();
      video.reset();
    }
    pc.reset();
    if (client) base::IgnoreError(client->Close(), "the viewer is leaving");
  }
};

Viewer::Viewer(Emit emit) : s_(std::make_unique<State>()) { s_->emit = std::move(emit); }
Viewer::~Viewer() { Close(); }

std::string Viewer::ID() const { return s_->device->ID(); }
std::vector<uint8_t> Viewer::PublicKey() const { return s_->device->PublicKey(); }

void Viewer::Close() { s_->close(); }

bool Viewer::Command(std::string_view text) {
  auto v = kep::parseJSON(text);
  if (!v) {
    s_->fail("", v.error());
    return true;
  }
  const std::string cmd = str(*v, "cmd");
  base::Error err;
  if (cmd == "dial") {
    err = s_->dial(*v);
  } else if (cmd == "request") {
    err = s_->request(*v);
  } else if (cmd == "send") {
    err = s_->send(*v);
  } else if (cmd == "clipboard") {
    err = s_->clipboard(*v);
  } else if (cmd == "upload") {
    err = s_->upload(*v);
  } else if (cmd == "download") {
    err = s_->download(*v);
  } else if (cmd == "find") {
    err = s_->find(*v);
  } else if (cmd == "stamps") {
    s_->stamps(*v);
  } else if (cmd == "stats") {
    s_->stats();
  } else if (cmd == "end") {
    err = s_->end(*v);
  } else if (cmd == "quit") {
    Close();
    s_->out(line("bye"));
    return false;
  } else {
    err = base::Errorf("testviewer: unknown command %q", cmd);
  }
  if (err) s_->fail(cmd, err);
  return true;
}

}  // namespace kestrova::testviewer
