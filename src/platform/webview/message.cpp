#include "platform/webview/message.h"

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"

namespace kestrova::webview {
namespace {

base::Error Bad(std::string_view why) { return base::Errorf("%s: %w", why, ErrBadMessage); }

base::Result<std::string> StringMember(const base::JSONValue& obj, std::string_view name,
                                       size_t limit) {
  const base::JSONValue* v = obj.FindExact(name);
  if (v == nullptr || v->kind != base::JSONKind::kString) {
    return std::unexpected(
        base::Errorf("member %q missing or not a string: %w", name, ErrBadMessage));
  }
  if (v->text.size() > limit) {
    return std::unexpected(base::Errorf("member %q too long: %w", name, ErrBadMessage));
  }
  return v->text;
}

}  // namespace

base::Result<Message> ParseMessage(std::string_view json) {
  if (json.size() > kMaxMessageBytes) return std::unexpected(Bad("message too large"));
  auto parsed = base::ParseJSON(json);
  if (!parsed) return std::unexpected(base::Errorf("%v: %w", parsed.error(), ErrBadMessage));
  const base::JSONValue& obj = *parsed;
  if (!obj.IsObject()) return std::unexpected(Bad("message is not an object"));
  auto t = StringMember(obj, "t", 32);
  if (!t) return std::unexpected(t.error());

  Message m;
  if (*t == "call") {
    m.kind = MessageKind::kCall;
    auto name = StringMember(obj, "name", kMaxNameBytes);
    if (!name) return std::unexpected(name.error());
    if (name->empty()) return std::unexpected(Bad("empty method name"));
    for (unsigned char c : *name) {
      if (c < 0x20 || c == 0x7f) return std::unexpected(Bad("control character in method name"));
    }
    m.name = std::move(*name);
    const base::JSONValue* args = obj.FindExact("args");
    if (args == nullptr) {
      m.args = "[]";
    } else if (args->kind != base::JSONKind::kArray) {
      return std::unexpected(Bad("args is not an array"));
    } else {
      auto compact = base::CompactJSON(args->raw);
      if (!compact) return std::unexpected(base::Errorf("%v: %w", compact.error(), ErrBadMessage));
      m.args = std::move(*compact);
    }
    return m;
  }
  if (*t == "storage.snapshot") {
    m.kind = MessageKind::kStorageSnapshot;
    return m;
  }
  if (*t == "storage.clear") {
    m.kind = MessageKind::kStorageClear;
    return m;
  }
  if (*t == "drag") {
    m.kind = MessageKind::kDrag;
    return m;
  }
  if (*t == "window") {
    m.kind = MessageKind::kWindow;
    auto op = StringMember(obj, "op", kMaxNameBytes);
    if (!op) return std::unexpected(op.error());
    if (*op == "minimise") {
      m.op = WindowOp::kMinimise;
    } else if (*op == "maximise") {
      m.op = WindowOp::kToggleMaximise;
    } else if (*op == "close") {
      m.op = WindowOp::kClose;
    } else {
      return std::unexpected(Bad("unknown window operation"));
    }
    return m;
  }
  if (*t == "storage.set" || *t == "storage.remove") {
    m.kind = *t == "storage.set" ? MessageKind::kStorageSet : MessageKind::kStorageRemove;
    auto key = StringMember(obj, "key", kMaxMessageBytes);
    if (!key) return std::unexpected(key.error());
    m.key = std::move(*key);
    if (m.kind == MessageKind::kStorageSet) {
      auto value = StringMember(obj, "value", kMaxMessageBytes);
      if (!value) return std::unexpected(value.error());
      m.value = std::move(*value);
    }
    return m;
  }
  return std::unexpected(Bad("unknown message kind"));
}

std::string ReplyOK(std::string_view result_json) {
  std::string out = R"({"ok":true,"result":)";
  out += result_json.empty() ? std::string_view("null") : result_json;
  out += '}';
  return out;
}

std::string ReplyErrorText(std::string_view text) {
  std::string out = R"({"ok":false,"error":)";
  base::AppendSafeJSONString(out, text);
  out += '}';
  return out;
}

std::string ReplyErrorJSON(std::string_view json) {
  auto compact = base::CompactJSON(json);
  if (!compact) return ReplyErrorText(json);
  std::string out = R"({"ok":false,"error":)";
  out += *compact;
  out += '}';
  return out;
}

std::string EventScript(std::string_view event, std::string_view payload_json) {
  // The payload is re-encoded so that nothing but one JSON value reaches the script.
  std::string data = "null";
  if (!payload_json.empty()) {
    if (auto compact = base::CompactJSON(payload_json)) data = std::move(*compact);
  }
  std::string detail;
  base::AppendSafeJSONString(detail, event);
  std::string out = "window.dispatchEvent(new CustomEvent(";
  base::AppendSafeJSONString(out, kEventName);
  out += ",{detail:{name:" + detail + ",data:" + data + "}}));";
  return out;
}

}  // namespace kestrova::webview
