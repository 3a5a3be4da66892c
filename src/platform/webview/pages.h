// The pages built from assets/ and compiled into the program.
//
// The build runs the pages' web build and embeds its output (cmake/WebPages.cmake): the
// library kestrova_platform_webview_pages defines PageFiles, so only programs that show pages
// link it (and only their builds need Node.js). Test pages (under "/test/") are left out of
// it; the web-view's own tests get them from internal::TestPageFiles.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kestrova::webview {

// One embedded file under its URL path ("/main.html", "/js/main.js").
struct EmbeddedFile {
  std::string_view name;
  std::span<const uint8_t> data;
};

// The program's pages, sorted by name.
std::span<const EmbeddedFile> PageFiles();

namespace internal {
// Every page the web build made, test pages included; defined only in the web-view's tests.
std::span<const EmbeddedFile> TestPageFiles();
}  // namespace internal

}  // namespace kestrova::webview
