#include "platform/webview/webview.h"

#include <algorithm>
#include <map>

#include "platform/webview/pages.h"

namespace kestrova::webview {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::string_view WindowEventName(WindowEvent e) {
  switch (e) {
    case WindowEvent::kShown:
      return "shown";
    case WindowEvent::kFocused:
      return "focused";
    case WindowEvent::kFocusLost:
      return "focus lost";
    case WindowEvent::kHidden:
      return "hidden";
    case WindowEvent::kMinimised:
      return "minimised";
    case WindowEvent::kClosed:
      return "closed";
  }
  return "unknown";
}

void AssetResponse::SetHeader(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) { return SameName(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

const std::string* AssetResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (SameName(h.first, name)) return &h.second;
  }
  return nullptr;
}

std::string_view ContentTypeFor(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

AssetHandler EmbeddedAssets(std::vector<std::pair<std::string, std::string>> files) {
  auto table = std::make_shared<const std::map<std::string, std::string, std::less<>>>(
      files.begin(), files.end());
  return [table](const AssetRequest& req) {
    AssetResponse resp;
    std::string_view path = req.path == "/" ? std::string_view("/index.html") : req.path;
    auto it = table->find(path);
    if (it == table->end()) {
      resp.status = 404;
      resp.content_type = "text/plain; charset=utf-8";
      resp.body = "not found";
      return resp;
    }
    resp.content_type = std::string(ContentTypeFor(path));
    resp.body = it->second;
    return resp;
  };
}

AssetHandler EmbeddedFileAssets(std::span<const EmbeddedFile> files) {
  std::vector<std::pair<std::string, std::string>> copy;
  copy.reserve(files.size());
  for (const auto& f : files) {
    copy.emplace_back(std::string(f.name),
                      std::string(reinterpret_cast<const char*>(f.data.data()), f.data.size()));
  }
  return EmbeddedAssets(std::move(copy));
}

}  // namespace kestrova::webview
