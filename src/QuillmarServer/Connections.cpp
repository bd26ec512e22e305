/*
 * Turns one browser connection into a queued request and writes back its answer. handle_connection
 * reads the request, finds or makes the session for its PHPSESSID and connection URL, fills a
 * RefType, pushes it to the chat or page queue, then blocks on a reply cell until a worker has
 * filled it. The session table is shared by the connection threads and guarded by one mutex; a Use
 * counts a session as busy, so that its caches stay while the request runs. The small functions in
 * between derive the URI, form, user agent and URLs.
 */
#include "QuillmarServer/Connections.h"

#include <utility>
#include <variant>

#include "Qel/Printed.h"
#include "Qel/RecentList.h"
#include "Qel/SessionStatus.h"
#include "Qel/UpstreamWorker.h"
#include "Qel/Util.h"
#include "QuillmarServer/Platform.h"
#include "QuillmarServer/Responses.h"

namespace QuillmarServer {

using Qel::FormParams;
using Qel::HttpResponse;
using Qel::Uri;

namespace {

// What a session's caches held, taken out of their cells; whoever holds it destroys it.
struct TakenCaches {
  Qel::LuaInstanceMap instances;
  std::shared_ptr<const Qel::ItemDataType> items;
};

// Empties the cells as the cache-clearing page does, keeping what they held.
TakenCaches takeCaches(Qel::SessionDataType& data) {
  // Swapping keeps each cell's own mutex held only for a moment; destroying interpreters or item
  // data inside modify would block other users of the cell.
  TakenCaches taken;
  if (data.luaInstances) data.luaInstances->modify([&](Qel::LuaInstanceMap& map) { taken.instances.swap(map); });
  if (data.itemDataCache)
    data.itemDataCache->modify([&](std::shared_ptr<const Qel::ItemDataType>& items) { taken.items.swap(items); });
  return taken;
}

}  // namespace

SessionTable::SessionTable(size_t mostWithCaches) : mostWithCaches_(mostWithCaches) {}

// The moved-from Use is left with a null entry, so the count taken in findOrCreate is given back
// once; session() must not be called on it.
SessionTable::Use::Use(Use&& other) noexcept
    : table_(other.table_), entry_(std::exchange(other.entry_, nullptr)) {}

SessionTable::Use::~Use() {
  if (entry_) table_->release(*entry_);
}

const Qel::ServerSessionType& SessionTable::Use::session() const { return entry_->session; }

SessionTable::Use SessionTable::findOrCreate(const SessionKey& key,
                                             const std::function<Qel::ServerSessionType()>& create) {
  // Locals are destroyed in reverse order, so this must stay declared before the lock guard.
  std::vector<TakenCaches> dropped;  // destroyed after the lock is let go
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(key);
  // create runs under the table lock, so two connections that arrive with the same new key share
  // one session. If it throws, nothing has been inserted. A place equal to recent_.end() marks an
  // entry as not listed.
  if (it == sessions_.end()) it = sessions_.emplace(key, Entry{create(), 0, recent_.end()}).first;
  Entry& entry = it->second;
  // The list and the returned Use hold the entry's address, so entries must not move or be erased
  // while either refers to them.
  Qel::makeMostRecent(recent_, entry.place, /*listed=*/entry.place != recent_.end(), &entry);
  Qel::dropOldestIdle(
      recent_, mostWithCaches_, [](Entry* idle) { return idle->uses > 0; },
      [&](Entry* idle) {
        // Only the caches go; the session record, its state and its channels stay for the next
        // request.
        dropped.push_back(takeCaches(*idle->session.serverSessionData));
        idle->place = recent_.end();
      });
  // Counted under the same lock as the dropping above, so no other thread can take this session's
  // caches before the caller holds its Use.
  ++entry.uses;
  return Use(this, &entry);
}

// Drops no caches itself: a table above its limit is cut back by a later findOrCreate.
void SessionTable::release(Entry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  --entry.uses;
}

// Counts sessions whose caches were dropped as well.
size_t SessionTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

// Cuts repeated leading slashes to one, since a reference that starts with two would be read as
// naming a host: "///a.php" skips two characters and parses as "/a.php". Gives nullopt when the
// rest does not parse.
std::optional<Uri> request_uri(const Uri& target) {
  std::string text = target.toString();
  size_t slashes = 0;
  while (text.size() - slashes >= 2 && text[slashes] == '/' && text[slashes + 1] == '/') ++slashes;
  return Uri::parseReference(std::string_view(text).substr(slashes));
}

// An empty body gives nullopt, which keeps a request without a form apart from one with
// parameters.
std::optional<FormParams> request_form_params(const std::string& body) {
  if (body.empty()) return std::nullopt;
  return Qel::formDecode(body);
}

std::string upstream_user_agent(const std::optional<std::string>& browserUserAgent) {
  std::string agent = Qel::versionString() + " (" + platform_name() + ")";
  if (browserUserAgent) agent += " " + *browserUserAgent;
  // Chrome's own agent string also contains "Safari", so both names are tested; the added text
  // contains "Chrome", so a Safari agent then passes for one that names it.
  if (agent.find("Safari") != std::string::npos && agent.find("Chrome") == std::string::npos)
    agent += " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
  return agent;
}

std::string base_url_text() { return Qel::getEnvSetting("QUILLMAR_SERVER").value_or(kDefaultServerUrl); }

std::string connection_url_text(const std::string& baseUrl) {
  if (auto proxy = Qel::getEnvSetting("QUILLMAR_USE_PROXY_SERVER")) return "proxy://" + *proxy + "/";
  return baseUrl;
}

// The path must match exactly. A match moves the request to the chat queue and chat channel, with
// the discarding log queue and its own timing counter.
bool is_chat_path(const Uri& uri) {
  const std::string& path = uri.path();
  return path == "/favicon.ico" || path == "/newchatmessages.php" || path == "/submitnewchat.php";
}

Qel::ServerSessionType new_session(const std::string& connectionUrl, const ServerHandles& server) {
  using namespace Qel;
  UpstreamChannel channel = connchan(connectionUrl);
  auto data = std::make_shared<SessionDataType>();
  data->apiStatusCache = newApiStatusCache();
  data->lastRequestTime = std::make_shared<Cell<UtcTime>>(nowUtc());
  data->itemDataCache = std::make_shared<Cell<std::shared_ptr<const ItemDataType>>>();
  data->logDbJob = logDbJobSubmitter(server.logDbMap);
  data->stateDbJob = stateDbJobSubmitter(server.stateDbMap);
  data->sessionStateRef = std::make_shared<Cell<std::optional<SessionState>>>();
  data->luaInstances = std::make_shared<Cell<LuaInstanceMap>>();
  // Chat and page requests share one channel, and so one upstream worker per session.
  return ServerSessionType{channel, channel, std::move(data)};
}

// Sent as plain text, so markup inside an error message is not rendered. An error that is no
// std::exception is raised again by printedError and gives no response.
HttpResponse failure_response(const std::exception_ptr& error) {
  return HttpResponse{"500",
                      "",
                      {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}},
                      "Error:\n\n" + Qel::printedError(error)};
}

namespace {

HttpResponse test_answer(const Uri& uri) {
  return make_response("Quillmar is alive.", uri,
                       {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}});
}

// The outcome of the queued request, answered as it is or as the 500. The connection
// thread is the cell's one reader: the answer moves out.
HttpResponse wait_for_outcome(Qel::ReplyCell<HttpResponse>& reply) {
  try {
    return reply.consume();
  } catch (const std::exception&) {
    // A failure stored by the request worker or the chat thread, which caught it at
    // their top; here it only becomes the answer.
    return failure_response(std::current_exception());
  }
}

}  // namespace

void handle_connection(Qel::TcpStream& conn, const ServerHandles& server) {
  Qel::ReadResult<Qel::HttpRequest> received = Qel::receiveHTTP(conn);
  if (auto* failure = std::get_if<Qel::ConnError>(&received)) {
    Qel::consoleLine("recverror " + Qel::printedConnError(*failure));
    Qel::closeConn(conn);
    return;
  }
  Qel::HttpRequest& request = std::get<Qel::HttpRequest>(received);
  // Answered before any session is looked up or made, so a probe leaves no entry in the table.
  if (request.uri.path() == "/quillmar-test") {
    Qel::respondHTTP(conn, test_answer(request.uri));
    Qel::closeConn(conn);
    return;
  }

  std::optional<std::string> cookie = Qel::findHeader(request.headers, "Cookie");
  std::optional<Uri> uri = request_uri(request.uri);
  if (!uri)
    throw Qel::InternalError("handle_connection: the request target does not read as a URI reference: " +
                             Qel::show(request.uri.toString()));
  std::optional<FormParams> params = request_form_params(request.body);
  // Swapping with a temporary releases the buffer, which clear() need not do.
  std::string().swap(request.body);  // decoded: a large form post is held once from here on
  std::string userAgent = upstream_user_agent(Qel::findHeader(request.headers, "User-Agent"));
  std::string baseUrl = base_url_text();
  std::string connectionUrl = connection_url_text(baseUrl);

  // In use until answered: its caches are not dropped meanwhile.
  SessionTable::Use use = server.sessMap->findOrCreate({Qel::getPHPSESSID(cookie), connectionUrl},
                                                       [&] { return new_session(connectionUrl, server); });
  const Qel::ServerSessionType& session = use.session();

  const bool chat = is_chat_path(*uri);
  // Page requests share the server's counter; each chat request starts its own at zero and leaves
  // the shared one untouched.
  auto counter = chat ? std::make_shared<std::atomic<int64_t>>(0) : server.srvCounter;
  std::optional<Uri> parsedBase = Uri::parseAbsolute(baseUrl);
  // Not refused here: every use of the base URL in the pipeline fails instead.
  Uri baseUri = parsedBase ? std::move(*parsedBase)
                           : Uri::failed("QUILLMAR_SERVER is not an absolute URL: " + Qel::show(baseUrl));

  Qel::RefType ref;
  ref.logstuff = Qel::LogRefStuff{chat ? server.drainChan : server.logChan, server.logChan, server.spareList};
  // The cookie is moved away here, so the session lookup that reads it has to come earlier.
  ref.otherstuff.connection = Qel::ConnectionType{std::move(cookie), std::move(userAgent), std::move(baseUri),
                                                  chat ? session.chatConnChannel : session.pageConnChannel};
  ref.otherstuff.sessionData = session.serverSessionData;
  ref.otherstuff.timingDepth = counter;

  // Shared with the queued item, so the cell lives as long as either thread still needs it.
  auto reply = std::make_shared<Qel::ReplyCell<HttpResponse>>();
  (chat ? server.chatChan : server.reqChan)
      ->push(RequestItem{*uri, std::move(params), std::move(ref), reply, counter});

  Qel::respondHTTP(conn, wait_for_outcome(*reply));
  Qel::closeConn(conn);
}

}  // namespace QuillmarServer
