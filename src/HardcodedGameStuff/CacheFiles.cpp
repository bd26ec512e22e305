/*
 * Reads cache files whole and replaces them through a temporary file, making the nested folders
 * before each write.
 */
#include "HardcodedGameStuff/CacheFiles.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "Qel/Files.h"
#include "Qel/UtilTypes.h"

namespace HardcodedGameStuff {

namespace {

void makeFolder(const char* path) {
  if (::mkdir(path, 0777) == 0 || errno == EEXIST) return;
  throw Qel::SystemError(std::string("cannot create ") + path + ": " + std::strerror(errno));
}

}  // namespace

std::string read_cache_file(const std::string& path) { return Qel::read_file_text(path); }

void ensure_cache_folder() {
  // mkdir makes one level only, so the parent must come first; a folder that already exists counts
  // as success.
  makeFolder("cache");
  makeFolder(kCacheFolder);
}

void write_cache_file(const std::string& path, std::string_view text) {
  ensure_cache_folder();
  Qel::replace_file_via_temp(path, kCacheFolder, text);
}

}  // namespace HardcodedGameStuff
