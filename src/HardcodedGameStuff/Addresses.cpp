/*
 * Turns the build's address settings into the URL texts used for fetching. Final slashes are
 * evened out first, so the mirror and latest-version addresses, both built on the site base, can
 * be joined by plain concatenation.
 */
#include "HardcodedGameStuff/Addresses.h"

#ifndef QUILLMAR_SITE_BASE_URL
#error "QUILLMAR_SITE_BASE_URL must be defined by the build"
#endif

namespace HardcodedGameStuff {

namespace {

std::string withoutFinalSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string withFinalSlash(std::string url) {
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

}  // namespace

std::string site_base_url() { return withoutFinalSlash(QUILLMAR_SITE_BASE_URL); }
std::string mirror_folder_url() { return site_base_url() + "/quillmar/files/data-mirror/"; }
std::string latest_version_url() { return site_base_url() + "/quillmar/latest-version"; }

std::string repository_data_folder_url() { return withFinalSlash(QUILLMAR_DATA_FOLDER_URL); }

std::string main_source_url() { return QUILLMAR_MAIN_SOURCE_URL; }
std::string main_source_file_name() {
  std::string url = main_source_url();
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole text comes back.
  return url.substr(url.rfind('/') + 1);
}

std::string faxbot_list_url() { return QUILLMAR_FAXBOT_LIST_URL; }
std::string userscript_host_url() { return withoutFinalSlash(QUILLMAR_USERSCRIPT_HOST_URL); }

}  // namespace HardcodedGameStuff
