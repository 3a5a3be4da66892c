#include "kep/msgwriter.h"

#include <charconv>
#include <cmath>

#include "base/format.h"
#include "kep/b64u.h"

namespace kestrova::kep {

void jsonWriter::key(std::string_view name) {
  if (!first) buf += ',';
  first = false;
  appendJSONString(buf, name);
  buf += ':';
}

void jsonWriter::str(std::string_view name, std::string_view text) {
  key(name);
  appendJSONString(buf, text);
}

void jsonWriter::integer(std::string_view name, int64_t v) {
  key(name);
  char tmp[24];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf.append(tmp, res.ptr);
}

void jsonWriter::boolean(std::string_view name, bool v) {
  key(name);
  buf += v ? "true" : "false";
}

void jsonWriter::appendReal(std::string& buf, double v) {
  if (!std::isfinite(v)) {
    // Validators keep these out; a JSON null makes the reader refuse the member rather than
    // take a made-up number.
    buf += "null";
    return;
  }
  if (v == 0) {
    buf += '0';  // also for -0, which the strict reader refuses
    return;
  }
  // Fixed notation with the fewest digits that read back as v: 1e21 is written in full.
  char tmp[400];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed);
  buf.append(tmp, res.ptr);
}

void jsonWriter::real(std::string_view name, double v) {
  key(name);
  appendReal(buf, v);
}

void jsonWriter::b64u(std::string_view name, crypto::ByteView bytes) {
  str(name, EncodeB64u(bytes));
}

void jsonWriter::chain(std::string_view name, std::span<const crypto::Bytes> entries) {
  key(name);
  buf += '[';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) buf += ',';
    appendJSONString(buf, EncodeB64u(entries[i]));
  }
  buf += ']';
}

void jsonWriter::raw(std::string_view name, std::string_view json) {
  key(name);
  buf += json;
}

base::Result<std::string> finishEncodeJSON(std::string_view text) {
  auto out = CanonicalJSON(text);
  if (!out) return base::Fail(base::Errorf("encode JSON: %w", out.error()));
  return out;
}

}  // namespace kestrova::kep
