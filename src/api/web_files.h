// The files of the web page, embedded into the executable at build time
// (cmake/EmbedWeb.cmake generates the table). Large files are stored
// gzip-compressed.
#pragma once

#include <span>
#include <string_view>

namespace kestrovan::api {

struct WebFile {
  std::string_view path;  // URL path, e.g. "/index.html", "/vendor/vue.global.prod.js"
  std::string_view data;  // the stored bytes (static storage, lives for the process)
  bool gzipped;           // data is a gzip stream of the file
};

// Every embedded file (generated).
std::span<const WebFile> EmbeddedWebFiles();

}  // namespace kestrovan::api
