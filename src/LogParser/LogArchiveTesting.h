// LogParser/LogArchiveTesting: the archiver's test hook, for tests and benchmarks only.
// It replaces the 0.1 s pause, makes the archive write fail part way, alters the
// compressed bytes before they are written, and announces the steps a crash test
// stops at. The program never sets it.
//
// Thread contract: `setArchiveHooks` may be called from any thread; each archiving
// step reads a copy of the hooks taken under their lock, so set them before starting
// the archivers they are meant for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace LogParser::archive_testing {

enum class Step {
  ArchiveWritten,    // the temporary archive is on disk, flushed and closed
  ArchivePublished,  // the verified archive has its final name; the log still exists
};

struct Hooks {
  // Called instead of sleeping, with the pause in microseconds.
  std::function<void(int64_t micros)> pause;
  // The archive write fails with ENOSPC once this many bytes are written.
  std::optional<size_t> failWriteAfter;
  // Sees (and may change) the compressed chunks just before they are written.
  std::function<void(std::vector<std::string>& chunks)> alterArchive;
  // Called at each step with the log path; a crash test ends the process there.
  std::function<void(Step step, const std::string& logPath)> reached;
  // Publishes through link(2), the way taken where renameat2 is not supported.
  bool publishByLink = false;
};

// Installs `hooks` for the whole process; a default-constructed Hooks restores the
// program's behaviour.
void setArchiveHooks(Hooks hooks);

}  // namespace LogParser::archive_testing
