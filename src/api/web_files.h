// The files of the web page, embedded into the executable at build time
// (cmake/EmbedWeb.cmake generates the table). Large files are stored
// gzip-compressed.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrovan::api {

struct WebFile {
  std::string_view path;  // URL path, e.g. "/index.html", "/vendor/vue.global.prod.js"
  std::string_view data;  // the stored bytes (static storage, lives for the process)
  bool gzipped;           // data is a gzip stream of the file
};

// Every embedded file (generated).
std::span<const WebFile> EmbeddedWebFiles();

// The bytes a whole gzip stream holds (a stored file's `data` when
// `gzipped`); nullopt when `gz` is not one complete gzip stream.
std::optional<std::string> Gunzip(std::string_view gz);

}  // namespace kestrovan::api
