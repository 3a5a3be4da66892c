#include "platform/webview/pageserver.h"

#include <unistd.h>

#include <cstdint>
#include <utility>

#include "platform/webview/wsbridge_internal.h"

namespace kestrova::webview {

base::Result<std::unique_ptr<PageServer>> PageServer::Start(AssetHandler assets, WsBridge* bridge,
                                                            base::Clock& clock) {
  std::unique_ptr<PageServer> s(new PageServer());
  s->assets_ = std::move(assets);
  s->bridge_ = bridge;
  net::ServerOptions opt;
  opt.clock = &clock;
  // Only pages of this program's windows talk to it; a handful of connections each.
  opt.max_connections = 64;
  // The browser runs as this user; a socket of anyone else's is closed unread.
  opt.admit = [uid = static_cast<uint32_t>(::geteuid())](const net::Conn& c) {
    auto owner = internal::SocketOwner(c.LocalAddr(), c.RemoteAddr());
    return owner && *owner == uid;
  };
  s->server_ = std::make_unique<net::HttpServer>(opt);
  PageServer* self = s.get();
  s->server_->HandlePrefix(
      "", "/",
      [self](const base::Context& ctx, const net::ServerRequest& req, net::ResponseWriter& w) {
        std::string host, origin;
        {
          std::lock_guard lock(self->mu_);
          host = self->host_;
          origin = self->origin_;
        }
        // Until Start has learnt the address, host is empty and every request refused.
        if (host.empty() || req.header.Values("Host") != std::vector<std::string>{host}) {
          w.header().Set("Content-Type", "text/plain; charset=utf-8");
          w.WriteHeader(421);
          w.Write("misdirected request");
          return;
        }
        if (self->bridge_ != nullptr && req.path == kBridgePath) {
          self->bridge_->Serve(ctx, req, w, host, origin);
          return;
        }
        self->ServeAsset(req, w);
      });
  if (auto err = s->server_->Start("127.0.0.1:0")) return base::Fail(err);
  std::lock_guard lock(s->mu_);
  s->host_ = s->server_->Addr();
  s->origin_ = "http://" + s->host_;
  return s;
}

PageServer::~PageServer() { Close(); }

void PageServer::Close() {
  if (server_) server_->Close();
}

std::string PageServer::PageURL(std::string_view path_query, std::string_view fragment) const {
  std::string url = origin_;
  if (!path_query.starts_with('/')) url += '/';
  url += path_query;
  if (!fragment.empty()) {
    url += '#';
    url += fragment;
  }
  return url;
}

void PageServer::ServeAsset(const net::ServerRequest& req, net::ResponseWriter& w) const {
  if (req.method != "GET" && req.method != "HEAD") {
    w.header().Set("Allow", "GET, HEAD");
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(405);
    w.Write("method not allowed");
    return;
  }
  AssetRequest areq;
  std::string_view target = req.target;
  size_t q = target.find('?');
  areq.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) areq.query = std::string(target.substr(q + 1));
  AssetResponse resp;
  try {
    resp = assets_(areq);
  } catch (...) {
    resp = AssetResponse{};
    resp.status = 500;
    resp.content_type = "text/plain; charset=utf-8";
    resp.body = "internal error";
  }
  // The same headers the WebKit windows get, so a page behaves alike in both engines.
  if (resp.content_type.empty()) resp.content_type = std::string(ContentTypeFor(areq.path));
  resp.SetHeader("Content-Type", resp.content_type);
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  if (resp.Header("Cache-Control") == nullptr) resp.SetHeader("Cache-Control", "no-store");
  for (const auto& [name, value] : resp.headers) w.header().Set(name, value);
  w.WriteHeader(resp.status);
  w.Write(resp.body);
}

}  // namespace kestrova::webview
