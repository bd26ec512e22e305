/*
 * Reads and writes string maps as small files, parsing the printed form on the way in and printing
 * it on the way out through a temporary file. updateMapFile joins both steps under a mutex found
 * by the file's full path, so updates of one file take turns within this process.
 */
#include "State/ChatState.h"

#include <map>
#include <memory>
#include <mutex>

#include "Qel/Files.h"
#include "Qel/Printed.h"
#include "Qel/Util.h"

namespace State {

namespace {

// One mutex per file path, made on first use and kept.
std::shared_ptr<std::mutex> fileLock(const std::string& path) {
  static std::mutex tableMutex;
  static auto* locks = new std::map<std::string, std::shared_ptr<std::mutex>>();  // never freed
  // Covers only the lookup. The caller locks the returned mutex after this guard is released, so a
  // slow update of one file does not hold up others.
  std::lock_guard<std::mutex> guard(tableMutex);
  auto& slot = (*locks)[path];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace

std::string chatStateFileName(const std::string& characterName) { return "chat-" + characterName + ".state"; }

Qel::StateMap readMapFromFile(const std::string& name) {
  std::optional<std::string> text = Qel::read_file_if_exists(Qel::getFilePath("state", name));
  if (!text) {
    Qel::consoleLine("State file " + name + " does not already exist.");
    return {};
  }
  std::string_view body(*text);
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);  // the writer's one newline
  std::optional<Qel::StateMap> map = Qel::readMaybeAs<Qel::StateMap>(body);
  if (!map) throw Qel::InternalError("Error parsing file: " + name);
  return std::move(*map);
}

void writeMapToFile(const std::string& name, const Qel::StateMap& map) {
  std::string path = Qel::getFilePath("state", name);
  std::string folder = Qel::getDirectoryPath("state");
  Qel::write_file_via_temp(path, folder, Qel::show(map));
}

void updateMapFile(const std::string& name, const std::function<void(Qel::StateMap&)>& change) {
  std::shared_ptr<std::mutex> lock = fileLock(Qel::getFilePath("state", name));
  // This mutex is not recursive: a change that called updateMapFile for the same name would wait
  // on itself.
  std::lock_guard<std::mutex> guard(*lock);
  Qel::StateMap map = readMapFromFile(name);
  change(map);
  writeMapToFile(name, map);
}

}  // namespace State
