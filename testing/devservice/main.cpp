// The local development service as a program of its own, for the demo and for trying the
// desktop program by hand: the PKI, signalling, account and transparency endpoints on loopback,
// under the build's development trust so that a development build of the program accepts it.
//
//   kestrova-devservice --trust build/dev/dev-trust [--listen 127.0.0.1:0]
//
// Prints one line, {"url":"https://edge.localhost:<port>"} (the program's -server), once it serves,
// and runs until SIGTERM or SIGINT. Each device that logs in to the signalling endpoint gives a
// line {"online":"<ID>"}.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "fsutil/fsutil.h"
#include "platform/daemon/daemon.h"
#include "platform/net/conn.h"
#include "testing/devservice/devservice.h"
#include "testing/pki.h"

namespace {

using namespace kestrova;

// The trust folder's files are a few hundred bytes each.
std::optional<std::string> ReadFile(const std::string& path) {
  auto raw = fsutil::ReadFileLimited(path, 64 * 1024);
  if (!raw) return std::nullopt;
  return std::string(raw->begin(), raw->end());
}

int Usage() {
  std::cerr << "usage: kestrova-devservice --trust <development trust folder> [--listen "
               "127.0.0.1:<port>]\n";
  return 2;
}

base::Error Run(const std::string& trust, const std::string& listen) {
  const auto cert = ReadFile(trust + "/production/root-r1.pem");
  const auto key = ReadFile(trust + "/private/root-r1.key");
  const auto tlogKey = ReadFile(trust + "/private/tlog.key");
  if (!cert || !key || !tlogKey) {
    return base::Errorf("%s is not a development trust folder with its private keys", trust);
  }
  auto root = testing::LoadEd25519CA(*cert, *key);
  if (!root) return base::Errorf("root: %w", root.error());
  auto tlog = testing::LoadEd25519Key(*tlogKey);
  if (!tlog) return base::Errorf("transparency key: %w", tlog.error());
  testing::devservice::Options opts;
  opts.pki.root = std::move(*root);
  // The program speaks to an "edge." host with mutual TLS; on a localhost name it dials loopback.
  opts.pki.host_names = {"localhost", "edge.localhost"};
  opts.tlog_key = std::move(*tlog);
  // No test scripts the connections here: lookups, presence and relays between the programs
  // are answered and routed by the service itself.
  opts.auto_answer = true;
  // Sign-in pages are named on the web host beside the edge ("go." instead of "edge."); the
  // program opens no other. Every device is told it is signed out, which offers it accounts.
  opts.accounts.web_domain = "localhost";
  // Devices reach the edge with their certificates, which prove them to the account API too.
  opts.accounts.client_certificates = true;
  opts.account_state = kep::AccountState{};
  // The demo waits for these lines to know that an instance is online, and under which ID.
  std::mutex out;
  opts.on_login = [&out](const testing::devservice::Login& login) {
    std::lock_guard lock(out);
    std::cout << "{\"online\":\"" << login.id << "\"}" << std::endl;
  };
  auto svc = testing::devservice::DevService::New(std::move(opts));
  if (!svc) return svc.error();
  auto signals = daemon::TerminationSignals::Install();
  if (!signals) return signals.error();
  if (base::Error err = (*svc)->Start(listen)) return err;
  std::string host, port;
  if (base::Error err = net::SplitHostPort((*svc)->Addr(), &host, &port)) return err;
  {
    std::lock_guard lock(out);
    std::cout << "{\"url\":\"https://edge.localhost:" << port << "\"}" << std::endl;
  }
  base::Error waited = (*signals)->Wait(base::Context::Background());
  (*svc)->Close();
  return waited;
}

}  // namespace

int main(int argc, char** argv) {
  std::string trust;
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if ((a == "--trust" || a == "--listen") && i + 1 < argc) {
      (a == "--trust" ? trust : listen) = argv[++i];
    } else {
      return Usage();
    }
  }
  if (trust.empty()) return Usage();
  // Loopback only: the development service trusts whoever reaches it.
  if (!listen.starts_with("127.0.0.1:")) {
    std::cerr << "kestrova-devservice: listens on 127.0.0.1 only\n";
    return 2;
  }
  if (base::Error err = Run(trust, listen)) {
    std::cerr << "kestrova-devservice: " << err.Text() << "\n";
    return 1;
  }
  return 0;
}
