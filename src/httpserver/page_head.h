// Head data of a page: its title and description, the canonical URL under
// the public origin and the fingerprinted asset paths. Pure; thread-safe.
#ifndef SKELMIR_HTTPSERVER_PAGE_HEAD_H_
#define SKELMIR_HTTPSERVER_PAGE_HEAD_H_

#include <string>
#include <string_view>

#include "site/assets.h"
#include "site/views.h"

namespace skelmir::httpserver {

// `path` is the page's path without query ("/login/").
inline site::HeadView PageHead(std::string_view public_origin, std::string title,
                               std::string description, std::string_view path) {
  const site::Paths& paths = site::AssetPaths();
  return site::HeadView{std::move(title), std::move(description),
                        std::string(public_origin) + std::string(path),
                        {paths.style, paths.script, paths.icon}};
}

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_PAGE_HEAD_H_
