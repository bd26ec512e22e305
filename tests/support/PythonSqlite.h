// A cell of a database file as Python's sqlite3 module reads it, with its default text
// handling: a TEXT cell becomes a str only when it is valid UTF-8. An independent
// reader for the tests of how the program stores texts. Any thread; runs the system's
// Python (QUILLMAR_SYSTEM_PYTHON3) once per call and waits for it.
#pragma once

#include <optional>
#include <string>

namespace QelTest {

// The first column of the first row of `sql` on the database at `path`, written back by
// Python as latin-1 (so a text of characters up to 255 gives one byte each). Absent
// when Python fails: a cell that does not decode, no such row, or a character above
// 255; its error is left on standard error.
std::optional<std::string> pythonReadsText(const std::string& path, const std::string& sql);

}  // namespace QelTest
