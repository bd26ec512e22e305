// LogParser/LogArchive: packing the page-load logs of a character's earlier runs into
// verified bzip2 archives. At every login the pipeline runs `compress_old_logs` on a
// thread of its own; for each earlier run, in increasing order, `archive_log` packs the
// run's log "<name>-<i>.ascension-log.sqlite3" in the logs folder into
// "<log>.bz2", paced by `throttled_chunks` (a pause of 0.1 s before every chunk of
// compressed output and of archive bytes read back) so it never hogs the disk.
//
// The archive is written under a temporary name of its own beside the log (created
// exclusively), flushed to disk, read back, unpacked and compared with the log byte for
// byte; only then is it renamed to its final name, never replacing a file there, and
// only after the folder is flushed is the log deleted. A crash at any moment leaves the
// log, or the log beside a complete verified archive; a file under the final archive
// name is always complete. A run is left alone (with a console line) while another
// archiver of this process works on it, while a database worker of this process has
// its log open, or while a "-journal" or "-wal" file stands beside the log. A journal
// that a writer killed mid-transaction left is first rolled back by SQLite
// (LogList.h, `roll_back_hot_journal`); a journal of a writer still at work stays, and
// so does a log whose journal cannot be looked at (its reason is the error).
//
// Console lines: "compressing <log>", "compressed <log>", "compression ok, removing
// file <log>", "Error: <printed archive path> already exists.", "Error: compressed file
// is different from the original." and "not compressing <log>: <reason>". A failure
// (a file that cannot be read or written, a damaged archive) ends the archiving at once
// with one line on standard error, "compress_old_logs <printed name>: <error>"; the
// runs after it wait for the next login.
//
// Thread contract: any thread; several archivers may run at once. The process-wide set
// of runs in progress has one lock, held only to add or remove a run; the lookup of
// open database workers takes that module's lock briefly. Nothing else is locked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "LogParser/Bzip2Stream.h"

namespace LogParser {

// Archives the logs of runs 1 to n-1 of the character, each to its end before the
// next; n of 1 or less does nothing and prints nothing. Never raises: a failure is
// reported on standard error and ends the call (the thread body of the login's
// archiver).
void compress_old_logs(const std::string& name, int64_t n);

// Archives the log of run i of the character when there is one (see above). Raises
// on failure; the log then stays, and no file under the final archive name is made.
void archive_log(const std::string& name, int64_t i);

// Takes every chunk of `data` in order, pausing 0.1 s before each one, and returns
// them once the last has been taken: the same bytes in the same chunks.
std::vector<std::string> throttled_chunks(const ChunkSource& data);

}  // namespace LogParser
