#include "Qel/Info.h"

#include "Qel/Api.h"
#include "Qel/Http.h"
#include "Qel/Util.h"

namespace Qel {

std::optional<int64_t> lookupPlayerId(const std::string& name, const RefType& ref) {
  std::string pwd = getApiInfo(ref).apiPwd.get();
  std::string url = "/submitnewchat.php?" + formEncode({{"pwd", pwd}, {"graf", "/whois " + name}});
  std::string page = rawGetApiPage(url, ref);
  auto matches = matchGroups("<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">", page);
  if (matches.size() != 1) return std::nullopt;
  // More digits than int64_t holds is no id this game hands out.
  return readMaybeAs<int64_t>(matches[0].at(0));
}

std::string getRawCharpaneText(const RefType& ref) { return rawGetApiPage("/charpane.php", ref); }

}  // namespace Qel
