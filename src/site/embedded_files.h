// The bytes of the static files in src/site/files, embedded when the
// executable is built; nothing reads them from disk at run time.
#ifndef SKELMIR_SITE_EMBEDDED_FILES_H_
#define SKELMIR_SITE_EMBEDDED_FILES_H_

#include <string_view>

namespace skelmir::site::embedded {

std::string_view Stylesheet();      // files/site.css
std::string_view PageScript();      // files/site.js
std::string_view Icon();            // files/skelmir.svg
std::string_view WorkerTemplate();  // files/service-worker.js, seven "%s" slots

}  // namespace skelmir::site::embedded

#endif  // SKELMIR_SITE_EMBEDDED_FILES_H_
