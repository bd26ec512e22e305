// quillmar_fresh_stamp: prints a reference-data update stamp of this program version,
// made now, as "cache/data/last_update" holds it (without its line end, which the
// console line adds). The browser test writes it into the program's resource folder,
// so the start-up refresh check finds the data fresh and downloads nothing.
#include <string>
#include <utility>

#include "Qel/Printed.h"
#include "Qel/Time.h"
#include "Qel/Util.h"

int main() {
  Qel::consoleLine(Qel::show(std::pair<std::string, Qel::UtcTime>{Qel::versionString(), Qel::nowUtc()}));
  return 0;
}
